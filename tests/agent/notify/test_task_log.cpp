// The task log as the final e-mail's body: found by the run's identifier in
// the storage directory "Logs", rendered as plain text or an HTML table.
#include "BinaryXmlWriter.h"
#include "NotifyTestSupport.h"

#include "agent/core/Messenger.h"
#include "agent/notify/TaskLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

namespace {

using namespace Kestrion;
using Processor::String;

// Written in upper case, both as the "uuid" attribute and as the name of the files that are
// expected to be found or to be refused with a reason. FindsTheRunsLogByExactIdentifier counts on
// the case: the same digits in lower case have to be passed over.
const char* kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// A load that fails is recorded against the running test together with the XML, and the call still
// returns the document, because EXPECT_TRUE does not leave the function. The tests use the tree as
// the reference that findTaskLog's streamed output is compared with.
std::unique_ptr<Processor::XmlDocument> parse(const std::string& xml) {
  Processor::MemoryFile stream(xml);
  auto doc = std::make_unique<Processor::XmlDocument>();
  int32_t line = 0, column = 0;
  EXPECT_TRUE(doc->load(stream, line, column)) << xml;
  return doc;
}

// The formatter takes milliseconds, so 1000 seconds go in as 1000000.0. Expected times come from
// the formatter itself and not from fixed texts, so the tests follow whatever short date form it
// gives.
std::string when(uint32_t seconds) {
  String s;
  EXPECT_TRUE(formatShortDateTime(double(seconds) * 1000.0, s));
  return s.toUtf8();
}

// A row of an event without level or time, up to its message.
std::string row(const std::string& id, const std::string& message = "") {
  // A full row is id, level, time and message with four blanks between them. With the level empty,
  // its two separators meet, hence the eight blanks after the id. The row is closed by "\r\n" only
  // when a message is given: a test that adds its own message and field lines calls row("2") and
  // writes the line end itself.
  return id + "        " + when(0) + "    " + message + (message.empty() ? "" : "\r\n");
}

class TaskLog : public ::testing::Test {
protected:
  // googletest calls this once, before the first test of the suite, so the tests share one started
  // framework.
  static void SetUpTestSuite() { notifytest::startFramework(); }
  // The fixture object is built anew for each test, and this member with it, so a log that one
  // test writes under storage() is not left in the way of the next.
  notifytest::PrivateHome home;
};

TEST_F(TaskLog, PlainTextRowsWithLevelsAndFields) {
  // The levels cover the cases of the second column: 2 gives "Information", 1 gives nothing, 4 and
  // 5 both give "Error". The event with only a level shows an empty id, the time of second 0 and
  // an empty message. `FIELD` in capitals counts as a field, while `other` is skipped although it
  // has a name and a type.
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
  // texts[0] is the text before a node's first child. children[1] of this event is the field
  // "blanks" and children[2] is "trimmed".
  event->children[1]->texts[0] = String(u"  abc  ");
  // Blanks and a tab lie outside the quotes here, so the value has to be trimmed before its quotes
  // can be recognised and dropped. The unquoted text above keeps its blanks, as "  abc  " in the
  // expected row shows.
  event->children[2]->texts[0] = String(u" \t \"abc\"  ");
  std::string text = renderTaskLog(*doc->root, false).toUtf8();
  // Inside a row the fields are parted by "\n", and only the end of the row is "\r\n". A quoted
  // value loses its own quotes before the row adds a pair, so "abc" comes out as quoted="abc". The
  // text of two quotes alone is kept as it is and wrapped again, which makes four. A field without
  // a type shows an empty value, one with an unknown type its text.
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
  // 1000 twice in a row is the shared case; 1000, 90061, 1000 is the change forth and back.
  // 4000000000 is above 2147483647, the largest signed 32-bit number, and would turn negative if
  // the time were read as one.
  const uint32_t times[] = {1000, 1000, 90061, 1000, 0, 4000000000u};
  std::string xml = "<log>", expected;
  for (uint32_t t : times) {
    xml += "<event id=\"1\" level=\"2\" time=\"" + std::to_string(t) + "\" message=\"m\"/>";
    expected += "1    Information    " + when(t) + "    m\r\n";
  }
  auto doc = parse(xml + "</log>");
  EXPECT_EQ(renderTaskLog(*doc->root, false).toUtf8(), expected);
  // Guards the test itself: if the formatter gave both seconds the same text, a time wrongly kept
  // from the row before would go unnoticed above.
  EXPECT_NE(when(1000), when(90061));
}

// A message is stripped of its markup piece by piece as it is read: what
// comes out, in any pieces, is what the messenger's stripping gives.
TEST_F(TaskLog, MessageMarkupIsStrippedAsTheMessengerStripsIt) {
  // The list mixes what needs memory from one unit to the next: tabs after text of different
  // lengths, tags that hold tabs and line ends, a tag that is not closed, and characters outside
  // the 16-bit range, which are two units each. Lone halves of such pairs, inside and outside a
  // tag, are there as well.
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
      // MessageText writes line breaks as tags by itself in HTML mode, the messenger's function
      // does not, so the reference is completed here. It has to follow the stripping, because a
      // "<br>" put in earlier would be markup to strip.
      if (html) stripped.findAndReplace(String(u"\n"), String(u"<br>"));
      const std::string expected = stripped.toUtf8();
      // The order of calls is begin, then feed as often as needed, then end, which gives the
      // finished UTF-8 text.
      MessageText whole(html);
      whole.begin();
      whole.feed(c.data(), c.size());
      EXPECT_EQ(whole.end(), expected);
      MessageText pieces(html);
      pieces.begin();
      // One code unit at a time is the hardest split: each surrogate pair and each tag longer than
      // a unit is cut between two calls, so whatever MessageText must remember has to outlive a
      // feed.
      for (char16_t unit : c) pieces.feed(&unit, 1);
      EXPECT_EQ(pieces.end(), expected);
    }
  }
}

