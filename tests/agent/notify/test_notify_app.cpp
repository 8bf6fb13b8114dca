// The application's notifications (which way sends what, for which exit
// code and message), its texts, the command line and the worker's link.
#include "NotifyTestSupport.h"

#include "agent/notify/KnNotifyApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace Kestrion;
using Processor::String;

// A way that records its last body and its deliveries.
struct RecordingWay : NotifyBase {
  // The mode and format go through the base class setters, so the code under test sees them as it
  // would those of a real way.
  RecordingWay(const char* element, int mode, bool longFormat) : element(element) {
    setNotifyMode(mode);
    setLongFormat(longFormat);
  }
  bool setSubject(const String&) override { return true; }
  bool setBody(int kind, const String& text) override {
    bodyKind = kind;
    body = text;
    return true;
  }
  const char* elementName() const override { return element; }
  bool deliver() override {
    // A copy is kept for each delivery, so a later setBody does not change what was recorded.
    sent.push_back(body);
    return true;
  }
  bool loadSettings() override { return true; }
  bool saveSettings() override { return true; }
  const char* element;
  // -1 is neither of the kinds the tests expect (0 and 1), so it shows that setBody was never
  // called.
  int bodyKind = -1;
  String body;
  std::vector<String> sent;
};
// Recording comes from RecordingWay; the address and server members of NotifyEmail are stubs,
// since these tests look only at mode, format, body and deliveries.
struct FakeEmail : RecordingWay, NotifyEmail {
  using RecordingWay::RecordingWay;
  // Returning itself here is what lets a caller that holds only the base type reach the email
  // interface.
  NotifyEmail* asEmail() override { return this; }
  int setAddress(const String&) override { return 0; }
  String address() const override { return String(); }
  int setServer(const String&) override { return 0; }
  String server() const override { return String(); }
  void setServerPort(int) override {}
  int serverPort() const override { return 0; }
  int setUser(const String&) override { return 0; }
  String user() const override { return String(); }
  int setPassword(const String&) override { return 0; }
  String password() const override { return String(); }
  int setPopServer(const String&) override { return 0; }
  String popServer() const override { return String(); }
  void setPopServerPort(int) override {}
  int popServerPort() const override { return 0; }
  void setPopBeforeSmtp(bool) override {}
  bool popBeforeSmtp() const override { return false; }
  int setFrom(const String&) override { return 0; }
  String from() const override { return String(); }
  void setEncryptionType(int) override {}
  int encryptionType() const override { return 0; }
  String subject() const override { return String(); }
  void cancel() override {}
  int state() const override { return 0; }
};
struct FakePopup : RecordingWay, NotifyWinPopup {
  using RecordingWay::RecordingWay;
  NotifyWinPopup* asWinPopup() override { return this; }
  void setServer(const String&) override {}
  String server() const override { return String(); }
};

// An application wired to two recording ways. The shared pointers are kept beside it so that a
// test can read what each way was sent. By default the email way takes long texts and the popup
// short ones.
struct App {
  App(int emailMode, int popupMode, bool emailLong = true, bool popupLong = false) {
    auto both = std::make_shared<NotifyBothImpl>();
    email = std::make_shared<FakeEmail>("email", emailMode, emailLong);
    popup = std::make_shared<FakePopup>("winpopup", popupMode, popupLong);
    both->addWay(email);
    both->addWay(popup);
    app.setWay(both);
  }
  KnNotifyApp app;
  std::shared_ptr<FakeEmail> email;
  std::shared_ptr<FakePopup> popup;
};

// The same identifier stands in the log file that the completion test writes, which is how the
// full log is found there.
const char* kGuid = "11111111-2222-3333-4444-555555555555";

// GoogleTest builds a new fixture object for each test, so each has its own home, while the
// framework is started once for the suite.
class NotifyApp : public ::testing::Test {
protected:
  static void SetUpTestSuite() { notifytest::startFramework(); }
  notifytest::PrivateHome home;
};

