#pragma once
// The agent's application: runs the task's engine, keeps the engine
// connection while it runs, and sends the notifications.
#include "agent/core/String.h"
#include "agent/notify/EngineLink.h"
#include "agent/notify/NotifyWay.h"
#include "agent/text/Xml.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

class KnNotifyApp {
public:
  KnNotifyApp();
  virtual ~KnNotifyApp();
  KnNotifyApp(const KnNotifyApp&) = delete;
  KnNotifyApp& operator=(const KnNotifyApp&) = delete;

  // The program entry: the process exit code.
  static int main(int argc, char** argv);
  // Starts the engine by absolute path with this argument vector and waits
  // for it: its exit code, 20 when it cannot be started, 1 when its exit
  // code cannot be read. `started` gets the engine's process id once it runs.
  static int runDaemon(const std::vector<std::string>& commandLine,
                       const std::function<void(pid_t)>& started = {});
  // The engine's argument vector: the program, each of our arguments, the
  // process-identifier switch.
  static std::vector<std::string> engineCommandLine(int argc, char** argv, const Processor::String& processGuid);

  virtual bool init(int argc, char** argv);
  int parseArguments(Kestrion::NotifyWay& way, int argc, char** argv);
  void startWorker();
  void stop();
  // Tells the application that the engine process has ended, so that the
  // end of the connection is no loss.
  void engineEnded();
  // Tells the application that its engine runs as `process`: only that
  // process, or one it started, is a server the worker talks to.
  void engineStarted(pid_t process);
  // True once the worker said that another task's engine holds the server name.
  bool foreignServerSaid() const { return foreignSaid_; }

  void notifyCompletion(int exitCode, const Processor::String& processGuid);
  void notifyMessage(const Kestrion::ServiceMessage& message);

  Kestrion::NotifyWay* way() const { return way_.get(); }
  // In place of the ways init() makes.
  void setWay(Kestrion::NotifyWayRef way) { way_ = std::move(way); }
  void setTaskTexts(const Processor::String& displayName, const Processor::String& description) {
    displayName_ = displayName;
    description_ = description;
  }
  const Processor::String& displayName() const { return displayName_; }
  const Processor::String& description() const { return description_; }
  // True once the worker holds a connection (messages can arrive).
  bool registered() const { return registered_; }

  static constexpr int kExitNoNotification = 3;
  static constexpr int kExitNotStarted = 20;
  static constexpr int kExitUnreadable = 1;
  // "/shutdown_now" whose shutdown could not be requested.
  static constexpr int kExitShutdownFailed = 1;
  static constexpr int kLostConnectionGraceMs = 3000;
  // The longest wait between two connect attempts when the engine's server
  // gives no sign.
  static constexpr int kConnectRetryMs = 100;
  // How long the engine may run while another task's engine holds the
  // server name before the worker says so: an engine of ours that cannot
  // have the name ends at once, and the end of the run says it then.
  static constexpr int kForeignServerSayMs = 5000;

private:
  void workerMain();
  // Says once that another task's engine holds the server name, when it has
  // for a while of our engine's run.
  void sayForeignServer(const Processor::String& name);
  void chooseBodyKind(Kestrion::NotifyWay& way, int& kind) const;

  Kestrion::NotifyWayRef way_;
  std::mutex lock_;  // guards link_ and stopping_ between worker and stop()
  std::unique_ptr<Kestrion::EngineLink> link_;
  bool stopping_ = false;
  std::atomic<bool> registered_{false};
  std::atomic<bool> foreignSaid_{false};
  // When the engine started (steady clock, ns); 0 while it is not running.
  std::atomic<int64_t> engineSince_{0};
  // The engine's end, which a "connection lost" notice waits for a moment:
  // its socket closes just before the process is seen to end.
  std::mutex endLock_;
  std::condition_variable endChanged_;
  bool engineEnded_ = false;
  std::thread worker_;
  // One notification at a time: each sets the ways' flags and bodies, then delivers.
  std::mutex notifyLock_;
  Processor::String displayName_;
  Processor::String description_;
};

// Removes the description's display markup: "<br>" and "<endl/>" become line
// breaks (or blanks), other tags vanish, "<<" gives "<".
Processor::String stripDescriptionMarkup(const Processor::String& text, bool keepLineBreaks);