TEST_F(TaskLog, HtmlTableHasHeadersAndLineBreaks) {
  // The line break is written as the reference &#10; because XML turns a literal line end in an
  // attribute value into a blank.
  auto doc = parse(R"(<log><event id="1" level="3" time="0" message="a&#10;b"><field name="n" type="TLong">5</field></event></log>)");
  std::string html = renderTaskLog(*doc->root, true).toUtf8();
  // Fields stand in the same cell as the message, and "<br>" parts them where plain text has "\n".
  // The rows follow each other without "\r\n".
  EXPECT_EQ(html, "<table border=0 cellpadding=1 cellspacing=0 width=100%><tr><td><b>#</b></td><td><b>Type</b></td><td><b>"
                  "Time</b></td><td><b>Message</b></td></tr><tr><td>1</td><td>Warning</td><td>" +
                      when(0) + "</td><td>a<br>b<br>n=\"5\"</td></tr></table>");
}

TEST_F(TaskLog, FindsTheRunsLogByExactIdentifier) {
  const auto logs = home.storage() / "Logs";
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Differs from the wanted identifier only in the case of its letters. Its event has an id of its
  // own, so a wrong choice would show in the text.
  notifytest::writeFile(logs / "a.xml", "<log uuid=\"" + lower + "\"><event id=\"lower\"/></log>", 0644);
  notifytest::writeFile(logs / "b.txt", "not xml at all", 0644);
  // The one file here that may be mailed. In order of names it comes after the lower-case log, the
  // FIFO, the text file and the log with mode 0666, so a search in that order has to get past each
  // of them.
  notifytest::writeFile(logs / "c.xml", std::string("<log uuid=\"") + kGuid + "\"><event id=\"match\"/></log>", 0644);
  std::filesystem::create_directories(logs / "d.dir");
  // A FIFO in a log's place is passed over, without waiting for a writer.
  ASSERT_EQ(::mkfifo((logs / "b.fifo").c_str(), 0600), 0);
  // A log that others could have written is not mailed.
  notifytest::writeFile(logs / "0.xml", std::string("<log uuid=\"") + kGuid + "\"><event id=\"planted\"/></log>", 0666);

  std::string text = findTaskLog(String(kGuid), false).toUtf8();
  // Nine characters are the id "match" and the four blanks that follow it.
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
  // Longer than one read, so the value of a single attribute has to be put together from several
  // pieces.
  const std::string longMessage(200000, 'x');
  struct Case {
    const char* name;
    std::string xml;
    bool found;
    std::string endsEarly;  // the damage after the events, when there is one
  };
  // The positions follow from the fourth line, where the text up to and including `<other/>` takes
  // 128 columns. "</gol>" fills columns 129 to 134 and is refused at its ">". After a proper
  // "</log>" in the same columns, the "<" of the second root is at 135. In the last case the end
  // tag comes while the event is still open, so no event has ended and nothing can be mailed.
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
    // Leaves run.xml as the only log in the folder, so the text found belongs to this case.
    std::filesystem::remove_all(logs);
    notifytest::writeFile(logs / "run.xml", c.xml, 0644);
    ::testing::internal::CaptureStderr();
    const std::string text = findTaskLog(String(kGuid), false).toUtf8();
    // googletest allows one capture of standard error at a time, so each one has to be fetched
    // before the next starts.
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (!c.found) {
      EXPECT_EQ(text, "");
      // As the whole document: refused, or without a row.
      Processor::MemoryFile stream(c.xml);
      // Hides the string `whole` of the outer scope inside this block.
      Processor::XmlDocument whole;
      int32_t line = 0, column = 0;
      if (whole.load(stream, line, column)) {
        EXPECT_EQ(renderTaskLog(*whole.root, false).toUtf8(), "");
      }
      continue;
    }
    // A damaged file cannot be loaded as a tree. Its events are the same as those of `whole`, so
    // that undamaged text supplies the rows to expect.
    auto doc = parse(c.endsEarly.empty() ? c.xml : whole);
    // The messages give the path with links resolved, and they are compared character by
    // character. canonical needs the file to exist, so it comes after the write.
    const std::string path = std::filesystem::canonical(logs / "run.xml").string();
    const std::string note =
        c.endsEarly.empty() ? "" : "The log file " + path + " ends early: " + c.endsEarly + ".";
    // In plain text the note is one more line, closed like a row. In HTML, below, it follows the
    // finished table after a "<br>" and has no line end.
    EXPECT_EQ(text, renderTaskLog(*doc->root, false).toUtf8() + (note.empty() ? "" : note + "\r\n"));
    EXPECT_EQ(said, c.endsEarly.empty() ? ""
                                        : "KestrionNotify: the log file " + path + " ends early: " + c.endsEarly +
                                              "; the 3 events before it are mailed\n");
    ::testing::internal::CaptureStderr();
    // The damaged cases print their message again in this call and in the next one. The capture
    // round both keeps that out of the test's output, and its text has been checked already.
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
  // Reuses the undamaged text. The tree saved as binary is also the one rendered for comparison,
  // so both sides start from the same nodes.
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
  // The caller's string has to come back unchanged although the search had already started on the
  // file, and the result is false.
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
  // The name carries the run's identifier, which is what makes a refusal worth a message. The
  // contents still decide: one case below has the right name and another run's uuid.
  const std::string named = std::string(kGuid) + ".xml";
  const std::string log = std::string("<log uuid=\"") + kGuid + "\"><event id=\"1\"/></log>";
  struct Case {
    const char* name;
    // Run from the loop, after the folder has been emptied. The lambdas refer to `logs`, `named`
    // and `log`, so those have to be declared before the table and live as long as it does.
    std::function<void()> make;
    std::string said;
    bool needsRoot;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(logs / named); }, "is not used: it is not a regular file", false},
      {"a link",
       [&] {
         // The file behind the link is a good log of this run with an ordinary mode, so the link
         // is the only reason left to refuse it.
         notifytest::writeFile(home.path() / "elsewhere.xml", log, 0644);
         // The loop has just removed the folder, and create_symlink does not make one.
         fs::create_directories(logs);
         fs::create_symlink(home.path() / "elsewhere.xml", logs / named);
       },
       "is not used: it is a link", false},
      {"group-writable",
       [&] {
         notifytest::writeFile(logs / named, log, 0644);
         // Adds to the mode and does not replace it: 0644 becomes 0664.
         fs::permissions(logs / named, fs::perms::group_write, fs::perm_options::add);
       },
       "is not used: it is writable by others than its owner", false},
      {"another user's",
       [&] {
         notifytest::writeFile(logs / named, log, 0644);
         // A failed ASSERT leaves only this lambda, not the test. The expected text names this
         // user as 0 because the case runs for root alone.
         ASSERT_EQ(::chown((logs / named).c_str(), 4321, 4321), 0) << std::strerror(errno);
       },
       "is not used: it is owned by user 4321, neither this user (0) nor root", true},
      {"another run's, in binary form",
       [&] {
         // Identifies itself as another run while its name claims this one. The reason has to show
         // the identifier read from the binary data.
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
         // The identifier alone has 36 characters, so 20 bytes cannot hold it whole and the reader
         // has to stop before it is known.
         notifytest::writeFile(logs / named, binary.bytes().substr(0, 20), 0644);
       },
       "is not used: its binary data stops before the log's identifier", false},
      {"another run's, its identifier long and cut before a character",
       [&] {
         // 99 letters and a character of three bytes make 102. A cut at 100 bytes would split that
         // character, so the text shown ends after the 99 letters, followed by "...".
         notifytest::writeFile(logs / named, "<log uuid=\"" + std::string(99, 'a') + "\xE2\x82\xAC\"><event id=\"1\"/></log>", 0644);
       },
       "is not used: it is the log of another run (" + std::string(99, 'a') + "...)", false},
      {"without an identifier",
       [&] { notifytest::writeFile(logs / named, "<log><event id=\"1\"/></log>", 0644); },
       "is not used: it names no run", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case is passed over, with a line that says so; GTEST_SKIP would leave the whole
    // test and the cases after it.
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("case \"%s\" not run: it needs root to give a file to another user\n", c.name);
      continue;
    }
    fs::remove_all(logs);
    c.make();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(findTaskLog(String(kGuid), false).isEmpty());
    // Only the folder is made canonical and the name is added afterwards. Resolving the whole path
    // would give the target of the link instead of the entry in the folder.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "KestrionNotify: the log file " + (fs::canonical(logs) / named).string() + " " + c.said + "\n");
  }
}

