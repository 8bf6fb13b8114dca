// The ways' settings: attributes of the "notify" element, registry values,
// the settings file and the stored password; and the combined way's rules.
#include "NotifyTestSupport.h"

#include "agent/core/RegistryKey.h"
#include "agent/notify/NotifyWay.h"

#include <gtest/gtest.h>

namespace {

using namespace Kestrion;
using Processor::String;
using Processor::XmlNode;

std::unique_ptr<Processor::XmlDocument> parse(const std::string& xml) {
  Processor::MemoryFile stream(xml);
  auto doc = std::make_unique<Processor::XmlDocument>();
  int32_t line = 0, column = 0;
  // An ASSERT cannot be used here, since it returns without a value and this function returns a
  // document. A failed load is recorded and the test goes on.
  EXPECT_TRUE(doc->load(stream, line, column)) << xml;
  return doc;
}

// The real ways as the factory makes them, with shortcuts to their concrete classes. Building one
// loads nothing: values come in only through read(), a setter or loadSettings().
struct Ways {
  Ways() : way(NotifyWayFactory::create(nullptr, ~0)) {}
  NotifyBoth& both() { return *way->asBoth(); }
  // The static_cast is unchecked and relies on the factory's email way being a NotifyEmailImpl;
  // the popup below relies on its own class in the same way.
  NotifyEmailImpl& email() { return *static_cast<NotifyEmailImpl*>(both().email()); }
  NotifyWinpopupImpl& popup() { return *static_cast<NotifyWinpopupImpl*>(both().winPopup()); }
  // The parsed document is a temporary that lives until the end of this full expression, so its
  // nodes stay valid during readSettings but must not be kept after it.
  int read(const std::string& xml) { return both().readSettings(parse(xml)->root); }
  NotifyWayRef way;
};

// The fixture object is new for each test, and so is its home, where these tests place hives and
// settings files. What one test stores is therefore not looked up in the next one's home.
class NotifySettings : public ::testing::Test {
protected:
  static void SetUpTestSuite() { notifytest::startFramework(); }
  notifytest::PrivateHome home;
};

TEST_F(NotifySettings, AttributesAreReadAsTheSchemaSays) {
  struct Case {
    const char* xml;
    int result;
    std::function<void(Ways&)> check;
  };
  // A result of 0 means the element was applied and 2 that an attribute was bad. The two flags are
  // read differently: "yes" leaves enabled on and "0" turns it off, while long_format is on for
  // "1" and off for "true".
  const Case cases[] = {
      {R"(<notify><email enabled="yes" long_format="true"/></notify>)", 0,
       [](Ways& w) {
         EXPECT_TRUE(w.email().isEnabled());
         EXPECT_FALSE(w.email().isLongFormat());
       }},
      {R"(<notify><email enabled="0" long_format="1"/></notify>)", 0,
       [](Ways& w) {
         EXPECT_FALSE(w.email().isEnabled());
         EXPECT_TRUE(w.email().isLongFormat());
       }},
      {R"(<notify><email><notify_mode operation_complete="True" operation_fail="true" full_log="false" operation_message="true"/></email></notify>)",
       0, [](Ways& w) { EXPECT_EQ(w.email().notifyMode(), ModeFail | ModeMessage); }},
      // The highest port is a port.
      {R"(<notify><email server-port="65535" pop-server-port="65535"/></notify>)", 0,
       [](Ways& w) {
         EXPECT_EQ(w.email().serverPort(), 65535);
         EXPECT_EQ(w.email().popServerPort(), 65535);
       }},
      {R"(<notify><email server-port="587" pop-server-port="00110" pop-before-smtp="true" server="smtp.example" address="a@x; b@y" from="me@x" user="u"/></notify>)",
       0,
       [](Ways& w) {
         EXPECT_EQ(w.email().serverPort(), 587);
         // Leading zeros are allowed and the number is still decimal: "00110" is 110, not the
         // octal 72.
         EXPECT_EQ(w.email().popServerPort(), 110);
         EXPECT_TRUE(w.email().popBeforeSmtp());
         EXPECT_EQ(w.email().settings().server, "smtp.example");
         EXPECT_EQ(w.email().settings().address, "a@x; b@y");
         EXPECT_EQ(w.email().settings().from, "me@x");
       }},
      // A bad attribute: nothing of the element is applied, before or after it in name order.
      {R"(<notify><email address="a@x" encryption-type="SSL" server="late"/></notify>)", 2,
       [](Ways& w) {
         EXPECT_EQ(w.email().settings().address, "");
         EXPECT_EQ(w.email().settings().server, "");
         EXPECT_EQ(w.email().encryptionType(), 0);
       }},
      {R"(<notify><email encryption-type="tls-if-possible"/></notify>)", 0,
       [](Ways& w) { EXPECT_EQ(w.email().encryptionType(), 3); }},
      {R"(<notify><email password="" user="u"/></notify>)", 2,
       [](Ways& w) { EXPECT_EQ(w.email().settings().user, ""); }},
      // A password that is not in the stored form is taken as it is.
      {R"(<notify><email password="plain secret"/></notify>)", 0,
       [](Ways& w) { EXPECT_EQ(w.email().settings().password, "plain secret"); }},
      {R"(<notify><winpopup server="alice" enabled="0"/><email server="s"/><unknown server="x"/></notify>)", 0,
       [](Ways& w) {
         // Both known ways are applied and the unknown element is passed over without turning the
         // result into an error.
         EXPECT_EQ(w.popup().server(), String("alice"));
         EXPECT_FALSE(w.popup().isEnabled());
         EXPECT_EQ(w.email().settings().server, "s");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // New ways for each case, so a value cannot be left over from the one before.
    Ways w;
    EXPECT_EQ(w.read(c.xml), c.result);
    c.check(w);
  }
}

// A "notify" element with a bad attribute is used whole or not at all: the
// values an earlier store set stay as they were, in every way, and the line
// names the element and the attribute.
TEST_F(NotifySettings, ANotifyElementWithABadAttributeChangesNothing) {
  // "said" is the part of the trace that must name the element and the attribute. The bad value is
  // quoted after them, except for the password, where the expected text stops at the name.
  struct Case {
    const char* xml;
    const char* said;
  };
  // Several of the ports would look valid if wrapped to 16 bits: 65561 - 65536 = 25, -65511 +
  // 65536 = 25, 65646 - 65536 = 110 and 4294967321 - 4294967296 = 25. They must be refused for
  // their range, not judged after wrapping.
  const Case cases[] = {
      {R"(<notify><email address="file@x" encryption-type="starttls" server="file.host" server-port="587" user="u" password="p"/></notify>)",
       "Failed to parse attribute: email:encryption-type \"starttls\""},
      // Another way's element before the bad one is not applied either.
      {R"(<notify><winpopup server="carol" long_format="1"/><email address="file@x" password="" server="file.host"/></notify>)",
       "Failed to parse attribute: email:password"},
      {R"(<notify><email address="file@x" server="file.host" server-port="twenty-five"/></notify>)",
       "Failed to parse attribute: email:server-port \"twenty-five\""},
      // A port is digits, 0 (the default) to 65535: nothing taken modulo
      // 65536, no sign, no blank.
      {R"(<notify><email address="file@x" server="file.host" server-port="65536"/></notify>)",
       "Failed to parse attribute: email:server-port \"65536\""},
      {R"(<notify><email address="file@x" pop-server="file.host" pop-server-port="65536"/></notify>)",
       "Failed to parse attribute: email:pop-server-port \"65536\""},
      {R"(<notify><email address="file@x" server="file.host" server-port="65561"/></notify>)",
       "Failed to parse attribute: email:server-port \"65561\""},
      {R"(<notify><email address="file@x" server="file.host" server-port="-65511"/></notify>)",
       "Failed to parse attribute: email:server-port \"-65511\""},
      {R"(<notify><email address="file@x" server="file.host" server-port="70000"/></notify>)",
       "Failed to parse attribute: email:server-port \"70000\""},
      {R"(<notify><email address="file@x" server="file.host" server-port="4294967321"/></notify>)",
       "Failed to parse attribute: email:server-port \"4294967321\""},
      {R"(<notify><email address="file@x" server="file.host" server-port="2 5"/></notify>)",
       "Failed to parse attribute: email:server-port \"2 5\""},
      {R"(<notify><email address="file@x" pop-server="file.host" pop-server-port="0x6E"/></notify>)",
       "Failed to parse attribute: email:pop-server-port \"0x6E\""},
      {R"(<notify><email address="file@x" server="file.host" server-port="+25"/></notify>)",
       "Failed to parse attribute: email:server-port \"+25\""},
      {R"(<notify><email address="file@x" server="file.host" server-port=""/></notify>)",
       "Failed to parse attribute: email:server-port \"\""},
      {R"(<notify><email address="file@x" pop-server="file.host" pop-server-port="65646"/></notify>)",
       "Failed to parse attribute: email:pop-server-port \"65646\""},
      {R"(<notify><email address="file@x" pop-before-smtp="maybe"/></notify>)",
       "Failed to parse attribute: email:pop-before-smtp \"maybe\""},
      {R"(<notify><email address="file@x"><notify_mode operation_complete="false"/></email><email encryption-type="x"/></notify>)",
       "Failed to parse attribute: email:encryption-type \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Ways w;
    // As the registry left them.
    w.email().setAddress(String("reg@x"));
    // These values differ from those in the XML, so a partial change by the file shows up in the
    // checks below.
    w.email().setServer(String("reg.host"));
    w.email().setUser(String("reg"));
    w.email().setPassword(String("regpass"));
    w.popup().setServer(String("bob"));
    w.popup().setLongFormat(false);
    // Capturing starts after the setters, so the text searched below comes from the read.
    notifytest::TraceCapture trace;
    EXPECT_EQ(w.read(c.xml), 2);
    // A reference to the way's settings, taken after the read, so it shows what the refused
    // element left behind.
    const EmailSettings& s = w.email().settings();
    EXPECT_EQ(s.address, "reg@x");
    EXPECT_EQ(s.server, "reg.host");
    // No port was set above, so this is the default. A wrapped 65561 would also give 25, which is
    // why the result 2 and the trace are checked as well.
    EXPECT_EQ(s.serverPort, 25);
    EXPECT_EQ(s.user, "reg");
    EXPECT_EQ(s.password, "regpass");
    EXPECT_EQ(s.encryptionType, 0);
    // The last case has a valid email element with a notify_mode before the bad one. The modes
    // staying complete shows that the first was held back too.
    EXPECT_EQ(w.email().notifyMode(), kAllModes);
    // In the case with "carol" the popup's element comes first and is valid, so a reader that
    // applied elements as it met them would fail here.
    EXPECT_EQ(w.popup().server(), String("bob"));
    EXPECT_FALSE(w.popup().isLongFormat());
    EXPECT_NE(trace.text().find(c.said), std::string::npos) << trace.text();
  }
}

TEST_F(NotifySettings, StoredPasswordReadsBackAndIsNeverTraced) {
  // The two bytes of an accented letter make sure the stored form carries bytes above 0x7F as
  // well.
  const std::string secret = "s3cr\xc3\xa9t";
  std::string stored = encodeStoredPassword(secret);
  // Searching for the ASCII start of the secret shows that it is not simply copied into the stored
  // form.
  EXPECT_EQ(stored.find("s3cr"), std::string::npos);
  std::string decoded;
  ASSERT_TRUE(decodeStoredPassword(String::fromUtf8(stored), decoded));
  EXPECT_EQ(decoded, secret);
  // Text outside the stored form's alphabet, or of the wrong length, is not decoded.
  EXPECT_FALSE(decodeStoredPassword(String("abc def!"), decoded));
  // Every character may be acceptable here; it is the length that rules the text out.
  EXPECT_FALSE(decodeStoredPassword(String("abcd"), decoded));

  Ways w;
  ASSERT_EQ(w.read("<notify><email password=\"" + stored + "\"/></notify>"), 0);
  // The same attribute also accepts plain text as it is, so comparing with the secret proves that
  // the stored form was recognised and decoded.
  EXPECT_EQ(w.email().settings().password, secret);

  // Written out and read again, the password keeps its stored form.
  XmlNode out("notify");
  // The settings go straight into a node, without being written as text and parsed, so only the
  // ways' own writing and reading is tested.
  w.both().writeSettings(out);
  XmlNode* email = out.findChild("email");
  // Must be an ASSERT, as the pointer is used on the next line.
  ASSERT_NE(email, nullptr);
  // Encoding the same password again gives the same text, so a round trip does not change the
  // attribute.
  EXPECT_EQ(email->attributes["password"], String::fromUtf8(stored));
  Ways again;
  EXPECT_EQ(again.both().readSettings(&out), 0);
  EXPECT_EQ(again.email().settings().password, secret);

  notifytest::TraceCapture trace;
  Ways bad;
  EXPECT_EQ(bad.read(R"(<notify><email password="" /></notify>)"), 2);
  // The other kind of refusal: here the rejected value itself is expected in the trace, as it is
  // no secret.
  EXPECT_EQ(bad.read(R"(<notify><email encryption-type="rot13"/></notify>)"), 2);
  std::string text = trace.text();
  EXPECT_NE(text.find("password"), std::string::npos) << text;
  EXPECT_NE(text.find("rot13"), std::string::npos) << text;
  Ways bad2;
  notifytest::TraceCapture trace2;
  // The way already holds the secret when it refuses the element, so a trace line that printed the
  // current password would be caught.
  bad2.email().setPassword(String::fromUtf8(secret));
  bad2.read(R"(<notify><email password=""/></notify>)");
  EXPECT_EQ(trace2.text().find("s3cr"), std::string::npos);
}

TEST_F(NotifySettings, RegistryRoundTripKeepsFormatAndPassword) {
  {
    Ways w;
    w.email().setEnabled(true);
    w.email().setLongFormat(true);
    w.email().setAddress(String("a@x"));
    w.email().setServer(String("smtp.example"));
    w.email().setUser(String("agent"));
    w.email().setPassword(String("pw"));
    w.popup().setEnabled(false);
    w.popup().setLongFormat(true);
    w.popup().setServer(String("bob"));
    ASSERT_TRUE(w.email().saveSettings());
    ASSERT_TRUE(w.popup().saveSettings());
  }
  // Reads the raw value past the ways. A round trip alone would also succeed if the password were
  // stored in plain text.
  Windows::RegistryKey key(platform::HKEY_CURRENT_USER);
  String stored = key.readString(u"Software\\Corvath\\KestrionNotifications", u"EmailPassword", String());
  EXPECT_NE(stored, String("pw"));
  EXPECT_FALSE(stored.isEmpty());

  Ways w;
  // A new way starts enabled, so without this the isEnabled() check below would pass even if the
  // load did nothing.
  w.email().setEnabled(false);
  ASSERT_TRUE(w.email().loadSettings());
  ASSERT_TRUE(w.popup().loadSettings());
  EXPECT_TRUE(w.email().isEnabled());
  EXPECT_TRUE(w.email().isLongFormat());
  EXPECT_EQ(w.email().settings().address, "a@x");
  EXPECT_EQ(w.email().settings().server, "smtp.example");
  EXPECT_EQ(w.email().settings().password, "pw");
  // Here the start value already differs from the stored one, so nothing has to be set first.
  EXPECT_FALSE(w.popup().isEnabled());
  EXPECT_TRUE(w.popup().isLongFormat());
  EXPECT_EQ(w.popup().server(), String("bob"));
}

// Texts as installers store them, with a terminator (and what may follow one):
// each way takes the text up to its first NUL.
TEST_F(NotifySettings, RegistryTextsEndAtTheirFirstNul) {
  const std::u16string path = u"Software\\Corvath\\KestrionNotifications";
  Windows::RegistryKey key(platform::HKEY_CURRENT_USER);
  // Writes the raw bytes itself so that the value can hold NULs. The ASSERT inside leaves only the
  // lambda: a failed write is reported, but the test carries on.
  auto store = [&](const char16_t* name, const std::string& text, const std::u16string& tail) {
    String units = String::fromUtf8(text);
    std::u16string bytes(units.getBuffer(), size_t(units.length()));
    bytes += tail;
    ASSERT_TRUE(key.writeValue(path, name, reinterpret_cast<const uint8_t*>(bytes.data()),
                               uint32_t(bytes.size() * 2), platform::REG_SZ));
  };
  // The second tail needs its length, 7, spelled out: NUL, five letters, NUL. Without it the
  // constructor would stop at the first NUL and the tail would be empty.
  const std::u16string tails[] = {std::u16string(1, u'\0'), std::u16string(u"\0stale\0", 7)};
  for (const std::u16string& tail : tails) {
    SCOPED_TRACE(tail.size());
    store(u"EmailAddress", "ops@example.org", tail);
    store(u"EmailSmtp", "127.0.0.1", tail);
    store(u"EmailUser", "agent", tail);
    // The password is stored encoded, so reading it back also needs the text to be cut before it
    // is decoded.
    store(u"EmailPassword", encodeStoredPassword("s3cret"), tail);
    store(u"WinPopupServer", "alice", tail);
    Ways w;
    ASSERT_TRUE(w.email().loadSettings());
    ASSERT_TRUE(w.popup().loadSettings());
    EXPECT_EQ(w.email().settings().address, "ops@example.org");
    EXPECT_EQ(w.email().settings().server, "127.0.0.1");
    EXPECT_EQ(w.email().settings().user, "agent");
    EXPECT_EQ(w.email().settings().password, "s3cret");
    EXPECT_EQ(w.popup().server(), String("alice"));
  }
}

// A user hive that is there but cannot be read holds settings nobody can see:
// they are not taken as missing (empty, disabled). The load fails and every
// value stays as it was.
TEST_F(NotifySettings, UserHiveThatCannotBeReadFailsTheLoadAndKeepsEveryValue) {
  const auto dir = home.path() / "config" / "vessora" / "registry";
  const auto hive = dir / "HKEY_CURRENT_USER.hive";
  // A well-formed hive whose values differ from those set below, so any value taken from it would
  // show. The link and the file mode are then the only reasons to refuse it.
  const std::string good = "VESSORA-REGISTRY 1\n[Software\\Corvath\\KestrionNotifications]\n"
                           "\"Email\" = dword 0x00000000\n\"EmailSmtp\" = sz \"from.registry\"\nEND\n";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a raw TAB in a value", [&] {
         // The tab is a real one inside the quoted value, since this literal is not raw. The rest
         // has the form of the good hive.
         notifytest::writeFile(hive, "VESSORA-REGISTRY 1\n[Software\\Corvath\\KestrionNotifications]\n"
                                     "\"EmailSmtp\" = sz \"smtp.example\t\"\nEND\n");
       }},
      {"a link", [&] {
         notifytest::writeFile(dir / "elsewhere.hive", good);
         std::filesystem::create_symlink(dir / "elsewhere.hive", hive);
       }},
      {"writable by others", [&] { notifytest::writeFile(hive, good, 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the hive or link of the case before; create_symlink would fail on a name that is
    // taken.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.make();
    Ways w;
    w.email().setAddress(String("kept@example.org"));
    w.email().setServer(String("kept.example.org"));
    // Set after construction and before the load, so these stand for values that an earlier store
    // had supplied.
    w.email().setPassword(String("kept"));
    w.popup().setServer(String("kept"));
    EXPECT_FALSE(w.email().loadSettings());
    EXPECT_FALSE(w.popup().loadSettings());
    // The base settings come from the same hive and must report the failure too, instead of
    // falling back to defaults.
    EXPECT_FALSE(w.way->loadBaseSettings());
    // A new way is enabled and long. Treating the hive as empty would turn it disabled, and the
    // good hive's "Email" of 0 would do so as well.
    EXPECT_TRUE(w.email().isEnabled());
    EXPECT_TRUE(w.email().isLongFormat());
    EXPECT_EQ(w.email().settings().address, "kept@example.org");
    EXPECT_EQ(w.email().settings().server, "kept.example.org");
    EXPECT_EQ(w.email().settings().password, "kept");
    EXPECT_TRUE(w.popup().isEnabled());
    EXPECT_EQ(w.popup().server(), String("kept"));
  }
  // A hive that is not there holds no settings: that is no failure.
  std::filesystem::remove_all(dir);
  Ways none;
  EXPECT_TRUE(none.email().loadSettings());
  // The way began enabled, so the load did take effect: with nothing stored, a way is off.
  EXPECT_FALSE(none.email().isEnabled());
}

TEST_F(NotifySettings, NothingConfiguredLeavesWaysDisabledShortWithAllModes) {
  Ways w;
  // False only says that no settings file was applied. The registry pass still ran, which is what
  // turned the ways from enabled to disabled.
  EXPECT_FALSE(w.way->loadSettings());
  for (NotifyWay* way : {w.both().email(), w.both().winPopup()}) {
    EXPECT_FALSE(way->isEnabled());
    EXPECT_FALSE(way->isLongFormat());
    EXPECT_EQ(way->notifyMode(), kAllModes);
  }
}

TEST_F(NotifySettings, SettingsFileAppliesOverRegistryOnlyWhenOnlyItsOwnerCanWrite) {
  Windows::RegistryKey key(platform::HKEY_CURRENT_USER);
  // Registry and file disagree on both the server and the enabled flag, so either one tells which
  // source won.
  ASSERT_TRUE(key.writeDword(u"Software\\Corvath\\KestrionNotifications", u"Email", 1));
  ASSERT_TRUE(key.writeString(u"Software\\Corvath\\KestrionNotifications", u"EmailSmtp", String("from.registry")));
  const auto file = home.storage() / "common.config";
  const std::string xml = R"(<config><notify><email server="from.file" enabled="0"/></notify></config>)";

  struct Case {
    mode_t mode;
    bool applied;
  };
  // Write permission for the group or for others is enough to refuse the file; read permission for
  // them, as in 0644, is not.
  for (Case c : {Case{0600, true}, Case{0644, true}, Case{0664, false}, Case{0666, false}}) {
    // The mode is shown in decimal: 0664 appears as 436.
    SCOPED_TRACE(c.mode);
    notifytest::writeFile(file, xml, c.mode);
    Ways w;
    EXPECT_EQ(w.way->loadSettings(), c.applied);
    // A refused file is skipped as a whole and the registry's values stay in force.
    EXPECT_EQ(w.email().settings().server, c.applied ? "from.file" : "from.registry");
    EXPECT_EQ(w.email().isEnabled(), !c.applied);
  }

  // A link is not followed, even to a file of good mode.
  std::filesystem::remove(file);
  // Mode 0600 rules out the permissions as the reason for the refusal, which leaves only the link.
  notifytest::writeFile(home.path() / "elsewhere.config", xml, 0600);
  std::filesystem::create_symlink(home.path() / "elsewhere.config", file);
  Ways linked;
  EXPECT_FALSE(linked.way->loadSettings());
  EXPECT_EQ(linked.email().settings().server, "from.registry");
}

TEST_F(NotifySettings, BrokenSettingsFileIsTracedWithLineAndColumn) {
  notifytest::writeFile(home.storage() / "common.config", "<config>\n  <notify><email server=\"x\"></notify>\n");
  notifytest::TraceCapture trace;
  Ways w;
  EXPECT_FALSE(w.way->loadSettings());
  std::string text = trace.text();
  EXPECT_NE(text.find("Failed to parse configuration file"), std::string::npos) << text;
  EXPECT_NE(text.find("common.config"), std::string::npos) << text;
  EXPECT_NE(text.find("line: 2"), std::string::npos) << text;
}

// A way that records what it is given.
struct FakeWay : NotifyBase {
  // The second argument is what deliver() will answer, so one class serves as both a working and a
  // failing way.
  explicit FakeWay(bool longFormat, bool result = true) : result(result) { setLongFormat(longFormat); }
  bool setSubject(const String& s) override { subject = s; return true; }
  bool setBody(int kind, const String& text) override {
    bodyKind = kind;
    body = text;
    return true;
  }
  const char* elementName() const override { return "fake"; }
  bool deliver() override {
    // Counted even when the answer is a failure, so the tests can tell a way that failed from one
    // that was skipped.
    ++delivered;
    return result;
  }
  bool loadSettings() override { return true; }
  bool saveSettings() override { return true; }
  bool result;
  int delivered = 0;
  int bodyKind = -1;
  String body, subject;
};

TEST(CombinedWay, ForwardsByFormatAndEnabledFlag) {
  notifytest::startFramework();
  // With no ways added, the operations report failure because nothing took them, while
  // isLongFormat() is true since no way asks for short texts.
  NotifyBothImpl both;
  EXPECT_FALSE(both.setSubject(String("s")));
  EXPECT_FALSE(both.setBody(0, String("b")));
  EXPECT_FALSE(both.deliver());
  EXPECT_TRUE(both.isLongFormat());
  EXPECT_EQ(both.notifyMode(), 0);

  auto longWay = std::make_shared<FakeWay>(true);
  // Short format, and each of its deliveries answers false.
  auto shortWay = std::make_shared<FakeWay>(false, false);
  both.addWay(longWay);
  both.addWay(shortWay);
  EXPECT_TRUE(both.acceptsBodyKind(0));
  EXPECT_TRUE(both.acceptsBodyKind(1));
  // Kinds 0 and 1 each have a way of matching format; neither way takes kind 3.
  EXPECT_FALSE(both.acceptsBodyKind(3));
  // One short way is enough to make the combined answer false, although the other is long.
  EXPECT_FALSE(both.isLongFormat());

  // The text goes only to the way whose format fits. The short way being passed over does not make
  // the call fail.
  EXPECT_TRUE(both.setBody(1, String("long text")));
  EXPECT_EQ(longWay->body, String("long text"));
  EXPECT_TRUE(shortWay->body.isEmpty());

  // A disabled way neither sends nor spoils the answer; a failing one does.
  shortWay->setEnabled(false);
  EXPECT_TRUE(both.deliver());
  EXPECT_EQ(shortWay->delivered, 0);
  shortWay->setEnabled(true);
  // The failure of one way does not keep the other from sending: the long way now counts 2
  // deliveries, and the short way 1 because it was disabled the first time.
  EXPECT_FALSE(both.deliver());
  EXPECT_EQ(longWay->delivered, 2);
  EXPECT_EQ(shortWay->delivered, 1);
}

TEST(CombinedWay, SubjectReachesTheEmailWayWhileWinPopupRefusesIt) {
  notifytest::startFramework();
  Ways w;
  // The combined result is false as soon as one way refuses, but the subject the email way took is
  // kept. A false answer here does not mean that nothing changed.
  EXPECT_FALSE(w.way->setSubject(String("Backup")));
  EXPECT_EQ(w.email().subject(), String("Backup"));
  w.email().setBody(BodyHtmlLong, String("x"));
  EXPECT_EQ(w.email().settings().bodySubtype, "html");
  // The subtype is set again by each body, so a plain text after an HTML one is not sent as HTML.
  w.email().setBody(BodyLong, String("x"));
  EXPECT_EQ(w.email().settings().bodySubtype, "plain");
}

} // namespace
