// The task log as the final e-mail's body: found by the run's identifier in
// the storage directory "Logs", rendered as plain text or an HTML table.
#include "NotifyTestSupport.h"

#include "agent/core/Messenger.h"
#include "agent/notify/TaskLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using namespace Kestrion;
using Processor::String;

const char* kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

std::unique_ptr<Processor::XmlDocument> parse(const std::string& xml) {
  Processor::MemoryFile stream(xml);
  auto doc = std::make_unique<Processor::XmlDocument>();
  int32_t line = 0, column = 0;
  EXPECT_TRUE(doc->load(stream, line, column)) << xml;
  return doc;
}

std::string when(uint32_t seconds) {
  String s;
  EXPECT_TRUE(formatShortDateTime(double(seconds) * 1000.0, s));
  return s.toUtf8();
}

class TaskLog : public ::testing::Test {
protected:
  static void SetUpTestSuite() { notifytest::startFramework(); }
  notifytest::PrivateHome home;
};

TEST_F(TaskLog, PlainTextRowsWithLevelsAndFields) {
  auto doc = parse(std::string("<log uuid=\"") + kGuid + R"(">)"
                   R"(<event id="7" level="2" time="1000" message="Copied &lt;b&gt;3&lt;/b&gt; files"/>)"
                   R"(<event id="8" level="1" time="0" message="two&#10;lines">)"
                   R"(<FIELD name="quoted" type="TString">"abc"</FIELD>)"
                   R"(<field name="blanks" type="TString">  abc  </field>)"
                   R"(<field name="trimmed" type="TString">  "abc"  </field>)"
                   R"(<field name="pair" type="TString">""</field>)"
                   R"(<field name="count" type="TLong">42</field>)"
                   R"(<field name="none">ignored</field>)"
                   R"(<other name="x" type="TLong">1</other>)"
                   R"(</event>)"
                   R"(<event level="4"/>)"
                   R"(<event level="5" message="bad field"><field name="odd" type="TNoSuchType">v</field></event>)"
                   R"(</log>)");
  // The reader folds white space; the texts as another writer may give them.
  Processor::XmlNode* event = doc->root->children[1];
  event->children[1]->texts[0] = String(u"  abc  ");
  event->children[2]->texts[0] = String(u" \t \"abc\"  ");
  std::string text = renderTaskLog(*doc->root, false).toUtf8();
  std::string expected = "7    Information    " + when(1000) + "    Copied 3 files\r\n" +
                         "8        " + when(0) + "    two\nlines" +
                         "\nquoted=\"abc\"\nblanks=\"  abc  \"\ntrimmed=\"abc\"\npair=\"\"\"\"\ncount=\"42\"\nnone=\"\"\r\n" +
                         "    Error    " + when(0) + "    \r\n" +
                         "    Error    " + when(0) + "    bad field\nodd=\"v\"\r\n";
  EXPECT_EQ(text, expected);
}

// Events of the same second share one formatted time; a change of second,
// back and forth, is formatted anew each time.
TEST_F(TaskLog, EachRowHasItsOwnEventsTime) {
  const uint32_t times[] = {1000, 1000, 90061, 1000, 0, 4000000000u};
  std::string xml = "<log>", expected;
  for (uint32_t t : times) {
    xml += "<event id=\"1\" level=\"2\" time=\"" + std::to_string(t) + "\" message=\"m\"/>";
    expected += "1    Information    " + when(t) + "    m\r\n";
  }
  auto doc = parse(xml + "</log>");
  EXPECT_EQ(renderTaskLog(*doc->root, false).toUtf8(), expected);
  EXPECT_NE(when(1000), when(90061));
}

// A message is stripped of its markup piece by piece as it is read: what
// comes out, in any pieces, is what the messenger's stripping gives.
TEST_F(TaskLog, MessageMarkupIsStrippedAsTheMessengerStripsIt) {
  const std::u16string cases[] = {
      u"plain text",
      u"a\tb",
      u"\t\t\t\t\t\t\t\t\t\tx",
      u"12345678\tx",
      u"line\n\tnext\n\t\tthird",
      u"<b>bold</b> and <i>it</i>",
      u"a<endl/>b<ENDL/>c",
      u"<<b>x",
      u"a>b<c",
      u"<unclosed tail",
      u"x<a\tb\nc>y",
      u"tab\t<endl/>\t\t",
      u"\U0001F5C4\t<b>\n</b>\U0001F5C4>",
      std::u16string(u"lone \xD800 high, lone \xDC00 low, <\xD800>"),
  };
  for (const std::u16string& c : cases) {
    for (bool html : {false, true}) {
      SCOPED_TRACE(String(c.data(), int32_t(c.size())).toUtf8() + (html ? " html" : ""));
      String stripped(c.data(), int32_t(c.size()));
      Processor::stripMessageMarkup(stripped);
      if (html) stripped.findAndReplace(String(u"\n"), String(u"<br>"));
      const std::string expected = stripped.toUtf8();
      MessageText whole(html);
      whole.begin();
      whole.feed(c.data(), c.size());
      EXPECT_EQ(whole.end(), expected);
      MessageText pieces(html);
      pieces.begin();
      for (char16_t unit : c) pieces.feed(&unit, 1);
      EXPECT_EQ(pieces.end(), expected);
    }
  }
}

