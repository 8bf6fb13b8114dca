#pragma once
// The agent's side of the engine connection as the application uses it:
// try to connect, run the dispatch loop that hands over the engine's service
// messages, stop. The messaging library's binder and connection sit behind
// it; tests put a scripted link in its place.
#include "agent/core/String.h"

#include <functional>
#include <memory>
#include <string>

namespace Kestrion {

// What a notification takes from a service message.
struct ServiceMessage {
  Processor::String messageText;
  Processor::String details;
  // Made by the connection itself when its dispatching ended with messages
  // still pending (the "connection lost" notice).
  bool connectionLost = false;
};

class EngineLink {
public:
  virtual ~EngineLink() = default;
  // One attempt without waiting; true when the engine's server accepted.
  virtual bool connect() = 0;
  // Waits until the engine's server says it is up, `timeoutMs` at most, or
  // until stop(); the time between connect() attempts.
  virtual void waitForServer(int timeoutMs) = 0;
  // The dispatch loop: every service message to `deliver` until stop().
  virtual void run(const std::function<void(const ServiceMessage&)>& deliver) = 0;
  // Ends run() and a connect() in progress, and makes a later run() return
  // at once; callable from any thread.
  virtual void stop() = 0;
};

// Makes the link for the engine server's name; null when none can be made.
using EngineLinkFactory = std::function<std::unique_ptr<EngineLink>(const std::string& serverName)>;
// The default (no factory set) is the link over the messaging library.
void setEngineLinkFactory(EngineLinkFactory factory);
std::unique_ptr<EngineLink> createLRPCEngineLink(const std::string& serverName);
std::unique_ptr<EngineLink> createEngineLink(const std::string& serverName);

} // namespace Kestrion
