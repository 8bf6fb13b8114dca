// The ways' own operations and their settings: pairs, registry values and
// the settings file.
#include "agent/notify/NotifyWay.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/RegistryKey.h"
#include "agent/core/Settings.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"
#include "agent/network/SMTPSession.h"
#include "agent/notify/FailureReport.h"
#include "agent/notify/StorageDirs.h"
#include "agent/text/Converter.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/drivemap/NameText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Kestrion {

using Processor::String;
using Processor::XmlNode;

namespace {

constexpr uint16_t kTraceFacility = 100;
constexpr uint32_t kTextParseConfigFailed = 826;

std::u16string registryPath() {
  const String& key = Processor::startupSettings().notifyRegistryKey;
  if (key.isBogus()) return std::u16string();
  return std::u16string(key.getBuffer(), static_cast<size_t>(key.length()));
}

Windows::RegistryKey userKey() { return Windows::RegistryKey(platform::HKEY_CURRENT_USER); }

// False when the user's hive is there but cannot be read (damaged, refused,
// unreadable; the store names it): its values are then unknown, not empty.
// A hive or key that is not there holds no settings, which is no failure.
bool userSettingsReadable(const std::u16string& path) {
  platform::HKEY key = nullptr;
  const uint32_t rc =
      Windows::layer().RegOpenKeyEx(platform::HKEY_CURRENT_USER, path.c_str(), 0, platform::KEY_READ, &key);
  if (rc == platform::ERROR_SUCCESS) Windows::layer().RegCloseKey(key);
  return rc == platform::ERROR_SUCCESS || rc == platform::ERROR_FILE_NOT_FOUND || rc == platform::ERROR_PATH_NOT_FOUND;
}

// A text value as a name, host, address or password: up to its first NUL. The
// key reader keeps a stored terminator, and installers (and vso_reg) store one.
String registryText(const Windows::RegistryKey& key, const std::u16string& path, const char16_t* name) {
  String text = key.readString(path, name, String());
  const int32_t end = text.indexOf(char16_t(0));
  if (end >= 0) text.truncate(end);
  return text;
}

// A text setting from the user's registry as the store holds its bytes:
// they are checked as UTF-8 before they become the setting, since a byte
// that is not UTF-8 would reach the mail as U+FFFD. Such a value is not
// used (the setting keeps what it had), with one line, as the settings file
// refuses it. The Windows layer carries each such byte as U+DC00 plus the
// byte, which gives the stored bytes back unchanged.
bool registryUtf8(const Windows::RegistryKey& key, const std::u16string& path, const char16_t* name,
                  std::string& out) {
  const String text = registryText(key, path, name);
  std::string bytes;
  // Units that stand for no bytes are as damaged as a stray byte.
  size_t bad = platform::NameFromUtf16(std::u16string_view(text.getBuffer(), static_cast<size_t>(text.length())),
                                       bytes)
                   ? std::string::npos
                   : 0;
  uint32_t cp = 0;
  for (size_t at = 0; bad == std::string::npos && at < bytes.size();) {
    const size_t length = platform::Utf8SequenceAt(bytes, at, &cp);
    if (length == 0) bad = at;
    at += length;
  }
  if (bad == std::string::npos) {
    out = std::move(bytes);
    return true;
  }
  const std::string value = String(name, -1).toUtf8();
  const std::string where = String(path.data(), static_cast<int32_t>(path.size())).toUtf8();
  reportFailure("the registry value " + value + " of HKEY_CURRENT_USER\\" + where + " is damaged at byte " +
                std::to_string(bad + 1) + ": it is not UTF-8 text; that setting is not used");
  return false;
}

// The line for an element that is not used: the pair processor's words,
// then the store. A password's value never reaches it.
void reportBadPair(const NotifyWay::BadPair& bad, const std::string& store) {
  std::string text = "Failed to parse attribute: " + bad.element + ":" + bad.attribute;
  if (bad.attribute == "password") text += " (its value is not shown)";
  else text += " \"" + bad.value.toUtf8() + "\"";
  if (!store.empty()) text += " in " + store;
  text += "; nothing of that \"notify\" element is used";
  reportFailure(text);
}

// The line for an attribute no setting knows: it is passed over, and the rest
// of the element applies. Its value is never shown (a misspelt password's
// would be a password). A spelling the way knows with '-' and '_' swapped is
// offered, found by the way's own pairs on a blank way.
void reportUnknownPair(const NotifyWay::BadPair& unknown, const std::string& store, NotifyWay* blank,
                       const XmlNode& element) {
  std::string text = "Unknown attribute: " + unknown.element + ":" + unknown.attribute;
  if (!store.empty()) text += " in " + store;
  text += " is not a setting and is ignored";
  if (blank) {
    for (const auto& [from, to] : {std::pair{'_', '-'}, std::pair{'-', '_'}}) {
      std::string other = unknown.attribute;
      std::replace(other.begin(), other.end(), from, to);
      if (other != unknown.attribute && blank->pair(element, other, String("1")) != PairNotHandled) {
        text += "; did you mean \"" + other + "\"?";
        break;
      }
    }
  }
  reportWarning(text);
}

// The element of the attribute `unknown` names, below `element`.
const XmlNode* elementOf(const XmlNode& element, const NotifyWay::BadPair& unknown) {
  if (element.name == unknown.element && element.attributes.count(unknown.attribute)) return &element;
  for (const XmlNode* child : element.children)
    if (const XmlNode* found = elementOf(*child, unknown)) return found;
  return nullptr;
}

} // namespace