TEST_F(TaskLog, HtmlTableHasHeadersAndLineBreaks) {
  auto doc = parse(R"(<log><event id="1" level="3" time="0" message="a&#10;b"><field name="n" type="TLong">5</field></event></log>)");
  std::string html = renderTaskLog(*doc->root, true).toUtf8();
  EXPECT_EQ(html, "<table border=0 cellpadding=1 cellspacing=0 width=100%><tr><td><b>#</b></td><td><b>Type</b></td><td><b>"
                  "Time</b></td><td><b>Message</b></td></tr><tr><td>1</td><td>Warning</td><td>" +
                      when(0) + "</td><td>a<br>b<br>n=\"5\"</td></tr></table>");
}

TEST_F(TaskLog, FindsTheRunsLogByExactIdentifier) {
  const auto logs = home.storage() / "Logs";
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  notifytest::writeFile(logs / "a.xml", "<log uuid=\"" + lower + "\"><event id=\"lower\"/></log>", 0644);
  notifytest::writeFile(logs / "b.txt", "not xml at all", 0644);
  notifytest::writeFile(logs / "c.xml", std::string("<log uuid=\"") + kGuid + "\"><event id=\"match\"/></log>", 0644);
  std::filesystem::create_directories(logs / "d.dir");
  // A FIFO in a log's place is passed over, without waiting for a writer.
  ASSERT_EQ(::mkfifo((logs / "b.fifo").c_str(), 0600), 0);
  // A log that others could have written is not mailed.
  notifytest::writeFile(logs / "0.xml", std::string("<log uuid=\"") + kGuid + "\"><event id=\"planted\"/></log>", 0666);

  std::string text = findTaskLog(String(kGuid), false).toUtf8();
  EXPECT_EQ(text.substr(0, 9), "match    ");
  EXPECT_TRUE(findTaskLog(String("0F8FAD5B-D9CB-469F-A165-000000000000"), false).isEmpty());
  // An empty identifier matches no log, not even one without "uuid".
  notifytest::writeFile(logs / "e.xml", "<log><event id=\"anon\"/></log>", 0644);
  EXPECT_TRUE(findTaskLog(String(), false).isEmpty());
}

// The log is read in pieces and each event rendered as it ends: what comes
// out is what the whole tree renders. A log damaged after its events is
// mailed up to the damage with a note that says where it ends; one without
// a usable event is passed over as before.
TEST_F(TaskLog, LogReadInPiecesRendersAsTheWholeTree) {
  const auto logs = home.storage() / "Logs";
  const std::string head = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<log uuid=\"") + kGuid + "\"";
  const std::string events =
      R"(<event id="1" level="2" time="1000" message="Caf&#233; &lt;b&gt;ok&lt;/b&gt; &#x1F5C4; ÄÖ"/>)"
      "\n  <!-- a comment -->\n"
      R"(<event id="2" level="4" time="0" message="a&#10;b"><field name="n" type="TLong">5</field>text</event>)"
      "<![CDATA[ignored]]><other/>";
  const std::string whole = head + ">" + events + "</log>";
  const std::string longMessage(200000, 'x');
  struct Case {
    const char* name;
    std::string xml;
    bool found;
    std::string endsEarly;  // the damage after the events, when there is one
  };
  const Case cases[] = {
      {"events, comments, texts and other elements", head + " other=\"x\">" + events + "</log>\n", true, ""},
      {"a message longer than one read", head + "><event id=\"9\" message=\"" + longMessage + "\"/></log>", true, ""},
      {"no event", head + "/>", false, ""},
      {"no event, an end tag", head + "></log>", false, ""},
      {"cut short", head + ">" + events, true, "the data stops before the log's closing tag at line 4"},
      {"another end tag", head + ">" + events + "</gol>", true, "it is not XML at line 4, column 134"},
      {"the uuid twice", head + " uuid=\"x\">" + events + "</log>", false, ""},
      {"content after the root", whole + "<log/>", true, "it is not XML at line 4, column 135"},
      {"an event that does not end", head + "><event id=\"1\"></log>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs);
    notifytest::writeFile(logs / "run.xml", c.xml, 0644);
    ::testing::internal::CaptureStderr();
    const std::string text = findTaskLog(String(kGuid), false).toUtf8();
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (!c.found) {
      EXPECT_EQ(text, "");
      // As the whole document: refused, or without a row.
      Processor::MemoryFile stream(c.xml);
      Processor::XmlDocument whole;
      int32_t line = 0, column = 0;
      if (whole.load(stream, line, column)) {
        EXPECT_EQ(renderTaskLog(*whole.root, false).toUtf8(), "");
      }
      continue;
    }
    auto doc = parse(c.endsEarly.empty() ? c.xml : whole);
    const std::string path = std::filesystem::canonical(logs / "run.xml").string();
    const std::string note =
        c.endsEarly.empty() ? "" : "The log file " + path + " ends early: " + c.endsEarly + ".";
    EXPECT_EQ(text, renderTaskLog(*doc->root, false).toUtf8() + (note.empty() ? "" : note + "\r\n"));
    EXPECT_EQ(said, c.endsEarly.empty() ? ""
                                        : "KestrionNotify: the log file " + path + " ends early: " + c.endsEarly +
                                              "; the 3 events before it are mailed\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(findTaskLog(String(kGuid), true).toUtf8(),
              renderTaskLog(*doc->root, true).toUtf8() + (note.empty() ? "" : "<br>" + note));
    // The text appended behind what the caller has.
    std::string out = "lead ";
    EXPECT_TRUE(appendTaskLog(String(kGuid), false, out));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "lead " + text);
  }
  // The same log in binary form is streamed in the same way.
  std::filesystem::remove_all(logs);
  auto doc = parse(whole);
  Processor::StringOutputFile binary;
  doc->save(binary, Processor::kXmlBinary);
  notifytest::writeFile(logs / "run.bxml", binary.bytes(), 0644);
  EXPECT_EQ(findTaskLog(String(kGuid), false).toUtf8(), renderTaskLog(*doc->root, false).toUtf8());
  EXPECT_EQ(findTaskLog(String(kGuid), true).toUtf8(), renderTaskLog(*doc->root, true).toUtf8());
  // A log without a usable event leaves nothing behind in the caller's
  // text, and standard error says why.
  notifytest::writeFile(logs / "run.bxml", head + "><event id=\"1", 0644);
  std::string out = "lead";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(appendTaskLog(String(kGuid), false, out));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "KestrionNotify: the log file " + std::filesystem::canonical(logs / "run.bxml").string() +
                " cannot be read: the data stops inside an event at line 2\n");
  EXPECT_EQ(out, "lead");
}