// The reason a log named for the run is not used is the true one: an
// empty or blank file, a log that stops in its start tag, UTF-16, and "not
// XML" only for bytes that are not XML.
TEST_F(TaskLog, UnreadableLogsSayTheTrueReason) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  const std::string named = std::string(kGuid) + ".xml";
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string start = "<task_log uuid=\"" + std::string(kGuid) + "\">\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // Each ASCII character becomes a pair, with its zero byte behind it for little-endian and before
  // it for big-endian. The braces matter: they list the two characters, where parentheses would
  // take the first value as a count.
  for (char c : decl + start + "<event id=\"1\"/></task_log>") le += std::string{c, '\0'}, be += std::string{'\0', c};
  // The lengths are given because the literals hold NUL bytes, at which a plain C string ends; the
  // big-endian one would be empty. The little-endian mark begins with FF FE, the whole mark of
  // UTF-16, so the longer one has to be tried first to get the right reason.
  std::string le32("\xFF\xFE\0\0", 4), be32("\0\0\xFE\xFF", 4);
  for (char c : decl + start + "<event id=\"1\"/></task_log>")
    le32 += std::string{c, '\0', '\0', '\0'}, be32 += std::string{'\0', '\0', '\0', c};
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  };
  const Case cases[] = {
      {"no byte", "", "it is empty"},
      {"white space alone", " \r\n\t\n  ", "it is empty"},
      {"a byte-order mark alone", "\xEF\xBB\xBF", "it is empty"},
      {"a byte-order mark and blanks", "\xEF\xBB\xBF\n\n", "it is empty"},
      {"the declaration alone", decl,
       "the data stops before the log's first event (before the log's start tag, at line 2)"},
      {"cut in the declaration", decl.substr(0, 20),
       "the data stops before the log's first event (before the log's start tag, at line 1)"},
      {"cut in the root's uuid", decl + "\n" + start.substr(0, 25),
       "the data stops before the log's first event (in the log's start tag at line 3)"},
      {"cut after the root's name", decl + "<task_log",
       "the data stops before the log's first event (in the log's start tag at line 2)"},
      {"UTF-16, little-endian", le, "it is UTF-16, which is not read"},
      {"UTF-16, big-endian", be, "it is UTF-16, which is not read"},
      {"UTF-32, little-endian", le32, "it is UTF-32, which is not read"},
      {"UTF-32, big-endian", be32, "it is UTF-32, which is not read"},
      {"text", "engine crashed\n", "it is not XML at line 1, column 1"},
      {"a broken start tag", decl + "<task_log uuid=\"x\" =\"\">", "it is not XML at line 2, column 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    notifytest::writeFile(logs / named, c.bytes, 0644);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(findTaskLog(String(kGuid), false).isEmpty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "KestrionNotify: the log file " + (fs::canonical(logs) / named).string() + " is not used: " + c.why + "\n");
  }
}