// ---- pair processing

int NotifyWay::process(const XmlNode& element, BadPair* bad, std::vector<BadPair>* unknown) {
  for (const auto& [name, value] : element.attributes) {
    int r = pair(element, name, value);
    if (r == PairError) {
      if (bad) *bad = BadPair{element.name, name, value};
      return PairError;
    }
    if (r == PairNotHandled && unknown) unknown->push_back(BadPair{element.name, name, String()});
  }
  for (const XmlNode* child : element.children) {
    int r = process(*child, bad, unknown);
    if (r == PairError) return PairError;
  }
  return PairHandled;
}

int NotifyBase::pair(const XmlNode& element, const std::string& name, const String& value) {
  if (name == "enabled") {
    enabled_ = !(value == "0");
    return PairHandled;
  }
  if (name == "long_format") {
    longFormat_ = value == "1";
    return PairHandled;
  }
  if (element.name == "notify_mode") {
    int flag = name == "operation_complete" ? ModeComplete
               : name == "operation_fail"   ? ModeFail
               : name == "operation_message" ? ModeMessage
               : name == "full_log"          ? ModeFullLog
                                             : 0;
    if (flag == 0) return PairNotHandled;
    int mode = notifyMode();
    setNotifyMode(value == "true" ? (mode | flag) : (mode & ~flag));
    return PairHandled;
  }
  return PairNotHandled;
}

void NotifyBase::writePairs(XmlNode& element) const {
  element.attributes["enabled"] = String(enabled_ ? "1" : "0");
  element.attributes["long_format"] = String(longFormat_ ? "1" : "0");
  auto* mode = new XmlNode("notify_mode");
  int m = notifyMode_;
  auto flag = [&](const char* name, int bit) { mode->attributes[name] = String((m & bit) ? "true" : "false"); };
  flag("operation_complete", ModeComplete);
  flag("operation_fail", ModeFail);
  flag("full_log", ModeFullLog);
  flag("operation_message", ModeMessage);
  element.appendChild(mode);
}

// ---- stored password

std::string encodeStoredPassword(const std::string& utf8) {
  std::unique_ptr<Processor::Converter> encoder(Processor::createConverter(4, false));
  String text = String::fromUtf8(utf8);
  std::string out(static_cast<size_t>(encoder->maxBytes(text)), '\0');
  out.resize(static_cast<size_t>(encoder->fromUnicode(out.data(), static_cast<int32_t>(out.size()), text)));
  return out;
}

bool decodeStoredPassword(const String& stored, std::string& utf8) {
  // The converter alone knows its alphabet: it says whether the text is a
  // stored form at all.
  std::unique_ptr<Processor::Converter> converter(Processor::createConverter(4, false));
  auto* decoder = dynamic_cast<Processor::ConverterEncode*>(converter.get());
  if (!decoder) return false;
  const std::string bytes = stored.toUtf8();
  String units;
  if (!decoder->decodeWhole(bytes.data(), static_cast<int32_t>(bytes.size()), units)) return false;
  utf8 = units.toUtf8();
  return true;
}