// In the mode numbers, 0x01 asks for successes, 0x02 for failures, 0x04 for messages and 0x10 for
// the full log. Exit code 0 is a success, 1 and 20 are failures, and 3 sends nothing even with
// 0x17.
TEST_F(NotifyApp, CompletionDecisionTable) {
  notifytest::writeFile(home.storage() / "Logs" / "run.xml",
                        std::string("<log uuid=\"") + kGuid + "\"><event id=\"42\" level=\"2\" message=\"Copied\"/></log>");
  const String success = String(u"Backup Task completed successfully.\nDescription : nightly");
  const String failure = String(u"Backup Task execution failed.\nDescription: nightly");
  // In full-log mode the outcome is followed by a blank line and then the log, so this is the
  // start the email body must have.
  String withLog = success;
  withLog += String(u"\r\n\r\n");
  struct Case {
    int exitCode;
    int emailMode, popupMode;
    const char* guid;
    int emailSent, popupSent;
    String emailText, popupText;
  };
  // No log: the note on its own line, after a blank one as a log would be.
  String failNoLog = failure;
  failNoLog += String(u"\r\n\r\nCannot read the log file.");
  // An email that is expected but has no text given marks the full-log case, which is checked by
  // its start and one log line instead of by equality. For {0, 0x13, 0x01}, the email carries the
  // log while the popup, without 0x10, gets only the outcome.
  const Case cases[] = {
      {3, 0x17, 0x17, kGuid, 0, 0, String(), String()},
      {0, 0x13, 0x01, kGuid, 1, 1, String(), success},
      {0, 0x01, 0x02, kGuid, 1, 0, success, String()},
      {1, 0x01, 0x02, kGuid, 0, 1, String(), failure},
      {20, 0x12, 0x00, "", 1, 0, failNoLog, String()},
      {20, 0x02, 0x02, "", 1, 1, failure, failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exitCode) + " " + std::to_string(c.emailMode));
    App a(c.emailMode, c.popupMode);
    // The markup in the description must be gone from the texts: "night<b>ly</b>" is expected as
    // "nightly".
    a.app.setTaskTexts(String("Backup"), String("night<b>ly</b>"));
    a.app.notifyCompletion(c.exitCode, String(c.guid));
    // These counts must be ASSERTs, because sent[0] is read below and would be out of range if
    // nothing had been delivered.
    ASSERT_EQ(int(a.email->sent.size()), c.emailSent);
    ASSERT_EQ(int(a.popup->sent.size()), c.popupSent);
    if (c.emailSent && c.emailText.isEmpty()) {
      // The full log follows the outcome.
      std::string body = a.email->sent[0].toUtf8();
      EXPECT_EQ(body.rfind(withLog.toUtf8(), 0), 0u) << body;
      // The event's id and its level 2 rendered as a word show that the log was formatted, not
      // pasted in as XML.
      EXPECT_NE(body.find("42    Information"), std::string::npos) << body;
    } else if (c.emailSent) {
      EXPECT_EQ(a.email->sent[0], c.emailText);
    }
    if (c.popupSent) {
      EXPECT_EQ(a.popup->sent[0], c.popupText);
    }
  }
}

TEST_F(NotifyApp, BodyKindFollowsTheWaysFormat) {
  // The two applications differ only in the email way's format, so the body kind can only follow
  // from that: 1 for long, 0 for short. The popup is short in both.
  App longAndShort(0x01, 0x01, true, false);
  longAndShort.app.notifyCompletion(0, String(kGuid));
  EXPECT_EQ(longAndShort.email->bodyKind, 1);
  App bothShort(0x01, 0x01, false, false);
  bothShort.app.notifyCompletion(0, String(kGuid));
  EXPECT_EQ(bothShort.email->bodyKind, 0);
  // No task texts were set here, so the general "Operation" wording is used and the description is
  // left blank.
  EXPECT_EQ(bothShort.email->sent[0], String(u"Operation completed successfully.\nDescription : "));
}