// A file named for the run that is not used says why on standard error:
// the mail's text is the same for each of these.
TEST_F(TaskLog, UnusedLogsNameTheirReason) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  const std::string named = std::string(kGuid) + ".xml";
  const std::string log = std::string("<log uuid=\"") + kGuid + "\"><event id=\"1\"/></log>";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;
    bool needsRoot;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(logs / named); }, "is not used: it is not a regular file", false},
      {"a link",
       [&] {
         notifytest::writeFile(home.path() / "elsewhere.xml", log, 0644);
         fs::create_directories(logs);
         fs::create_symlink(home.path() / "elsewhere.xml", logs / named);
       },
       "is not used: it is a link", false},
      {"group-writable",
       [&] {
         notifytest::writeFile(logs / named, log, 0644);
         fs::permissions(logs / named, fs::perms::group_write, fs::perm_options::add);
       },
       "is not used: it is writable by others than its owner", false},
      {"another user's",
       [&] {
         notifytest::writeFile(logs / named, log, 0644);
         ASSERT_EQ(::chown((logs / named).c_str(), 4321, 4321), 0) << std::strerror(errno);
       },
       "is not used: it is owned by user 4321, neither this user (0) nor root", true},
      {"another run's, in binary form",
       [&] {
         auto doc = parse("<log uuid=\"0F8FAD5B-D9CB-469F-A165-000000000000\"><event id=\"1\"/></log>");
         Processor::StringOutputFile binary;
         doc->save(binary, Processor::kXmlBinary);
         notifytest::writeFile(logs / named, binary.bytes(), 0644);
       },
       "is not used: it is the log of another run (0F8FAD5B-D9CB-469F-A165-000000000000)", false},
      {"cut inside its root, in binary form",
       [&] {
         auto doc = parse(log);
         Processor::StringOutputFile binary;
         doc->save(binary, Processor::kXmlBinary);
         notifytest::writeFile(logs / named, binary.bytes().substr(0, 20), 0644);
       },
       "is not used: its binary data stops before the log's identifier", false},
      {"without an identifier",
       [&] { notifytest::writeFile(logs / named, "<log><event id=\"1\"/></log>", 0644); },
       "is not used: it names no run", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("case \"%s\" not run: it needs root to give a file to another user\n", c.name);
      continue;
    }
    fs::remove_all(logs);
    c.make();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(findTaskLog(String(kGuid), false).isEmpty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "KestrionNotify: the log file " + (fs::canonical(logs) / named).string() + " " + c.said + "\n");
  }
}

} // namespace