const char* encryptionTypeName(int type) {
  switch (type) {
    case 0: return "none";
    case 1: return "ssl";
    case 2: return "tls";
    case 3: return "tls-if-possible";
    default: return nullptr;
  }
}

// ---- e-mail way

EmailSettings::~EmailSettings() {
  volatile char* p = password.data();
  for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
}

NotifyEmailImpl::NotifyEmailImpl() : cancelEvent_(std::make_shared<CancelEvent>()) {}

int NotifyEmailImpl::setUtf8(std::string& field, const String& text) {
  field = text.toUtf8();
  return static_cast<int>(field.size());
}

bool NotifyEmailImpl::setSubject(const String& subject) {
  settings_.subject = subject;
  return true;
}

bool NotifyEmailImpl::setBody(int kind, const String& text) {
  settings_.body = text;
  std::string().swap(settings_.bodyUtf8);
  settings_.logStart = std::string::npos;
  settings_.bodySubtype = (kind == BodyHtmlShort || kind == BodyHtmlLong) ? "html" : "plain";
  return true;
}

bool NotifyEmailImpl::setBodyUtf8(int kind, std::string&& text, size_t logStart) {
  settings_.body = String();
  settings_.bodyUtf8 = std::move(text);
  settings_.logStart = logStart;
  settings_.bodySubtype = (kind == BodyHtmlShort || kind == BodyHtmlLong) ? "html" : "plain";
  return true;
}

bool NotifyEmailImpl::deliver() {
  settings_.cancelEvent = cancelEvent_;
  // The product setting "notify_mail_timeout_ms" bounds every server wait
  // (connect, each reply, the TLS handshake, each POP reply) when set.
  const std::string limit = Processor::configValue("notify_mail_timeout_ms").toUtf8();
  if (!limit.empty()) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(limit.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0 && ms <= 3600000) {
      settings_.replyTimeoutMs = static_cast<uint32_t>(ms);
      settings_.popTimeoutMs = static_cast<uint32_t>(ms);
    }
  }
  return sendMail(settings_);
}

void NotifyEmailImpl::cancel() {
  state_ = 2;
  cancelEvent_->set();
}

int NotifyEmailImpl::pair(const XmlNode& element, const std::string& name, const String& value) {
  if (element.name != "email") return NotifyBase::pair(element, name, value);
  if (name == "address") return setUtf8(settings_.address, value), PairHandled;
  if (name == "server") return setUtf8(settings_.server, value), PairHandled;
  if (name == "user") return setUtf8(settings_.user, value), PairHandled;
  if (name == "pop-server") return setUtf8(settings_.popServer, value), PairHandled;
  if (name == "from") return setUtf8(settings_.from, value), PairHandled;
  if (name == "server-port" || name == "pop-server-port") {
    // Digits only, and a port: a number taken modulo 65536 would send the
    // mail and the password to another server. 0 is the default port.
    const std::string digits = value.toUtf8();
    if (digits.empty()) return PairError;
    int32_t number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return PairError;
      number = number * 10 + (c - '0');
      if (number > 65535) return PairError;
    }
    (name == "server-port" ? settings_.serverPort : settings_.popServerPort) = static_cast<int32_t>(number);
    return PairHandled;
  }
  if (name == "pop-before-smtp") {
    try {
      settings_.popBeforeSmtp = Processor::Variant(value).toBool();
    } catch (const Common::Error&) {
      return PairError;
    }
    return PairHandled;
  }
  if (name == "subject") {
    settings_.subject = value;
    return PairHandled;
  }
  if (name == "password") {
    if (value.isEmpty()) return PairError;
    std::string decoded;
    settings_.password = decodeStoredPassword(value, decoded) ? decoded : value.toUtf8();
    return PairHandled;
  }
  if (name == "encryption-type") {
    for (int type = 0; type <= 3; ++type)
      if (value == encryptionTypeName(type)) {
        settings_.encryptionType = type;
        return PairHandled;
      }
    return PairError;
  }
  return NotifyBase::pair(element, name, value);
}

