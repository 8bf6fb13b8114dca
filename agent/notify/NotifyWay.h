#pragma once
// Notification ways: the e-mail way, the WinPopup way and the combined way
// that holds them. Each way keeps its settings and reads them from the
// registry, the settings file and a task script's "notify" element.
#include "agent/core/String.h"
#include "agent/text/Xml.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class SMTPSession;

namespace Kestrion {

enum BodyKind : int { BodyShort = 0, BodyLong = 1, BodyHtmlShort = 2, BodyHtmlLong = 3 };

enum NotifyModeFlag : int {
  ModeComplete = 0x01,  // "operation_complete"
  ModeFail = 0x02,      // "operation_fail"
  ModeMessage = 0x04,   // "operation_message"
  ModeFullLog = 0x10,   // "full_log"
};
constexpr int kAllModes = 0x17;

// Pair results: handled, not handled, error.
enum PairResult : int { PairHandled = 0, PairNotHandled = 1, PairError = 2 };

class NotifyBoth;
class NotifyEmail;
class NotifyWinPopup;

class NotifyWay {
public:
  virtual ~NotifyWay() = default;
  virtual bool acceptsBodyKind(int kind) const = 0;
  virtual int preferredBodyKind() const = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isLongFormat() const = 0;
  virtual void setLongFormat(bool longFormat) = 0;
  virtual int notifyMode() const = 0;
  virtual void setNotifyMode(int mode) = 0;
  virtual bool setSubject(const Processor::String& subject) = 0;
  virtual bool setBody(int kind, const Processor::String& text) = 0;
  // The same body as UTF-8, taken over: a way that sends UTF-8 keeps it as
  // it is, so that a large text is not held again in another form.
  // `logStart`: where the task log begins in it (npos: it holds none).
  virtual bool setBodyUtf8(int kind, std::string&& text, size_t logStart) {
    (void)logStart;
    return setBody(kind, Processor::String::fromUtf8(text));
  }
  virtual bool setOption(int option) = 0;
  virtual const char* elementName() const = 0;
  virtual bool deliver() = 0;
  virtual bool loadSettings() = 0;
  virtual bool saveSettings() = 0;
  virtual bool loadBaseSettings() = 0;

  // The pair processor: one attribute of an element; PairResult.
  virtual int pair(const Processor::XmlNode& element, const std::string& name, const Processor::String& value) = 0;
  // Writes the way's settings as attributes (and children) of `element`.
  virtual void writePairs(Processor::XmlNode& element) const = 0;
  // The element's attributes in name order, then those of its child
  // elements; stops at the first error, which `bad` then names.
  struct BadPair {
    std::string element, attribute;
    Processor::String value;
  };
  // `unknown` collects the attributes that no pair handles (their values left out).
  int process(const Processor::XmlNode& element, BadPair* bad = nullptr, std::vector<BadPair>* unknown = nullptr);
  // A way of the same kind with nothing set, on which an element is tried
  // before it is applied; null for a way that cannot make one.
  virtual std::shared_ptr<NotifyWay> blank() const { return nullptr; }

  // Interface queries: null when the way is not of that kind.
  virtual NotifyBoth* asBoth() { return nullptr; }
  virtual NotifyEmail* asEmail() { return nullptr; }
  virtual NotifyWinPopup* asWinPopup() { return nullptr; }
};

using NotifyWayRef = std::shared_ptr<NotifyWay>;

// Enabled flag, format and mode, shared by the e-mail and WinPopup ways.
class NotifyBase : public NotifyWay {
public:
  bool acceptsBodyKind(int kind) const override { return longFormat_ ? kind == BodyLong : kind == BodyShort; }
  int preferredBodyKind() const override { return longFormat_ ? BodyLong : BodyShort; }
  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool isLongFormat() const override { return longFormat_; }
  void setLongFormat(bool longFormat) override { longFormat_ = longFormat; }
  int notifyMode() const override { return notifyMode_; }
  void setNotifyMode(int mode) override { notifyMode_ = mode; }
  bool setOption(int) override { return false; }
  bool loadBaseSettings() override { return true; }
  int pair(const Processor::XmlNode& element, const std::string& name, const Processor::String& value) override;
  void writePairs(Processor::XmlNode& element) const override;

protected:
  std::atomic<bool> enabled_{true};
  std::atomic<bool> longFormat_{true};
  std::atomic<int> notifyMode_{kAllModes};
};

// Aborts the SMTP sessions of a delivery in progress.
class CancelEvent {
public:
  void set();
  bool isSet() const;
  void attach(SMTPSession* session);
  void detach(SMTPSession* session);

private:
  mutable std::mutex lock_;
  bool set_ = false;
  std::set<SMTPSession*> sessions_;
};

// The e-mail way's settings record. Texts are UTF-8.
struct EmailSettings {
  std::string address;  // recipients separated by ";"
  std::string from;
  Processor::String subject;
  Processor::String body;
  // The body as UTF-8, sent in place of `body` when not empty (a large log
  // is handed over in this form alone).
  std::string bodyUtf8;
  // Where the task log begins in bodyUtf8 (npos: it holds none). A server
  // that will not take the message with the log gets it without.
  size_t logStart = std::string::npos;
  std::string bodySubtype;  // "plain" or "html"
  std::string server;
  int serverPort = 25;
  std::string user;
  std::string password;  // in the clear in memory only; wiped on destruction
  std::string popServer;
  int popServerPort = 110;
  bool popBeforeSmtp = false;
  int encryptionType = 0;  // 0 none, 1 "ssl", 2 "tls", 3 "tls-if-possible"
  std::shared_ptr<CancelEvent> cancelEvent;
  // Not settings: the session's pause before the end-of-data reply and its
  // reply time-out (0: the session's own), for callers that need them short.
  uint32_t endDataPauseMs = 2000;
  uint32_t replyTimeoutMs = 0;
  // Limit on each POP reply wait.
  uint32_t popTimeoutMs = 30000;