// What follows a whole log: NUL bytes and blanks, as a power loss leaves
// them, are no damage and are named once; anything else is damage.
TEST_F(TaskLog, PaddingAfterTheLogIsNotDamage) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  const std::string log = std::string("<log uuid=\"") + kGuid + "\">\n<event id=\"1\" message=\"one\"/>\n" +
                          "<event id=\"2\" message=\"two\"/>\n</log>";
  const std::string rows = row("1", "one") + row("2", "two");
  struct Case {
    const char* name;
    std::string after;
    std::string said;  // after "the log file PATH"
  };
  // The number runs from the first NUL to the last: the "\r\n" before 100 NUL bytes is left out,
  // while the blank and line end between NUL bytes count, which makes 5. A comment behind the
  // padding does no harm. Eight NUL bytes fill columns 7 to 14, so text or an element after them
  // is reported at column 15.
  const Case cases[] = {
      {"4096 NUL bytes", std::string(4096, '\0'), ": 4096 bytes of padding after the log were ignored"},
      {"a line end, then NUL bytes", "\r\n" + std::string(100, '\0'), ": 100 bytes of padding after the log were ignored"},
      {"NUL bytes and blanks", std::string("\0\0 \n\0", 5), ": 5 bytes of padding after the log were ignored"},
      {"NUL bytes, then a comment", std::string(10, '\0') + "<!-- x -->\n", ": 10 bytes of padding after the log were ignored"},
      {"a line end alone", "\n", ""},
      {"NUL bytes, then text", std::string(8, '\0') + "junk", " ends early: it is not XML at line 4, column 15"},
      {"NUL bytes, then an element", std::string(8, '\0') + "<log/>", " ends early: it is not XML at line 4, column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    notifytest::writeFile(logs / "run.xml", log + c.after, 0644);
    const std::string path = fs::canonical(logs / "run.xml").string();
    ::testing::internal::CaptureStderr();
    std::string text = findTaskLog(String(kGuid), false).toUtf8();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.substr(0, rows.size()), rows);
    // rfind with position 0 tests for a beginning. The texts of padding start with ":" instead, so
    // `said` itself tells which form of message to expect.
    const bool damaged = c.said.rfind(" ends early", 0) == 0;
    // Without damage the mail is exactly the two rows and has no word about padding. With damage a
    // note follows them.
    EXPECT_EQ(text.size() == rows.size(), !damaged) << text;
    EXPECT_EQ(said, c.said.empty() ? ""
                    : damaged      ? "KestrionNotify: the log file " + path + c.said + "; the 2 events before it are mailed\n"
                                   : "KestrionNotify: the log file " + path + c.said + "\n");
  }
}