void NotifyEmailImpl::writePairs(XmlNode& element) const {
  auto& a = element.attributes;
  a["address"] = String::fromUtf8(settings_.address);
  a["server"] = String::fromUtf8(settings_.server);
  a["server-port"] = String::fromUtf8(std::to_string(static_cast<uint32_t>(settings_.serverPort)));
  a["user"] = String::fromUtf8(settings_.user);
  if (!settings_.password.empty()) a["password"] = String::fromUtf8(encodeStoredPassword(settings_.password));
  a["pop-server"] = String::fromUtf8(settings_.popServer);
  a["pop-server-port"] = String::fromUtf8(std::to_string(static_cast<uint32_t>(settings_.popServerPort)));
  a["pop-before-smtp"] = String(settings_.popBeforeSmtp ? "true" : "false");
  a["from"] = String::fromUtf8(settings_.from);
  a["subject"] = settings_.subject;
  if (const char* type = encryptionTypeName(settings_.encryptionType)) a["encryption-type"] = String(type);
  NotifyBase::writePairs(element);
}

bool NotifyEmailImpl::loadSettings() {
  loadBaseSettings();
  Windows::RegistryKey key = userKey();
  std::u16string path = registryPath();
  if (!userSettingsReadable(path)) return false;
  enabled_ = key.readDword(path, u"Email", 0) == 1;
  registryUtf8(key, path, u"EmailAddress", settings_.address);
  registryUtf8(key, path, u"EmailSmtp", settings_.server);
  registryUtf8(key, path, u"EmailUser", settings_.user);
  std::string stored;
  if (registryUtf8(key, path, u"EmailPassword", stored) && !stored.empty()) {
    std::string decoded;
    settings_.password = decodeStoredPassword(String::fromUtf8(stored), decoded) ? decoded : stored;
  }
  volatile char* p = stored.data();
  for (size_t i = 0; i < stored.size(); ++i) p[i] = 0;
  longFormat_ = key.readDword(path, u"EmailLong", 0) == 1;
  return true;
}

bool NotifyEmailImpl::saveSettings() {
  Windows::RegistryKey key = userKey();
  std::u16string path = registryPath();
  return key.writeDword(path, u"Email", enabled_ ? 1 : 0) &&
         key.writeString(path, u"EmailAddress", String::fromUtf8(settings_.address)) &&
         key.writeString(path, u"EmailSmtp", String::fromUtf8(settings_.server)) &&
         key.writeString(path, u"EmailUser", String::fromUtf8(settings_.user)) &&
         key.writeString(path, u"EmailPassword", String::fromUtf8(encodeStoredPassword(settings_.password))) &&
         key.writeDword(path, u"EmailLong", longFormat_ ? 1 : 0);
}

// ---- cancel event

void CancelEvent::set() {
  std::lock_guard g(lock_);
  set_ = true;
  for (SMTPSession* s : sessions_) s->cancel();
}

bool CancelEvent::isSet() const {
  std::lock_guard g(lock_);
  return set_;
}

void CancelEvent::attach(SMTPSession* session) {
  std::lock_guard g(lock_);
  sessions_.insert(session);
  if (set_) session->cancel();
}

void CancelEvent::detach(SMTPSession* session) {
  std::lock_guard g(lock_);
  sessions_.erase(session);
}

// ---- WinPopup way

bool NotifyWinpopupImpl::setBody(int, const String& text) {
  body_ = text;
  return true;
}

int NotifyWinpopupImpl::pair(const XmlNode& element, const std::string& name, const String& value) {
  if (element.name == "winpopup" && name == "server") {
    server_ = value;
    return PairHandled;
  }
  return NotifyBase::pair(element, name, value);
}

void NotifyWinpopupImpl::writePairs(XmlNode& element) const {
  element.attributes["server"] = server_;
  NotifyBase::writePairs(element);
}

