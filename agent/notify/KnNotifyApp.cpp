#include "agent/notify/KnNotifyApp.h"

#include "agent/core/Error.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/core/RefObject.h"
#include "agent/core/Settings.h"
#include "agent/core/SystemServices.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"
#include "agent/core/WindowsLayer.h"
#include "agent/messaging/Binder.h"
#include "agent/notify/FailureReport.h"
#include "agent/notify/StorageDirs.h"
#include "agent/notify/TaskLog.h"
#include "agent/script/ArgvScript.h"
#include "agent/script/Script.h"
#include "agent/script/TaskBrowser.h"
#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"
#include "platform/tellport/Tellport.h"

#include <unicode/uchar.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

using Kestrion::NotifyWay;
using Processor::String;

namespace {

constexpr uint32_t kTextNoLog = 1302;
constexpr uint32_t kTextFailure = 1303;
constexpr uint32_t kTextSuccess = 1304;
constexpr uint32_t kTextWaiting = 1305;
constexpr uint16_t kTraceFacility = 100;

Kestrion::EngineLinkFactory& linkFactory() {
  static Kestrion::EngineLinkFactory factory;
  return factory;
}

std::u16string wide(const std::string& utf8) {
  String s = String::fromUtf8(utf8);
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// One argument quoted so that the Windows splitting rules give it back unchanged.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string moduleDirectory() {
  std::string path = Processor::modulePathUtf8();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("/") : path.substr(0, slash == 0 ? 1 : slash);
}

// The task-script processor of the command line: the pair "script" names a
// task by its identifier among the stored task scripts, or a script file.
class NotifyPairProcessor : public Processor::PairSubscript {
public:
  bool write(Processor::BaseScript&) override { return true; }
  Processor::XmlDocument* loadSubscript(const String& text) override {
    if (Processor::XmlDocument* task = loadTaskScript(text)) return task;
    Processor::XmlDocument* file = PairSubscript::loadSubscript(text);
    const std::string shown = currentFolder() + "/" + text.toUtf8();
    if (file && file->root) {
      source_ = "the task script " + text.toUtf8();
      return file;
    }
    // The run goes on without the task's name and its own settings: the
    // user learns which script was not used and why, once.
    if (file)
      Kestrion::reportFailure("the task script " + shown + " is not used: it is damaged at line " +
                              std::to_string(errorLine) + ", column " + std::to_string(errorColumn));
    else if (!refused_) {
      for (const std::string& line : unreadable_) Kestrion::reportFailure(line);
      Kestrion::reportFailure("the task script \"" + text.toUtf8() + "\" is not used: no task script in " + folders_ +
                              " has that identifier, and " +
                              (Processor::isContainedName(text.toUtf8())
                                   ? "there is no file " + shown
                                   : "a file is named only by a path inside the current folder " + currentFolder()));
    }
    return file;
  }
  // The task whose identifier is the value: a copy of its script, held here.
  Processor::XmlDocument* loadTaskScript(const String& value);
  Processor::XmlNode* taskTree() const { return task_ && task_->root ? task_->root : loaded ? loaded->root : nullptr; }
  // The script of taskTree() as a failure line names it.
  const std::string& source() const { return source_; }

private:
  static std::string currentFolder() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
  }
  // Why a stored script could not be read, for the line when no task matches.
  void noteUnreadable(const std::string& folder, const std::string& entry);

  std::unique_ptr<Processor::XmlDocument> task_;
  std::string source_;
  // The script folders as a line names them, the lines of scripts that
  // could not be read, and whether a script of the identifier was refused.
  std::string folders_ = "the task scripts' folder";
  std::vector<std::string> unreadable_;
  bool refused_ = false;
};

std::string scriptPath(const std::string& folder, const std::string& entry) {
  return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + entry;
}