TEST_F(NotifyApp, MessagesGoOnlyThroughWaysWithMessageMode) {
  // The email has the message bit 0x04. The popup has both outcome bits, 0x03, but not that one,
  // so it must stay silent.
  App a(0x04, 0x03);
  a.app.setTaskTexts(String("Backup"), String("d"));
  ServiceMessage m;
  m.messageText = String("Insert disk 2");
  m.details = String("Drive <b>E:</b><br>now");
  a.app.notifyMessage(m);
  // The same message again is delivered again; repeats are not folded into one.
  a.app.notifyMessage(m);
  ASSERT_EQ(a.email->sent.size(), 2u);
  EXPECT_TRUE(a.popup->sent.empty());
  // The details pass through the markup stripping: the bold tags vanish and the break becomes a
  // line feed, giving "Drive E:" and "now" on two lines.
  EXPECT_EQ(a.email->sent[0], String(u"Backup Task is waiting for user interaction.\nDescription: d\n"
                                     u"Information: Insert disk 2\nDetails: Drive E:\nnow\n"));

  // A lost connection while the engine runs on is notified, after a grace
  // period in which the engine's end would have made it no loss.
  ServiceMessage lost;
  lost.connectionLost = true;
  lost.messageText = String("Connection to the service is refused.");
  a.app.notifyMessage(lost);
  // The count is read right after the call, so notifyMessage must sit out the grace period and
  // deliver before it returns.
  EXPECT_EQ(a.email->sent.size(), 3u);
  // The socket closes just before the engine is seen to end: no notice.
  std::thread worker([&] { a.app.notifyMessage(lost); });
  // The pause gives the worker time to enter the grace period before the engine's end is reported.
  // Should the worker start late, the notice is still dropped, as the call after the join shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  a.app.engineEnded();
  // The join must come before sent is read, since it is a plain vector without a lock.
  worker.join();
  // Once the engine has ended, a lost connection is no news, however late it is reported.
  a.app.notifyMessage(lost);
  EXPECT_EQ(a.email->sent.size(), 3u);
}

// The routine as it was before it wrote into one buffer: what it made is
// what must be rendered.
String formerStripDescriptionMarkup(const String& text, bool keepLineBreaks) {
  // With keepLineBreaks false, line feeds and break tags both become one blank, which puts the
  // text on a single line.
  const String lineBreak = keepLineBreaks ? String(u"\n") : String(u" ");
  String out, tag;
  bool inTag = false;
  for (int32_t i = 0; i < text.length(); ++i) {
    char16_t c = text.charAt(i);
    // This test comes before the tag state, so a line feed inside a tag is written out and does
    // not end the tag. "a<b\nr>c" writes the feed, then reads the name as "br" and writes a second
    // one.
    if (c == u'\n') {
      out += lineBreak;
    } else if (c == u'<') {
      // A second "<" writes one "<" and leaves the tag, dropping what was gathered. In "<<br>" the
      // rest is then plain text, so the result is "<br>".
      if (inTag) {
        out += String(u"<");
        inTag = false;
      } else {
        inTag = true;
        tag.remove();
      }
    } else if (c == u'>') {
      if (inTag) {
        inTag = false;
        String lower(tag);
        lower.toLower();
        // Only these two names, in any case, make a line break. "br/" and "brr" match neither and
        // vanish like other tags.
        if (lower == u"br" || lower == u"endl/") out += lineBreak;
      } else {
        out += String(u">");
      }
    } else if (inTag) {
      // Text gathered here is never written out, so a tag still open at the end of the input is
      // lost: "open <tag" gives "open ".
      tag.append(c);
    } else {
      out.append(c);
    }
  }
  return out;
}