bool NotifyWinpopupImpl::loadSettings() {
  loadBaseSettings();
  Windows::RegistryKey key = userKey();
  std::u16string path = registryPath();
  if (!userSettingsReadable(path)) return false;
  enabled_ = key.readDword(path, u"WinPopup", 0) == 1;
  std::string server;
  if (registryUtf8(key, path, u"WinPopupServer", server)) server_ = String::fromUtf8(server);
  longFormat_ = key.readDword(path, u"WinPopupLong", 0) == 1;
  return true;
}

bool NotifyWinpopupImpl::saveSettings() {
  Windows::RegistryKey key = userKey();
  std::u16string path = registryPath();
  return key.writeDword(path, u"WinPopup", enabled_ ? 1 : 0) && key.writeString(path, u"WinPopupServer", server_) &&
         key.writeDword(path, u"WinPopupLong", longFormat_ ? 1 : 0);
}

// ---- combined way

bool NotifyBothImpl::acceptsBodyKind(int kind) const {
  for (const auto& w : ways_)
    if (w->acceptsBodyKind(kind)) return true;
  return false;
}

bool NotifyBothImpl::isEnabled() const {
  for (const auto& w : ways_)
    if (w->isEnabled()) return true;
  return false;
}

void NotifyBothImpl::setEnabled(bool enabled) {
  for (const auto& w : ways_) w->setEnabled(enabled);
}

bool NotifyBothImpl::isLongFormat() const {
  for (const auto& w : ways_)
    if (!w->isLongFormat()) return false;
  return true;
}

int NotifyBothImpl::notifyMode() const {
  int mode = 0;
  for (const auto& w : ways_) mode |= w->notifyMode();
  return mode;
}

bool NotifyBothImpl::setSubject(const String& subject) {
  if (ways_.empty()) return false;
  bool all = true;
  for (const auto& w : ways_) all = w->setSubject(subject) && all;
  return all;
}

bool NotifyBothImpl::setBody(int kind, const String& text) {
  if (ways_.empty()) return false;
  bool all = true;
  for (const auto& w : ways_)
    if (w->acceptsBodyKind(kind)) all = w->setBody(kind, text) && all;
  return all;
}

bool NotifyBothImpl::setBodyUtf8(int kind, std::string&& text, size_t logStart) {
  if (ways_.empty()) return false;
  std::vector<NotifyWay*> takers;
  for (const auto& w : ways_)
    if (w->acceptsBodyKind(kind)) takers.push_back(w.get());
  bool all = true;
  // Each way but the last gets a copy; the last takes the text itself.
  for (size_t i = 0; i < takers.size(); ++i)
    all = takers[i]->setBodyUtf8(kind, i + 1 < takers.size() ? std::string(text) : std::move(text), logStart) && all;
  return all;
}

bool NotifyBothImpl::setOption(int option) {
  if (ways_.empty()) return false;
  bool all = true;
  for (const auto& w : ways_) all = w->setOption(option) && all;
  return all;
}

bool NotifyBothImpl::deliver() {
  if (ways_.empty()) return false;
  bool all = true;
  for (const auto& w : ways_)
    if (w->isEnabled()) all = w->deliver() && all;
  return all;
}

NotifyWay* NotifyBothImpl::email() {
  for (const auto& w : ways_)
    if (w->asEmail()) return w.get();
  return nullptr;
}

NotifyWay* NotifyBothImpl::winPopup() {
  for (const auto& w : ways_)
    if (w->asWinPopup()) return w.get();
  return nullptr;
}

void NotifyBothImpl::writeSettings(XmlNode& node) const {
  for (const auto& w : ways_) {
    const char* name = w->elementName();
    if (!name) continue;
    auto* child = new XmlNode(name);
    w->writePairs(*child);
    node.appendChild(child);
  }
}