void NotifyPairProcessor::noteUnreadable(const std::string& folder, const std::string& entry) {
  std::unique_ptr<Processor::i_dir> dir = Kestrion::openFolder(folder);
  std::string bytes, why;
  String name = String::fromUtf8(entry);
  if (dir && !Kestrion::readTrustedFile(*dir, name.terminatedBuffer(), bytes, &why)) {
    // Folders and links are no scripts; only a file's reason is worth a line.
    struct stat st;
    if (::lstat(scriptPath(folder, entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  } else {
    Processor::MemoryFile stream(bytes);
    Processor::XmlDocument document;
    int32_t line = 0, column = 0;
    if (!dir || document.load(stream, line, column)) return;
    why = "it is damaged at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  unreadable_.push_back("the task script " + scriptPath(folder, entry) + " is passed over: " + why);
}

Processor::XmlDocument* NotifyPairProcessor::loadTaskScript(const String& value) {
  Processor::RefPtr<Processor::TaskBrowser> browser(new Processor::TaskBrowser(String()));
  std::unique_ptr<Processor::InterfaceIterator> it(browser->createIterator(1));
  if (!it) return nullptr;
  if (const std::vector<std::string>* folders = browser->directory(); folders && !folders->empty()) {
    folders_.clear();
    for (const std::string& folder : *folders) folders_ += (folders_.empty() ? "" : " and ") + folder;
  }
  auto* items = static_cast<Processor::TaskBrowserIterator*>(it.get());
  for (; items->isValid(); items->next()) {
    Processor::RefPtr<Processor::BrowserItem> item;
    items->currentItem(item);
    auto* task = dynamic_cast<Processor::TaskBrowserItemImpl*>(item.get());
    if (!task) continue;
    String id;
    task->uuid(id);
    if (!task->document()) {
      // Its identifier is unknown: it may be the task asked for.
      noteUnreadable(task->folder(), task->entryName());
      continue;
    }
    if (id != value) continue;
    // The copy is read again from the file, which must be trusted: the
    // machine-wide scripts folder is shared, and a task script decides
    // where the notification goes.
    std::unique_ptr<Processor::i_dir> folder = Kestrion::openFolder(task->folder());
    std::string bytes, why;
    String name = String::fromUtf8(task->entryName());
    const std::string path = scriptPath(task->folder(), task->entryName());
    if (!folder || !Kestrion::readTrustedFile(*folder, name.terminatedBuffer(), bytes, &why)) {
      if (Processor::traceEnabled(4)) {
        Processor::Variant arguments[] = {Processor::Variant(name), Processor::Variant(String::fromUtf8(why))};
        Processor::trace(4, kTraceFacility, 108, u"Task script {0} passed over: {1}", arguments, 2);
      }
      Kestrion::reportFailure("the task script " + path + " is not used: " +
                              (why.empty() ? std::string("its folder cannot be opened") : why));
      refused_ = true;
      continue;
    }
    Processor::MemoryFile stream(bytes);
    auto copy = std::make_unique<Processor::XmlDocument>();
    int32_t line = 0, column = 0;
    if (!copy->load(stream, line, column) || !copy->root) {
      // Changed since the browser read it.
      Kestrion::reportFailure("the task script " + path + " is not used: it is damaged at line " +
                              std::to_string(line) + ", column " + std::to_string(column));
      refused_ = true;
      continue;
    }
    task_ = std::move(copy);
    source_ = "the task script " + path;
    return task_.get();
  }
  return nullptr;
}

} // namespace

namespace Kestrion {

void setEngineLinkFactory(EngineLinkFactory factory) { linkFactory() = std::move(factory); }

std::unique_ptr<EngineLink> createEngineLink(const std::string& serverName) {
  return linkFactory() ? linkFactory()(serverName) : createLRPCEngineLink(serverName);
}

} // namespace Kestrion

String stripDescriptionMarkup(const String& text, bool keepLineBreaks) {
  const char16_t lineBreak = keepLineBreaks ? u'\n' : u' ';
  // Every unit gives at most one, so the result fits in the text's length:
  // written in one buffer, not grown unit by unit.
  const int32_t length = text.length();
  const char16_t* units = text.getBuffer();
  String out;
  char16_t* o = out.getBuffer(length + 1);
  if (units == nullptr || o == nullptr) return out;
  // Only "br" and "endl/" matter: the first units of a tag's name are kept.
  char16_t tag[6];
  int32_t size = 0, tagLength = 0;
  bool inTag = false;
  auto isTag = [&](const char16_t* name, int32_t n) {
    return tagLength == n && std::char_traits<char16_t>::compare(tag, name, size_t(n)) == 0;
  };
  for (int32_t i = 0; i < length; ++i) {
    const char16_t c = units[i];
    if (c == u'\n') {
      o[size++] = lineBreak;
    } else if (c == u'<') {
      if (inTag) {
        o[size++] = u'<';
        inTag = false;
      } else {
        inTag = true;
        tagLength = 0;
      }
    } else if (c == u'>') {
      if (inTag) {
        inTag = false;
        if (isTag(u"br", 2) || isTag(u"endl/", 5)) o[size++] = lineBreak;
      } else {
        o[size++] = u'>';
      }
    } else if (inTag) {
      if (tagLength < 6) tag[tagLength] = char16_t(u_tolower(c));
      ++tagLength;
    } else {
      o[size++] = c;
    }
  }
  out.releaseBuffer(size);
  return out;
}

KnNotifyApp::KnNotifyApp() = default;

KnNotifyApp::~KnNotifyApp() {
  stop();
  // A notification still running finishes before the ways go.
  std::lock_guard g(notifyLock_);
  way_.reset();
}

int KnNotifyApp::main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "/shutdown_now") == 0) {
      // The shutdown goes through the configured program, never forced.
      std::string program = Processor::configValue("shutdown_program").toUtf8();
      if (!program.empty() && program[0] != '/') {
        // A program found by a search could be anyone's.
        Kestrion::reportFailure("the setting shutdown_program is not an absolute path: \"" + program +
                                "\"; the computer is not shut down");
        return kExitShutdownFailed;
      }
      if (!program.empty()) Windows::setSystemctlPath(program);
      if (!Processor::onShutdownNow(false)) {
        // A shutdown that did not happen is no success.
        std::string why = Windows::shutdownFailureReason();
        if (why.empty()) why = "it was refused";
        Kestrion::reportFailure("the shutdown program " + Windows::systemctlPath() + " poweroff failed: " + why);
        return kExitShutdownFailed;
      }
      return 0;
    }
  Processor::initTraceEnvironment();
  Processor::attachRefkeeper();
  String guid;
  Processor::createGuidString(guid);
  if (guid.length() != 36) {
    // Without an identifier the log of this run cannot be told from others.
    std::fprintf(stderr, "KestrionNotify: no process identifier could be made\n");
    return kExitUnreadable;
  }
  const std::vector<std::string> commandLine = engineCommandLine(argc, argv, guid);
  KnNotifyApp app;
  int exitCode = kExitUnreadable;
  // The server name is one per machine and user: only the engine this run
  // starts is talked to, never another task's engine that holds the name.
  platform::TellportExpectServer(0);
  try {
    app.init(argc, argv);
    // A runtime folder too long for the server's socket or status event
    // serves no engine: said before the engine is started, not as a wait
    // that fails while it runs.
    String serverName = Processor::configValue("demon_server_name");
    const std::string tooLong =
        Processor::Network::serverPathProblem(serverName.isBogus() ? std::string() : serverName.toUtf8());
    if (!tooLong.empty()) {
      Kestrion::reportFailure("the engine " + commandLine.front() + " cannot be started: " + tooLong);
      exitCode = kExitNotStarted;
    } else {
      app.startWorker();
      exitCode = runDaemon(commandLine, [&app](pid_t process) { app.engineStarted(process); });
    }
  } catch (const Common::Error& e) {
    Processor::traceError(4, e);
  }
  app.engineStarted(0);
  if (exitCode != kExitNotStarted && !app.registered() && exitCode != 0) {
    // The engine ran but never let the agent in: its messages and its log
    // of this run are lost to the notification, so say what was tried.
    String name = Processor::configValue("demon_server_name");
    const std::string server = name.isBogus() ? std::string() : name.toUtf8();
    // A server that listens now is not ours (ours has ended), nor is one
    // the worker refused.
    // A runtime folder that is not this user's own is no name held by another
    // task: whatever listens there was never asked.
    const std::string folder = platform::EngineRuntimeDirProblem();
    const pid_t refused = platform::TellportRefusedServer();
    const bool foreign = folder.empty() && !app.foreignServerSaid() &&
                         (refused != 0 || platform::TellportServerListening(server));
    Kestrion::reportFailure("the engine " + commandLine.front() + " ended with exit code " + std::to_string(exitCode) +
                            " before the agent could connect to its server \"" + server + "\"" +
                            (!folder.empty() ? ": " + folder
                             : foreign       ? std::string(": another task's engine") +
                                             (refused != 0 ? " (process " + std::to_string(refused) + ")" : "") +
                                             " holds the server name"
                                             : std::string()));
  }
  app.engineEnded();
  app.stop();
  try {
    app.notifyCompletion(exitCode, guid);
  } catch (const Common::Error& e) {
    Processor::traceError(4, e);
  }
  return exitCode;
}