// An event whose elements nest deeper than the reader's limit is the only
// one left out; the rows around it are mailed, and the line in its place
// and standard error say which and why.
TEST_F(TaskLog, TooDeepEventIsLeftOutAlone) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  // Nested elements inside an event, which is itself one level below the
  // root: `levels` elements in all.
  auto nest = [](int levels) {
    std::string open, close;
    // Opening tags are added at the end and closing tags at the front: nest(2) gives <n a="0"><n
    // a="1">deep</n></n>.
    for (int i = 0; i < levels; ++i) open += "<n a=\"" + std::to_string(i) + "\">", close = "</n>" + close;
    return open + "deep" + close;
  };
  // The root and the event use two levels. With the limit of 256 that the expected message names,
  // 254 elements may nest inside the event.
  const int kEventContent = Processor::kXmlMaxDepth - 2;  // the deepest that is read
  struct Case {
    const char* name;
    std::string second;  // the second event
    bool shown;
    std::string damage;  // the note when the log ends early
  };
  // The 300 levels are `a`, `b` and 298 more. For the empty element, "deep" at the bottom of 254
  // levels is replaced by <x/>, which makes 255 in the event and 257 in all. In the last case
  // rfind picks the end tag of the outermost `n`: a part that is read past still has to be
  // well-formed, or the log ends there.
  const Case cases[] = {
      {"as deep as is read", "<event id=\"2\" message=\"two\">" + nest(kEventContent) + "</event>", true, ""},
      {"one level deeper", "<event id=\"2\" message=\"two\">\n" + nest(kEventContent + 1) + "</event>", false, ""},
      {"300 levels, split over lines", "<event id=\"2\" message=\"two\"><a>\n<b>" + nest(298) + "</b></a></event>", false, ""},
      {"an empty element too deep", "<event id=\"2\">\n" + nest(kEventContent).replace(nest(kEventContent).find("deep"), 4, "<x/>") +
           "</event>", false, ""},
      {"an id of 99 letters and a character past 100 bytes",
       "<event id=\"" + std::string(99, 'a') + "\xE2\x82\xAC\" message=\"two\">\n" + nest(kEventContent + 1) + "</event>", false, ""},
      {"an id of exactly 100 bytes",
       "<event id=\"" + std::string(100, 'b') + "\" message=\"two\">\n" + nest(kEventContent + 1) + "</event>", false, ""},
      {"an id with a byte that is not UTF-8", "<event id=\"2\xE9\" message=\"two\">\n" + nest(kEventContent + 1) + "</event>",
       false, ""},
      {"a wrong end tag inside the deep part",
       "<event id=\"2\">" + nest(kEventContent + 3).replace(nest(kEventContent + 3).rfind("</n>"), 4, "</m>") + "</event>",
       false, "it is not XML at line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    const std::string xml = std::string("<log uuid=\"") + kGuid + "\">\n<event id=\"1\" message=\"one\"/>\n" + c.second +
                            "\n<event id=\"3\" message=\"three\"/>\n</log>\n";
    notifytest::writeFile(logs / "run.xml", xml, 0644);
    const std::string path = fs::canonical(logs / "run.xml").string();
    ::testing::internal::CaptureStderr();
    const std::string text = findTaskLog(String(kGuid), false).toUtf8();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind(row("1", "one"), 0), 0u) << text.substr(0, 300);
    if (!c.damage.empty()) {
      EXPECT_NE(said.find(" ends early: " + c.damage), std::string::npos) << said;
      // Reading stops at the damage, so the third event must be missing, unlike after an event
      // that is only left out.
      EXPECT_EQ(text.find("three"), std::string::npos);
      continue;
    }
    EXPECT_NE(text.find(row("3", "three")), std::string::npos) << text.substr(0, 300);
    EXPECT_EQ(text.find("two") != std::string::npos, c.shown) << text.substr(0, 300);
    if (c.shown) {
      EXPECT_EQ(said, "");
      continue;
    }
    // The line of the first element past the limit.
    size_t at = 0;
    for (int i = 0; i < Processor::kXmlMaxDepth; ++i) at = xml.find('<', at + 1);
    const std::string deepLine = std::to_string(1 + std::count(xml.begin(), xml.begin() + long(at), '\n'));
    // The id as the line shows it: cut between characters past 100 bytes
    // (100 bytes are shown whole), a byte that is not UTF-8 as U+FFFD, and
    // counted.
    const bool latin1 = c.second.find("2\xE9") != std::string::npos;
    // 99 letters and a three-byte character are 102 bytes, so the cut falls after the letters. The
    // 100 letters "b" are within the limit and get no "...".
    const std::string id = c.second.find(std::string(99, 'a')) != std::string::npos    ? std::string(99, 'a') + "..."
                           : c.second.find(std::string(100, 'b')) != std::string::npos ? std::string(100, 'b')
                           : latin1                                                     ? "2\xEF\xBF\xBD"
                                                                                        : "2";
    const std::string why = "an event at line 3 (id " + id +
                            ") was left out: an element nests deeper than 256 levels at line " + deepLine;
    // The mail has the sentence with a capital and a full stop, standard error without either.
    // Joining it with the third row in one search proves that it stands where the event was.
    EXPECT_NE(text.find("A" + why.substr(1) + ".\r\n" + row("3", "three")), std::string::npos) << text.substr(0, 300);
    // The count of replaced bytes is printed before the event left out, and it takes in the id
    // although the id appears only in the note.
    EXPECT_EQ(said, (latin1 ? "KestrionNotify: the log file " + path +
                                  " holds 1 byte sequence that is not UTF-8; the mail shows each as U+FFFD\n"
                            : std::string()) +
                        "KestrionNotify: the log file " + path + ": " + why + "\n");
    ::testing::internal::CaptureStderr();
    const std::string html = findTaskLog(String(kGuid), true).toUtf8();
    ::testing::internal::GetCapturedStderr();
    // The cell spans the four columns of the table, so the note keeps its place among the rows.
    EXPECT_NE(html.find("<tr><td colspan=4>A" + why.substr(1) + ".</td></tr><tr><td>3</td>"), std::string::npos)
        << html.substr(0, 600);
  }
}