int NotifyBothImpl::readSettings(const XmlNode* node, const std::string& store) {
  if (!node) return 0;
  auto claims = [](const NotifyWay& way, const XmlNode& child) {
    const char* name = way.elementName();
    return name != nullptr && child.name == name;
  };
  // Every element is tried on a blank way first, and the node is applied
  // only when all of them read: half of one store's values over another's
  // would send the mail where neither store says.
  std::vector<std::pair<std::shared_ptr<NotifyWay>, const XmlNode*>> tried;
  std::vector<const XmlNode*> unclaimed;
  for (const XmlNode* child : node->children) {
    bool claimed = false;
    for (const auto& w : ways_) {
      if (!claims(*w, *child)) continue;
      claimed = true;
      std::shared_ptr<NotifyWay> trial = w->blank();
      BadPair bad;
      if ((trial ? trial : w)->process(*child, &bad) == PairError) {
        reportBadPair(bad, store);
        return PairError;
      }
      tried.emplace_back(trial, child);
    }
    if (!claimed) unclaimed.push_back(child);
  }
  for (const XmlNode* child : node->children)
    for (const auto& w : ways_) {
      if (!claims(*w, *child)) continue;
      BadPair bad;
      if (w->process(*child, &bad) == PairError) {
        reportBadPair(bad, store);
        return PairError;
      }
    }
  // What the user set that no setting takes is passed over, as the rest
  // applies, but never in silence.
  for (const auto& [trial, child] : tried) {
    std::vector<BadPair> unknown;
    std::shared_ptr<NotifyWay> probe = trial ? trial->blank() : nullptr;
    if (probe) probe->process(*child, nullptr, &unknown);
    for (const BadPair& u : unknown)
      if (const XmlNode* element = elementOf(*child, u)) reportUnknownPair(u, store, probe.get(), *element);
  }
  for (const XmlNode* child : unclaimed) {
    std::string text = "Unknown element: " + node->name + ":" + child->name;
    if (!store.empty()) text += " in " + store;
    reportWarning(text + " is not a way of notification (email, winpopup) and is ignored");
  }
  return 0;
}

bool NotifyBothImpl::loadBaseSettings() {
  if (provider_) return true;
  for (const auto& w : ways_)
    if (!w->loadSettings()) return false;
  return true;
}

bool NotifyBothImpl::loadSettings() {
  loadBaseSettings();
  const String& fileName = Processor::startupSettings().commonConfigFile;
  if (fileName.isBogus() || fileName.isEmpty()) return false;
  std::unique_ptr<Processor::i_dir> dir = provider_ ? openFolder(provider_()) : openUserStorage();
  if (!dir) return false;
  std::string bytes, why;
  String name = fileName;
  // The file as traces name it: the folder's path ends with its separator.
  String path(dir->path() ? dir->path() : u"");
  path += name;
  // The user's lines name it as this system does.
  std::string shown;
  uint32_t error = 0;
  const std::u16string windowsPath(path.getBuffer(), static_cast<size_t>(path.length()));
  if (!platform::DrivePathToPosix(windowsPath, shown, error)) shown = path.toUtf8();
  const std::string store = "the settings file " + shown;
  // No file is no fault: the other stores hold the settings.
  std::unique_ptr<Processor::i_dir::iterator> entry(dir->find(name.terminatedBuffer()));
  if (!entry || entry->failed()) {
    dir->resetError();
    return false;
  }
  if (!readTrustedFile(*dir, entry.get(), bytes, &why)) {
    // One that others can write could redirect the mail; whatever the
    // reason, the user learns why the file's settings are not in force.
    reportFailure(store + " is not used: " + why);
    return false;
  }
  Processor::MemoryFile stream(bytes);
  Processor::XmlDocument document;
  int32_t line = 0, column = 0;
  if (!document.load(stream, line, column)) {
    Processor::Variant arguments[] = {Processor::Variant(path), Processor::Variant(column),
                                      Processor::Variant(line)};
    Processor::trace(4, kTraceFacility, 118, Processor::catalogueText(kTextParseConfigFailed), arguments, 3);
    reportFailure(store + " is damaged at line " + std::to_string(line) + ", column " + std::to_string(column) +
                  ": none of its settings are used");
    return false;
  }
  XmlNode* notify = document.root ? document.root->findChild("notify") : nullptr;
  if (!notify) return false;
  readSettings(notify, store);
  return true;
}

NotifyWayRef NotifyWayFactory::create(StorageRootProvider provider, int mask) {
  auto both = std::make_shared<NotifyBothImpl>(std::move(provider));
  if (mask & kWinPopup) both->addWay(std::make_shared<NotifyWinpopupImpl>());
  if (mask & kEmail) both->addWay(std::make_shared<NotifyEmailImpl>());
  return both;
}

} // namespace Kestrion