std::vector<std::string> KnNotifyApp::engineCommandLine(int argc, char** argv, const String& processGuid) {
  std::string program = Processor::startupSettings().engineExecutable.toUtf8();
  // A bare name is the program beside the agent, never one found on a search path.
  if (program.empty() || program[0] != '/') program = moduleDirectory() + "/" + program;
  std::vector<std::string> args{program};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  args.push_back("/process_guid:" + processGuid.toUtf8());
  return args;
}

int KnNotifyApp::runDaemon(const std::vector<std::string>& commandLine, const std::function<void(pid_t)>& started) {
  if (commandLine.empty()) return kExitNotStarted;
  std::string line;
  for (const std::string& arg : commandLine) {
    if (!line.empty()) line += ' ';
    line += quoteArgument(arg);
  }
  const std::u16string program = wide(commandLine.front());
  const std::u16string text = wide(line);
  const std::u16string dir = wide(moduleDirectory());
  Windows::ProcessInformation information;
  errno = 0;
  if (!Windows::layer().CreateProcess(program.c_str(), text.c_str(), dir.c_str(), &information)) {
    const int error = errno;
    const std::string& engine = commandLine.front();
    std::string why;
    if (::access(engine.c_str(), F_OK) != 0) {
      // Only a missing file does not exist: a folder on the way closed to this
      // user hides one that does.
      const int missing = errno;
      const std::string closed = missing == EACCES ? platform::FolderNotEntered(engine) : std::string();
      why = missing == ENOENT || missing == ENOTDIR ? "it does not exist"
            : !closed.empty() ? "the folder " + closed + " on its way may not be entered by this user (" +
                                    std::strerror(missing) + ")"
                              : std::string("it cannot be reached (") + std::strerror(missing) + ")";
    } else {
      why = ::access(engine.c_str(), X_OK) != 0 ? "it is not executable"
            : error != 0                        ? std::strerror(error)
                                                : "it could not be run";
    }
    Kestrion::reportFailure("the engine " + commandLine.front() + " cannot be started: " + why +
                            " (setting demon_exe_name)");
    return kExitNotStarted;
  }
  if (started) started(information.processId);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(information.processId, &status, 0);
  } while (r < 0 && errno == EINTR);
  // An exit code that cannot be read is no success.
  if (r != information.processId) return kExitUnreadable;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitUnreadable;
}

