// The task log as the final e-mail's body: found by the run's identifier in
// the storage directory "Logs", rendered as plain text or an HTML table.
#include "NotifyTestSupport.h"

#include "agent/notify/TaskLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
// out is what the whole tree renders, and a log that the document reader
// refuses is passed over as before.
TEST_F(TaskLog, LogReadInPiecesRendersAsTheWholeTree) {
  const auto logs = home.storage() / "Logs";
  const std::string head = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<log uuid=\"") + kGuid + "\"";
  const std::string events =
      R"(<event id="1" level="2" time="1000" message="Caf&#233; &lt;b&gt;ok&lt;/b&gt; &#x1F5C4; ÄÖ"/>)"
      "\n  <!-- a comment -->\n"
      R"(<event id="2" level="4" time="0" message="a&#10;b"><field name="n" type="TLong">5</field>text</event>)"
      "<![CDATA[ignored]]><other/>";
  const std::string longMessage(200000, 'x');
  struct Case {
    const char* name;
    std::string xml;
    bool found;
  };
  const Case cases[] = {
      {"events, comments, texts and other elements", head + " other=\"x\">" + events + "</log>\n", true},
      {"a message longer than one read", head + "><event id=\"9\" message=\"" + longMessage + "\"/></log>", true},
      {"no event", head + "/>", false},
      {"no event, an end tag", head + "></log>", false},
      {"cut short", head + ">" + events, false},
      {"another end tag", head + ">" + events + "</gol>", false},
      {"the uuid twice", head + " uuid=\"x\">" + events + "</log>", false},
      {"content after the root", head + ">" + events + "</log><log/>", false},
      {"an event that does not end", head + "><event id=\"1\"></log>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs);
    notifytest::writeFile(logs / "run.xml", c.xml, 0644);
    const std::string text = findTaskLog(String(kGuid), false).toUtf8();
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
    auto doc = parse(c.xml);
    EXPECT_EQ(text, renderTaskLog(*doc->root, false).toUtf8());
    EXPECT_EQ(findTaskLog(String(kGuid), true).toUtf8(), renderTaskLog(*doc->root, true).toUtf8());
    // The text appended behind what the caller has.
    std::string out = "lead ";
    EXPECT_TRUE(appendTaskLog(String(kGuid), false, out));
    EXPECT_EQ(out, "lead " + text);
  }
  // The same log in binary form is read whole.
  std::filesystem::remove_all(logs);
  auto doc = parse(head + ">" + events + "</log>");
  Processor::StringOutputFile binary;
  doc->save(binary, Processor::kXmlBinary);
  notifytest::writeFile(logs / "run.bxml", binary.bytes(), 0644);
  EXPECT_EQ(findTaskLog(String(kGuid), false).toUtf8(), renderTaskLog(*doc->root, false).toUtf8());
  // A refused log leaves nothing behind in the caller's text.
  notifytest::writeFile(logs / "run.bxml", head + ">" + events, 0644);
  std::string out = "lead";
  EXPECT_FALSE(appendTaskLog(String(kGuid), false, out));
  EXPECT_EQ(out, "lead");
}

} // namespace