  ~EmailSettings();
};

class NotifyEmail {
public:
  virtual ~NotifyEmail() = default;
  virtual int setAddress(const Processor::String& text) = 0;
  virtual Processor::String address() const = 0;
  virtual int setServer(const Processor::String& text) = 0;
  virtual Processor::String server() const = 0;
  virtual void setServerPort(int port) = 0;
  virtual int serverPort() const = 0;
  virtual int setUser(const Processor::String& text) = 0;
  virtual Processor::String user() const = 0;
  virtual int setPassword(const Processor::String& text) = 0;
  virtual Processor::String password() const = 0;
  virtual int setPopServer(const Processor::String& text) = 0;
  virtual Processor::String popServer() const = 0;
  virtual void setPopServerPort(int port) = 0;
  virtual int popServerPort() const = 0;
  virtual void setPopBeforeSmtp(bool value) = 0;
  virtual bool popBeforeSmtp() const = 0;
  virtual int setFrom(const Processor::String& text) = 0;
  virtual Processor::String from() const = 0;
  virtual void setEncryptionType(int type) = 0;
  virtual int encryptionType() const = 0;
  virtual Processor::String subject() const = 0;
  virtual void cancel() = 0;
  virtual int state() const = 0;
};

class NotifyWinPopup {
public:
  virtual ~NotifyWinPopup() = default;
  virtual void setServer(const Processor::String& name) = 0;
  virtual Processor::String server() const = 0;
};

class NotifyBoth {
public:
  virtual ~NotifyBoth() = default;
  virtual NotifyWay* email() = 0;
  virtual NotifyWay* winPopup() = 0;
  virtual void addWay(NotifyWayRef way) = 0;
  virtual void clearWays() = 0;
  virtual void writeSettings(Processor::XmlNode& node) const = 0;
  // 0, or 2 when an element's pair failed: nothing of the node is then
  // applied, and a line names the element, the attribute and `store` (as
  // "the settings file PATH"; empty: not said).
  virtual int readSettings(const Processor::XmlNode* node) = 0;
  virtual int readSettings(const Processor::XmlNode* node, const std::string& store) = 0;
};

class NotifyEmailImpl : public NotifyBase, public NotifyEmail {
public:
  NotifyEmailImpl();
  bool setSubject(const Processor::String& subject) override;
  bool setBody(int kind, const Processor::String& text) override;
  bool setBodyUtf8(int kind, std::string&& text, size_t logStart) override;
  const char* elementName() const override { return "email"; }
  bool deliver() override;
  bool loadSettings() override;
  bool saveSettings() override;
  int pair(const Processor::XmlNode& element, const std::string& name, const Processor::String& value) override;
  void writePairs(Processor::XmlNode& element) const override;
  NotifyEmail* asEmail() override { return this; }
  std::shared_ptr<NotifyWay> blank() const override { return std::make_shared<NotifyEmailImpl>(); }

  int setAddress(const Processor::String& text) override { return setUtf8(settings_.address, text); }
  Processor::String address() const override { return Processor::String::fromUtf8(settings_.address); }
  int setServer(const Processor::String& text) override { return setUtf8(settings_.server, text); }
  Processor::String server() const override { return Processor::String::fromUtf8(settings_.server); }
  void setServerPort(int port) override { settings_.serverPort = port; }
  int serverPort() const override { return settings_.serverPort; }
  int setUser(const Processor::String& text) override { return setUtf8(settings_.user, text); }
  Processor::String user() const override { return Processor::String::fromUtf8(settings_.user); }
  int setPassword(const Processor::String& text) override { return setUtf8(settings_.password, text); }
  Processor::String password() const override { return Processor::String::fromUtf8(settings_.password); }
  int setPopServer(const Processor::String& text) override { return setUtf8(settings_.popServer, text); }
  Processor::String popServer() const override { return Processor::String::fromUtf8(settings_.popServer); }
  void setPopServerPort(int port) override { settings_.popServerPort = port; }
  int popServerPort() const override { return settings_.popServerPort; }
  void setPopBeforeSmtp(bool value) override { settings_.popBeforeSmtp = value; }
  bool popBeforeSmtp() const override { return settings_.popBeforeSmtp; }
  int setFrom(const Processor::String& text) override { return setUtf8(settings_.from, text); }
  Processor::String from() const override { return Processor::String::fromUtf8(settings_.from); }
  void setEncryptionType(int type) override { settings_.encryptionType = type; }
  int encryptionType() const override { return settings_.encryptionType; }
  Processor::String subject() const override { return settings_.subject; }
  void cancel() override;
  int state() const override { return state_; }

