#pragma once
// Service messages from the backup engine, the answers to them, and the
// interface of whoever shows them to the user.
#include "agent/core/Interface.h"
#include "agent/core/String.h"

#include <cstdint>
#include <map>
#include <string>

namespace Processor {

namespace Network {

using ValueMap = std::map<std::string, String>;

struct ServiceMessage {
  uint32_t message_id = 0;
  // As the engine sent it; the messages this library makes itself carry an
  // error code (facility in the high 16 bits, number in the low 16).
  uint32_t code = 0;
  String message_text;
  String details;
  uint32_t options = 0;
  String title;
  String user_buttons;
  ValueMap values;
};

struct ServiceResponse {
  uint32_t message_id = 0;
  uint32_t response_code = 0;  // 0: no answer
  ValueMap values;
};

} // namespace Network

// The receiver of service messages.
class Messenger : public Interface {
  KN_INTERFACE(Messenger, 0xA058BE10u, Interface)
  // Sets the response's message_id from the message and its code to onMessage's answer.
  virtual void answer(const Network::ServiceMessage& message, Network::ServiceResponse& response);
  // Shows or forwards the message; the response code (0: no answer now).
  virtual uint32_t onMessage(const Network::ServiceMessage& message) = 0;
  // Reserved operations with tracing default bodies.
  virtual void operation2();
  virtual void operation3();
  virtual void operation4();
  // The message with that id must no longer be answered.
  virtual void withdraw(uint32_t messageId) = 0;
  virtual void operation6() = 0;
};

} // namespace Processor