// Binary XML, version 2, which only the engine writes: names defined at
// first use, numbered from 1; values and texts with their length doubled.
class BinaryV2 : notifytest::BinaryXmlWriter {
public:
  // The length is given with the literal so that exactly the six header bytes are taken, whatever
  // their values.
  BinaryV2() : BinaryXmlWriter(std::string("BXML\x02\x01", 6), 1) {}
  // Bytes and numbered names pile up in the object, so one object serves one document. The callers
  // build a temporary for each.
  std::string build(const Processor::XmlNode& root) {
    element(root);
    return bytes_;
  }

private:
  void text(const String& t) {
    const std::string u = t.toUtf8();
    // The length counts UTF-8 bytes, not UTF-16 units: four bytes are written as 8, an empty text
    // as 0.
    varint(uint32_t(u.size()) << 1);
    bytes_ += u;
  }
  // Writes an element depth first: name, pairs of attribute name and value, 0, the text before the
  // first child, then each child with the text behind it, and 0 again. As names are numbered from
  // 1, a 0 where a name could stand marks the end of the list. `texts` must have one entry more
  // than `children`. An element `a` with k="v" and text "t" becomes a, k, v, 0, t, 0.
  void element(const Processor::XmlNode& e) {
    name(e.name);
    for (const auto& [k, v] : e.attributes) name(k), text(v);
    varint(0);
    text(e.texts[0]);
    for (size_t i = 0; i < e.children.size(); ++i) element(*e.children[i]), text(e.texts[i + 1]);
    varint(0);
  }
};

// A binary log's event that nests deeper than the reader's limit is left
// out alone, as in a text log: the events after it are mailed, and names
// first defined inside the part read past serve the events after it.
TEST_F(TaskLog, BinaryTooDeepEventIsLeftOutAlone) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  const int kEventContent = Processor::kXmlMaxDepth - 2;  // the deepest that is read
  const std::string longId = std::string(99, 'a') + "\xE2\x82\xAC";
  struct Case {
    const char* name;
    int levels;  // elements nested in event 2
    std::string id;
    bool shown;
  };
  const Case cases[] = {
      {"as deep as is read", kEventContent, "2", true},
      {"one level deeper", kEventContent + 1, "2", false},
      {"300 levels", 300, "2", false},
      {"an id of 99 letters and a character past 100 bytes", kEventContent + 1, longId, false},
  };
  for (int version : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      fs::remove_all(logs);
      auto doc = parse(std::string("<log uuid=\"") + kGuid +
                       "\"><event id=\"1\" message=\"one\"/><event message=\"two\"/>"
                       "<event id=\"3\" message=\"three\"/><event id=\"4\" message=\"four\"/></log>");
      Processor::XmlNode* at = doc->root->children[1];
      // Set on the tree because the second event is written without an id above; fromUtf8 keeps
      // the three-byte character of the long id in one piece.
      at->attributes["id"] = String::fromUtf8(c.id);
      for (int i = 0; i < c.levels; ++i) {
        auto* n = new Processor::XmlNode("n");
        n->attributes["a"] = String(std::to_string(i).c_str());
        at->appendChild(n);
        // The new node becomes the parent of the next, so the loop makes one chain of the wanted
        // depth and `at` ends on its deepest element.
        at = n;
      }
      at->texts[0] = String("deep");
      // The deepest element is the first place in the document with the name "late", and the third
      // event uses it again. A reader that read past the deep part without noting its names could
      // not resolve the number there, and any name defined later would get a wrong one.
      at->attributes["late"] = String("1");
      doc->root->children[2]->attributes["late"] = String("2");
      std::string bytes;
      // Version 1 comes from the framework's own writer, version 2 from the class above. Both
      // start from the same tree, so the expected texts do not depend on the version.
      if (version == 1) {
        Processor::StringOutputFile binary;
        doc->save(binary, Processor::kXmlBinary);
        bytes = binary.bytes();
      } else {
        bytes = BinaryV2().build(*doc->root);
      }
      notifytest::writeFile(logs / "run.bxml", bytes, 0644);
      const std::string path = fs::canonical(logs / "run.bxml").string();
      ::testing::internal::CaptureStderr();
      const std::string text = findTaskLog(String(kGuid), false).toUtf8();
      const std::string said = ::testing::internal::GetCapturedStderr();
      if (c.shown) {
        EXPECT_EQ(text, row("1", "one") + row("2", "two") + row("3", "three") + row("4", "four"));
        EXPECT_EQ(said, "");
        continue;
      }
      const std::string id = c.id == longId ? std::string(99, 'a') + "..." : c.id;
      // Gives the event's position among its siblings where the text log gives a line, and no line
      // for the deep element either.
      const std::string why =
          "an event at position 2 of the log (id " + id + ") was left out: an element nests deeper than 256 levels";
      EXPECT_EQ(text, row("1", "one") + "A" + why.substr(1) + ".\r\n" + row("3", "three") + row("4", "four"));
      EXPECT_EQ(said, "KestrionNotify: the log file " + path + ": " + why + "\n");
    }
  }
}