TEST(NotifyTexts, StripDescriptionMarkup) {
  struct Case {
    const char16_t* in;
    bool keep;
    const char16_t* out;
  };
  const Case cases[] = {
      {u"line one<br>line two<b>x</b>", true, u"line one\nline twox"},
      {u"a<BR>b<endl/>c", false, u"a b c"},
      {u"a<Br>b<ENDL/>c<br/>d<brr>e", true, u"a\nb\ncde"},
      // a line feed inside a tag is kept and is not part of its name
      {u"a<b\nr>c", true, u"a\n\nc"},
      {u"a<<b", true, u"a<b"},
      {u"<<br>", true, u"<br>"},
      {u"x > y\nz", false, u"x > y z"},
      {u"open <tag", true, u"open "},
      {u"&lt;b&gt; &#27;", true, u"&lt;b&gt; &#27;"},
      {u"\tx\t", true, u"\tx\t"},
      {u"", true, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripDescriptionMarkup(String(c.in), c.keep), String(c.out)) << String(c.in).toUtf8();
    EXPECT_EQ(formerStripDescriptionMarkup(String(c.in), c.keep), String(c.out)) << String(c.in).toUtf8();
  }
}

// Texts made of the units that matter, in every mix, render as before.
TEST(NotifyTexts, StripDescriptionMarkupMatchesTheFormerRoutine) {
  // The letters of both break tags in either case, the characters that change the state, and two
  // letters outside ASCII with special lower-case forms; U+212A, for one, lowers to a plain k.
  const char16_t alphabet[] = u"<>\nbBrRendlENDL/ x\u0130\u212A";
  // The array's closing NUL is left out, so it is never drawn.
  const uint32_t kinds = uint32_t(sizeof alphabet / sizeof alphabet[0]) - 1;
  uint32_t seed = 4321;
  // A linear congruential generator from a fixed seed, so each run tests the same texts. Unsigned
  // arithmetic wraps by definition, and the upper 16 bits are used because the low bits of such a
  // generator repeat quickly.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 20000; ++round) {
    String text;
    // Lengths run from 0 to 29, so the empty text is covered too.
    const uint32_t length = next() % 30;
    for (uint32_t k = 0; k < length; ++k) text.append(alphabet[next() % kinds]);
    for (bool keep : {true, false})
      ASSERT_EQ(stripDescriptionMarkup(text, keep), formerStripDescriptionMarkup(text, keep)) << text.toUtf8();
  }
}

// What a scripted link saw; it outlives the link, which the application owns.
struct LinkStats {
  // Atomic, because the link updates these on the worker's thread while the test reads them on its
  // own.
  std::atomic<int> attempts{0};
  std::atomic<bool> ran{false}, made{false};
};