bool KnNotifyApp::init(int argc, char** argv) {
  way_ = Kestrion::NotifyWayFactory::create(nullptr, ~0);
  parseArguments(*way_, argc, argv);
  return true;
}

int KnNotifyApp::parseArguments(NotifyWay& way, int argc, char** argv) {
  NotifyPairProcessor subscript;
  Processor::TaskDescription task;
  Processor::DescriptionScript description(&task);
  Processor::ArgvScript script(std::set<Processor::Script*>{&subscript, &description});
  int result = way.loadSettings() ? 1 : 0;
  if (!script.parse(argc, argv)) return 0;
  displayName_ = task.displayName;
  if (!task.descriptionText.isEmpty()) description_ = task.descriptionText;
  Kestrion::NotifyBoth* both = way.asBoth();
  if (Processor::XmlNode* tree = subscript.taskTree()) {
    for (const Processor::XmlNode* child : tree->children)
      if (const Processor::XmlNode* notify = child->findChild("notify")) {
        if (!both) Processor::throwNullReference();
        both->readSettings(notify, subscript.source());
        result = 1;
        break;
      }
    // The task's settings are read one level down (<task><settings><notify>):
    // one straight under the root would be dropped without a word.
    for (const Processor::XmlNode* child : tree->children)
      if (child->name == "notify" && !child->findChild("notify")) {
        Kestrion::reportWarning("the \"notify\" element of " + subscript.source() + " is not used: it stands straight in <" +
                                tree->name + ">, and a task's settings are read from an element below it, as in <" +
                                tree->name + "><settings><notify>");
        break;
      }
  }
  return result;
}