// A field is shown as its name's characters and its value as the rules of
// its type make it, the same read from the file in pieces as from a tree.
TEST_F(TaskLog, FieldsAreShownAsTheirCharacters) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  // Some literals are split after an escape, as in "\x9F" "e", because a following letter from a
  // to f would be read as part of the hex number. The fields differ in what their type allows:
  // base64 with a blank inside, text that is not base64, a quoted number, an unknown type and text
  // on both sides of a child.
  const std::string xml = std::string("<log uuid=\"") + kGuid + "\"><event id=\"1\" message=\"m\">"
      "<field name=\"Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80\" type=\"TString\">\xE2\x82\xAC \xF0\x9F\x98\x80</field>"
      "<field name=\"b\" type=\"TBinary\">aGVs bG8=</field>"
      "<field name=\"bad\" type=\"TBinary\">a=b</field>"
      "<field name=\"short\" type=\"TBinary\"> </field>"
      "<field name=\"n\" type=\"TLong\"> \"42\" </field>"
      "<field name=\"empty\" type=\"TEmpty\">x</field>"
      "<field name=\"odd\" type=\"TNoSuchType\"> \"v\" </field>"
      "<field name=\"id\" type=\"TIdentifier\">\"\xC3\xA9\"</field>"
      "<field name=\"child\" type=\"TString\">before<x>in</x>after</field>"
      "<field name=\"none\" type=\"TString\"/>"
      "</event></log>";
  // The blank inside the base64 text goes, and a=b, which is not base64, leaves an empty value.
  // TLong and TIdentifier drop the quotes round the value. The unknown type trims the blanks but
  // keeps the quotes, so they are doubled. "child" shows only the text before its first child
  // element.
  const std::string expected = row("1") + "m\nGr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80=\"\xE2\x82\xAC \xF0\x9F\x98\x80\""
      "\nb=\"aGVsbG8=\"\nbad=\"\"\nshort=\"\"\nn=\"42\"\nempty=\"\"\nodd=\"\"v\"\"\nid=\"\xC3\xA9\"\nchild=\"before\"\nnone=\"\"\r\n";
  notifytest::writeFile(logs / "run.xml", xml, 0644);
  EXPECT_EQ(findTaskLog(String(kGuid), false).toUtf8(), expected);
  auto doc = parse(xml);
  EXPECT_EQ(renderTaskLog(*doc->root, false).toUtf8(), expected);
  // Binary, in both versions.
  fs::remove_all(logs);
  // Saved from the tree that the text gave, so the expected string holds for the binary forms too.
  // The text log has been removed and both versions use one file name, so there is one candidate
  // at a time.
  Processor::StringOutputFile binary;
  doc->save(binary, Processor::kXmlBinary);
  notifytest::writeFile(logs / "run.bxml", binary.bytes(), 0644);
  EXPECT_EQ(findTaskLog(String(kGuid), false).toUtf8(), expected);
  notifytest::writeFile(logs / "run.bxml", BinaryV2().build(*doc->root), 0644);
  EXPECT_EQ(findTaskLog(String(kGuid), false).toUtf8(), expected);
}