// A link whose server answers after a number of attempts.
struct FakeLink : EngineLink {
  FakeLink(int answerAfter, LinkStats& stats) : answerAfter(answerAfter), stats(stats) { stats.made = true; }
  // The count goes up before the comparison, so with answerAfter 3 the calls return false, false
  // and true.
  bool connect() override { return ++stats.attempts >= answerAfter; }
  // Returns at once so that the retries take no time.
  void waitForServer(int) override {}
  void run(const std::function<void(const ServiceMessage&)>& deliver) override {
    stats.ran = true;
    ServiceMessage m;
    m.messageText = String("from engine");
    // Hands over one message and then stays in the loop until stop() sets the flag, as a live
    // connection would.
    deliver(m);
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void stop() override { stopped = true; }
  int answerAfter;
  LinkStats& stats;
  // Set by stop() while run() polls it, which can happen on two threads, hence atomic.
  std::atomic<bool> stopped{false};
};

TEST_F(NotifyApp, WorkerConnectsWhenTheServerAnswersAndStopEndsIt) {
  LinkStats first;
  // The factory holds a reference to a local, so it has to be replaced before this test returns.
  setEngineLinkFactory([&](const std::string&) { return std::make_unique<FakeLink>(3, first); });
  {
    App a(0x04, 0x00);
    a.app.startWorker();
    // Polls for at most 400 times 10 ms, about four seconds, so a worker that never connects fails
    // the test instead of hanging it.
    for (int i = 0; i < 400 && !a.app.registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(a.app.registered());
    for (int i = 0; i < 400 && a.email->sent.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The link's run() returns only after a stop, so the worker cannot finish by itself.
    a.app.stop();
    EXPECT_EQ(first.attempts, 3);
    EXPECT_TRUE(first.ran);
    EXPECT_EQ(a.email->sent.size(), 1u);
  }
  // Stopped while still connecting: no registration, and the join returns.
  LinkStats second;
  // A number of attempts that is never reached in practice keeps the worker in its connecting
  // phase.
  setEngineLinkFactory([&](const std::string&) { return std::make_unique<FakeLink>(1 << 30, second); });
  {
    App a(0x04, 0x00);
    a.app.startWorker();
    while (second.attempts < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.app.stop();
    EXPECT_FALSE(a.app.registered());
    // run() must not be entered when the stop comes before a connection.
    EXPECT_FALSE(second.ran);
  }
  // The factory is global and still refers to second, which dies with this function.
  setEngineLinkFactory(nullptr);
}

TEST_F(NotifyApp, TaskScriptSetsTextsAndItsFirstNotifyElementWins) {
  // The escaped markup is plain text to the XML parser, which turns it into "All <b>files</b>".
  // The description is expected with its tags, as stripping happens only when a notification text
  // is made.
  const char* script = R"(<task><version>1.0</version><uuid>TASK-1</uuid>)"
                       R"(<display>Nightly</display><description>All &lt;b&gt;files&lt;/b&gt;</description>)"
                       R"(<settings><notify><winpopup server="first"/></notify></settings>)"
                       R"(<more><notify><winpopup server="second"/></notify></more>)"
                       R"(</task>)";
  notifytest::writeFile(home.storage() / "Scripts" / "task.xml", script);
  // Another user's script may not choose where the notification goes.
  const std::string planted = std::string(script).replace(std::string(script).find("TASK-1"), 6, "TASK-2");
  notifytest::writeFile(home.storage() / "Scripts" / "planted.xml", planted, 0666);
  struct Case {
    const char* value;
    const char* server;
    const char* display;
    const char* description;
  };
  const Case cases[] = {{"TASK-1", "first", "Nightly", "All <b>files</b>"},
                        // Identifiers match exactly.
                        {"task-1", "", "", ""},
                        {"TASK-2", "", "", ""},
                        // Else a script file's name, relative to the current folder.
                        {"task.xml", "first", "Nightly", "All <b>files</b>"},
                        {"../Scripts/task.xml", "", "", ""}};
  const auto before = std::filesystem::current_path();
  // Needed for the bare name "task.xml" to be found. A path with folders in it is refused even
  // though it leads to the same file.
  std::filesystem::current_path(home.storage() / "Scripts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    KnNotifyApp app;
    std::string arg = std::string("/script:") + c.value;
    // A display switch on the command line is no task text.
    const char* argv[] = {"KestrionNotify", arg.c_str(), "/display:from command line"};
    // The const_cast only fits the argv to the usual main() signature.
    app.init(3, const_cast<char**>(argv));
    auto* popup = dynamic_cast<NotifyWinpopupImpl*>(app.way()->asBoth()->winPopup());
    EXPECT_EQ(popup->server(), String(c.server));
    EXPECT_EQ(app.displayName().toUtf8(), c.display);
    EXPECT_EQ(app.description().toUtf8(), c.description);
  }
  // The current folder belongs to the whole process. The loop uses only EXPECT, which goes on
  // after a failure; an ASSERT there would return before this line and leave later tests in the
  // wrong folder.
  std::filesystem::current_path(before);
}

} // namespace