void KnNotifyApp::startWorker() { worker_ = std::thread([this] { workerMain(); }); }

void KnNotifyApp::workerMain() {
  try {
    String name = Processor::configValue("demon_server_name");
    std::unique_ptr<Kestrion::EngineLink> link =
        Kestrion::createEngineLink(name.isBogus() ? std::string() : name.toUtf8());
    if (!link) return;
    Kestrion::EngineLink* current = link.get();
    {
      std::lock_guard g(lock_);
      if (stopping_) return;
      link_ = std::move(link);
    }
    for (;;) {
      bool connected = current->connect();
      {
        std::lock_guard g(lock_);
        if (stopping_) return;
        if (connected) {
          // Registered under the lock: a stop from now on ends the loop below.
          registered_ = true;
          break;
        }
      }
      sayForeignServer(name);
      // Woken as soon as the engine's server is up (or by a stop).
      current->waitForServer(kConnectRetryMs);
    }
    current->run([this](const Kestrion::ServiceMessage& message) { notifyMessage(message); });
  } catch (const Common::Error& e) {
    Processor::traceError(4, e);
  }
}

void KnNotifyApp::engineStarted(pid_t process) {
  platform::TellportExpectServer(process);
  engineSince_ = process > 0 ? std::chrono::steady_clock::now().time_since_epoch().count() : 0;
}

void KnNotifyApp::sayForeignServer(const String& name) {
  const pid_t refused = platform::TellportRefusedServer();
  const int64_t since = engineSince_;
  if (refused == 0 || since == 0 || foreignSaid_) return;
  const auto ran = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(since);
  if (ran < std::chrono::milliseconds(kForeignServerSayMs)) return;
  // Still held: a server listens where ours was not let in.
  const std::string server = name.isBogus() ? std::string() : name.toUtf8();
  if (!platform::TellportServerListening(server)) return;
  foreignSaid_ = true;
  Kestrion::reportWarning("another task's engine (process " + std::to_string(refused) + ") holds the server name \"" +
                          server + "\"; this run waits for it to end or for its own engine to end");
}

void KnNotifyApp::engineEnded() {
  std::lock_guard g(endLock_);
  engineEnded_ = true;
  endChanged_.notify_all();
}