// Bytes replaced in the task log are counted where the mail shows them:
// not in texts the rows leave out, and a control byte XML does not allow
// is replaced and counted like a byte sequence that is not UTF-8.
TEST_F(TaskLog, ReplacementsAreCountedAsTheMailShowsThem) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  const std::string head = std::string("<log uuid=\"") + kGuid + "\">\n";
  const std::string ok = "<event id=\"1\" message=\"fine\"/>\n";
  struct Case {
    const char* name;
    std::string xml;
    std::string row;       // the second row as the mail shows it
    std::string warning;   // after "holds "; empty: none
  };
  // The numbers add up what the row shows: two bytes in "résumé" and one in the field make 3, and
  // two references with two literal bytes make 4. The two kinds are counted apart and joined with
  // "and" when both occur. TAB, LF and CR are control characters that XML allows, so references to
  // them are kept and raise no warning. NUL is added with an explicit length because it would end
  // the literal.
  const Case cases[] = {
      {"a Latin-1 byte between two events", head + ok + "Caf\xE9\n<event id=\"2\" message=\"b\"/>\n</log>",
       row("2", "b"), ""},
      {"a Latin-1 byte after the last event", head + ok + "<event id=\"2\" message=\"b\"/>caf\xE9\n</log>",
       row("2", "b"), ""},
      {"in an attribute the row leaves out", head + ok + "<event id=\"2\" source=\"\xE9\" message=\"b\"/>\n</log>",
       row("2", "b"), ""},
      {"in the message and a field", head + ok + "<event id=\"2\" message=\"r\xE9sum\xE9\"><field name=\"f\" type=\"TString\">\xFF</field></event>\n</log>",
       row("2") + "r\xEF\xBF\xBDsum\xEF\xBF\xBD\nf=\"\xEF\xBF\xBD\"\r\n", "3 byte sequences that are not UTF-8"},
      {"an ESC", head + ok + "<event id=\"2\" message=\"red \x1B[31mtext\"/>\n</log>",
       row("2") + "red \xEF\xBF\xBD[31mtext\r\n", "1 control byte that XML does not allow"},
      {"a NUL and a Latin-1 byte", head + ok + "<event id=\"2\" message=\"a\"><field name=\"f\" type=\"TString\">x" +
                                          std::string("\0", 1) + "y\xE9</field></event>\n</log>",
       row("2") + "a\nf=\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"\r\n",
       "1 byte sequence that is not UTF-8 and 1 control byte that XML does not allow"},
      {"a control byte in a comment", head + ok + "<!-- \x01 -->\n<event id=\"2\" message=\"b\"/>\n</log>",
       row("2", "b"), ""},
      {"references to NUL, SOH and ESC", head + ok + "<event id=\"2\" message=\"a&#0;b&#1;c&#x1B;[1m\"/>\n</log>",
       row("2") + "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD[1m\r\n", "3 control bytes that XML does not allow"},
      {"references and literal control bytes, in the message and a field",
       head + ok + "<event id=\"2\" message=\"&#27;\x1B\"><field name=\"f\" type=\"TString\">x&#0;y\x01</field></event>\n</log>",
       row("2") + "\xEF\xBF\xBD\xEF\xBF\xBD\nf=\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"\r\n", "4 control bytes that XML does not allow"},
      {"a reference in an attribute the row leaves out", head + ok + "<event id=\"2\" source=\"&#1;\" message=\"b\"/>\n</log>",
       row("2", "b"), ""},
      {"references to TAB, LF and CR", head + ok + "<event id=\"2\" message=\"b&#10;c\"><field name=\"f\" type=\"TString\">x&#9;&#13;y</field></event>\n</log>",
       row("2") + "b\nc\nf=\"x\t\ry\"\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    notifytest::writeFile(logs / "run.xml", c.xml, 0644);
    const std::string path = fs::canonical(logs / "run.xml").string();
    ::testing::internal::CaptureStderr();
    const std::string text = findTaskLog(String(kGuid), false).toUtf8();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The whole text is compared, so a replaced byte between events or in a comment can neither
    // add to a row nor break off the log.
    EXPECT_EQ(text, row("1", "fine") + c.row);
    EXPECT_EQ(said, c.warning.empty() ? ""
                                      : "KestrionNotify: the log file " + path + " holds " + c.warning +
                                            "; the mail shows each as U+FFFD\n");
  }
}

// Bytes that are not UTF-8 in a binary log, each one U+FFFD in the row,
// counted once.
TEST_F(TaskLog, BinaryLogsReplaceWhatIsNotUtf8) {
  namespace fs = std::filesystem;
  const fs::path logs = home.storage() / "Logs";
  struct Case {
    const char* name;
    std::string bytes;  // in place of "@@@@" in the message, the same length
    std::string shown;
    size_t count;
  };
  // A sequence that breaks off is replaced as one: E2 82 gives a single U+FFFD and not one for
  // each byte, and so do the three bytes of an encoded surrogate. The "z" or "xy" behind it has to
  // survive, which shows that no valid character is swallowed.
  const Case cases[] = {
      {"a Latin-1 byte", "Caf\xE9", "Caf\xEF\xBF\xBD", 1},
      {"a three-byte sequence cut short", "\xE2\x82xy", "\xEF\xBF\xBDxy", 1},
      {"a cut sequence at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD", 1},
      {"a stray continuation byte and a lead byte", "\x80z\xC3z", "\xEF\xBF\xBDz\xEF\xBF\xBDz", 2},
      {"an encoded surrogate", "\xED\xA0\x80z", "\xEF\xBF\xBDz", 1},
      {"a noncharacter", "\xEF\xBF\xBEz", "\xEF\xBF\xBDz", 1},
      {"valid text", "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    // The bytes are put in after saving, because the text reader would replace them itself before
    // the binary form was written. The placeholder stands in three places, one of them an
    // attribute that the row does not show.
    auto doc = parse(std::string("<log uuid=\"") + kGuid +
                     "\"><event id=\"1\" message=\"first\"/><event id=\"2\" message=\"m @@@@ e\" other=\"@@@@\">"
                     "<field name=\"f\" type=\"TString\">@@@@</field></event></log>");
    Processor::StringOutputFile binary;
    doc->save(binary, Processor::kXmlBinary);
    std::string bytes = binary.bytes();
    // None of the replacements contains "@", so searching again from the same place moves on to
    // the next placeholder and the loop ends. Equal length keeps the data round it valid.
    for (size_t at = bytes.find("@@@@"); at != std::string::npos; at = bytes.find("@@@@", at)) bytes.replace(at, 4, c.bytes);
    notifytest::writeFile(logs / "run.bxml", bytes, 0644);
    const std::string path = fs::canonical(logs / "run.bxml").string();
    ::testing::internal::CaptureStderr();
    const std::string text = findTaskLog(String(kGuid), false).toUtf8();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, row("1", "first") + row("2") + "m " + c.shown + " e\nf=\"" + c.shown + "\"\r\n");
    // The message and the field are shown; the other attribute is not.
    const size_t n = 2 * c.count;
    EXPECT_EQ(said, n == 0 ? ""
                           : "KestrionNotify: the log file " + path + " holds " + std::to_string(n) +
                                 " byte sequences that are not UTF-8; the mail shows each as U+FFFD\n");
  }
}

// A refused entry is named where it is: in the per-user folder of the
// union, when the all-users folder is there too.
TEST_F(TaskLog, RefusedEntryIsNamedInTheFolderThatHoldsIt) {
  namespace fs = std::filesystem;
  const fs::path common = home.path() / "common" / "Corvath" / "KestrionHome" / "Logs";
  const fs::path user = home.storage() / "Logs";
  fs::create_directories(common);
  // Keeps the all-users folder present and filled during both cases with a log of another run; the
  // loop clears only the per-user folder.
  notifytest::writeFile(common / "other.xml", "<log uuid=\"x\"/>", 0644);
  const std::string named = std::string(kGuid) + ".xml";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_directories(user); fs::create_symlink("/etc/shadow", user / named); }, "it is a link"},
      {"a folder", [&] { fs::create_directories(user / named); }, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user);
    c.make();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(findTaskLog(String(kGuid), false).isEmpty());
    // The path is built from the per-user folder, so a message that named the entry under the
    // all-users folder would fail here. As the link must not be resolved, only the folder is made
    // canonical.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "KestrionNotify: the log file " + (fs::canonical(user) / named).string() + " is not used: " + c.said + "\n");
  }
}

} // namespace