  EmailSettings& settings() { return settings_; }

  static bool sendMail(EmailSettings& settings);
  static bool popBeforeSmtp(EmailSettings& settings);
  // `computerName`: the host's name as found for this delivery (LocalHostName::name).
  static Processor::String defaultSubject(const std::string& computerName);

private:
  static int setUtf8(std::string& field, const Processor::String& text);

  EmailSettings settings_;
  std::shared_ptr<CancelEvent> cancelEvent_;
  std::atomic<int> state_{0};
};

class NotifyWinpopupImpl : public NotifyBase, public NotifyWinPopup {
public:
  bool setSubject(const Processor::String&) override { return false; }
  bool setBody(int kind, const Processor::String& text) override;
  const char* elementName() const override { return "winpopup"; }
  bool deliver() override;
  bool loadSettings() override;
  bool saveSettings() override;
  int pair(const Processor::XmlNode& element, const std::string& name, const Processor::String& value) override;
  void writePairs(Processor::XmlNode& element) const override;
  NotifyWinPopup* asWinPopup() override { return this; }
  std::shared_ptr<NotifyWay> blank() const override { return std::make_shared<NotifyWinpopupImpl>(); }

  void setServer(const Processor::String& name) override { server_ = name; }
  Processor::String server() const override { return server_; }
  const Processor::String& body() const { return body_; }

  static bool sendPiece(const Processor::String& server, const Processor::String& piece);
  static constexpr int32_t kPieceLength = 850;

private:
  Processor::String server_;
  Processor::String body_;
};

// Supplies the folder of the settings file in place of the storage directory.
using StorageRootProvider = std::function<std::string()>;

class NotifyBothImpl : public NotifyWay, public NotifyBoth {
public:
  explicit NotifyBothImpl(StorageRootProvider provider = nullptr) : provider_(std::move(provider)) {}

  bool acceptsBodyKind(int kind) const override;
  int preferredBodyKind() const override { return 0; }
  bool isEnabled() const override;
  void setEnabled(bool enabled) override;
  bool isLongFormat() const override;
  void setLongFormat(bool) override {}
  int notifyMode() const override;
  void setNotifyMode(int) override {}
  bool setSubject(const Processor::String& subject) override;
  bool setBody(int kind, const Processor::String& text) override;
  bool setBodyUtf8(int kind, std::string&& text, size_t logStart) override;
  bool setOption(int option) override;
  const char* elementName() const override { return nullptr; }
  bool deliver() override;
  bool loadSettings() override;
  bool saveSettings() override { return false; }
  bool loadBaseSettings() override;
  int pair(const Processor::XmlNode&, const std::string&, const Processor::String&) override { return PairNotHandled; }
  void writePairs(Processor::XmlNode& element) const override { writeSettings(element); }
  NotifyBoth* asBoth() override { return this; }

  NotifyWay* email() override;
  NotifyWay* winPopup() override;
  void addWay(NotifyWayRef way) override { ways_.insert(std::move(way)); }
  void clearWays() override { ways_.clear(); }
  void writeSettings(Processor::XmlNode& node) const override;
  int readSettings(const Processor::XmlNode* node) override { return readSettings(node, std::string()); }
  int readSettings(const Processor::XmlNode* node, const std::string& store) override;

private:
  std::set<NotifyWayRef> ways_;  // ordered by object address
  StorageRootProvider provider_;
};

namespace NotifyWayFactory {
constexpr int kWinPopup = 0x1;
constexpr int kEmail = 0x2;
NotifyWayRef create(StorageRootProvider provider, int mask);
} // namespace NotifyWayFactory

// Texts of the settings: the stored (encoded) form of a password, and the
// encryption type names.
std::string encodeStoredPassword(const std::string& utf8);
// False when the text is not in the stored form.
bool decodeStoredPassword(const Processor::String& stored, std::string& utf8);
const char* encryptionTypeName(int type);

// RFC 2047 "Q" encoding of a UTF-8 header text, in place.
void encodeHeaderWordQ(std::string& text);
Processor::String normalizeSpaces(const Processor::String& text);

} // namespace Kestrion