void KnNotifyApp::stop() {
  {
    std::lock_guard g(lock_);
    stopping_ = true;
    if (link_) link_->stop();
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  std::lock_guard g(lock_);
  link_.reset();
}

void KnNotifyApp::chooseBodyKind(NotifyWay& way, int& kind) const {
  kind = 0;
  for (int k : {0, 1, 3})
    if (way.acceptsBodyKind(k)) kind = k;
}

void KnNotifyApp::notifyCompletion(int exitCode, const String& processGuid) {
  if (exitCode == kExitNoNotification) return;
  std::lock_guard g(notifyLock_);
  if (!way_) return;
  Kestrion::NotifyBoth* both = way_->asBoth();
  if (!both) Processor::throwNullReference();
  int kind;
  chooseBodyKind(*way_, kind);
  const String shortText =
      Processor::formatMessage2(Processor::catalogueText(exitCode == 0 ? kTextSuccess : kTextFailure),
                                Processor::Variant(displayName_), Processor::Variant(stripDescriptionMarkup(description_, true)));
  // The mail's long text is built as UTF-8 in one buffer, the outcome
  // first so that the mail says whether the task succeeded, and the log's
  // rows rendered straight behind it: a large log is held once.
  std::string longText = shortText.toUtf8();
  longText += "\r\n\r\n";
  size_t logStart = longText.size();
  if (processGuid.isEmpty() || !Kestrion::appendTaskLog(processGuid, false, longText)) {
    // The note stands where the log would, on its own line.
    Processor::catalogueText(kTextNoLog).toUTF8String(longText);
    logStart = std::string::npos;
  }
  auto enable = [&](NotifyWay* w) {
    w->setEnabled(false);
    if ((w->notifyMode() & Kestrion::ModeComplete) && exitCode == 0) w->setEnabled(true);
    if ((w->notifyMode() & Kestrion::ModeFail) && exitCode != 0) w->setEnabled(true);
  };
  if (NotifyWay* email = both->email()) {
    enable(email);
    if (email->isEnabled()) {
      if (email->notifyMode() & Kestrion::ModeFullLog) email->setBodyUtf8(kind, std::move(longText), logStart);
      else email->setBody(kind, shortText);
    }
  }
  if (NotifyWay* popup = both->winPopup()) {
    enable(popup);
    if (popup->isEnabled()) popup->setBody(kind, shortText);
  }
  way_->deliver();
}

void KnNotifyApp::notifyMessage(const Kestrion::ServiceMessage& message) {
  // The connection ends with pending messages whenever the engine sent one;
  // after the engine has ended that is no loss to report.
  if (message.connectionLost) {
    std::unique_lock g(endLock_);
    if (endChanged_.wait_for(g, std::chrono::milliseconds(kLostConnectionGraceMs), [&] { return engineEnded_; }))
      return;
  }
  std::lock_guard g(notifyLock_);
  if (!way_) return;
  Kestrion::NotifyBoth* both = way_->asBoth();
  if (!both) Processor::throwNullReference();
  int kind;
  chooseBodyKind(*way_, kind);
  const Processor::Variant arguments[] = {Processor::Variant(displayName_),
                                          Processor::Variant(stripDescriptionMarkup(description_, true)),
                                          Processor::Variant(message.messageText),
                                          Processor::Variant(stripDescriptionMarkup(message.details, true))};
  const String text = Processor::formatMessage(Processor::catalogueText(kTextWaiting), arguments, 4);
  if (NotifyWay* email = both->email()) {
    email->setEnabled((email->notifyMode() & Kestrion::ModeMessage) != 0);
    if (email->isEnabled()) email->setBody(kind, text);
  }
  if (NotifyWay* popup = both->winPopup()) {
    popup->setEnabled((popup->notifyMode() & Kestrion::ModeMessage) != 0);
    popup->setBody(1, text);
  }
  way_->deliver();
}
