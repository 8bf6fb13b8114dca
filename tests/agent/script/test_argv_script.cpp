// The command line read as pairs: switch prefixes, colons, pending names,
// quotes, and the first rejected pair ending the parse.
#include "agent/script/ArgvScript.h"

#include "agent/core/CoreTestSupport.h"
#include "support/TempDir.h"

#include <fstream>

#include <gtest/gtest.h>

namespace {

using namespace Processor;

// Records what ArgvScript passes to a processor, so that a test can compare the attributes with a
// list of "name=text" strings. segmentNext carries state from one call to the next: after an
// accepted attribute, the next call must be its empty text segment. Each parse therefore gets a
// fresh log.
class PairLog : public PairProcessor {
public:
  ScriptResult onPair(XmlNode* element, const char* name, const String& text) override {
    EXPECT_EQ(element->name, "");
    // Each argument is an element of one attribute and one (empty) text
    // segment, which comes after it unless the attribute failed; only the
    // attributes are logged.
    if (segmentNext) {
      segmentNext = false;
      EXPECT_TRUE(text.isEmpty());
      return ScriptResult::Continue;
    }
    // Logged before the verdict, so a rejected pair still shows up as the last entry, as
    // "b=reject" does.
    pairs.push_back(std::string(name) + "=" + text.toUtf8());
    ScriptResult r = text == u"reject" ? ScriptResult::Failed : ScriptResult::Continue;
    segmentNext = r != ScriptResult::Failed;
    return r;
  }
  std::vector<std::string> pairs;
  bool segmentNext = false;
};

class ArgvScriptTest : public ::testing::Test {
protected:
  void SetUp() override { kntest::loadCatalogue(); }
};

// A name with a trailing colon waits for the next argument: "/uuid:" then "abc" gives uuid=abc.
// Without the colon the name is complete, so "/a" then "b" gives two pairs, the second unnamed. A
// switch also ends the wait, leaving the pending name with empty text. One prefix is removed, and
// "//" is not one, so its second slash stays in the name. The first colon splits, later ones
// belong to the text. A backslash before the closing quote does not escape it.
TEST_F(ArgvScriptTest, ArgumentsBecomePairs) {
  struct Case {
    std::vector<const char*> args;
    bool result;
    std::vector<std::string> pairs;
  } cases[] = {
      {{"prog"}, true, {}},
      {{"prog", "/uuid:abc"}, true, {"uuid=abc"}},
      {{"prog", "-uuid:abc"}, true, {"uuid=abc"}},
      {{"prog", "--uuid:abc"}, true, {"uuid=abc"}},
      {{"prog", "//uuid:abc"}, true, {"/uuid=abc"}},
      {{"prog", "/uuid:", "abc"}, true, {"uuid=abc"}},
      {{"prog", "/a", "b"}, true, {"a=", "=b"}},
      {{"prog", "/a:", "/b:x"}, true, {"a=", "b=x"}},
      {{"prog", "/a:", "/b"}, true, {"a=", "b="}},
      {{"prog", "/last:"}, true, {"last="}},
      {{"prog", "/", "-", "--", "/:x"}, true, {"=", "=", "=", "=x"}},
      {{"prog", "/q:\"quoted text\""}, true, {"q=quoted text"}},
      {{"prog", "\"abc"}, true, {"=abc"}},
      {{"prog", "/q:\"a\"b\""}, true, {"q=a\"b"}},
      {{"prog", "/q:\"\""}, true, {"q="}},
      {{"prog", "/q:\""}, true, {"q="}},
      {{"prog", "/q:\"C:\\Backups\\\""}, true, {"q=C:\\Backups\\"}},
      {{"prog", "/t:x:y"}, true, {"t=x:y"}},
      {{"prog", "/a:1", "/b:reject", "/c:3"}, false, {"a=1", "b=reject"}},
      {{"prog", "/a:", "reject", "/c"}, false, {"a=reject"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    PairLog log;
    ArgvScript script(&log);
    // The vector has no null pointer at its end, so the count is the only bound. It includes
    // "prog", which yields no pair.
    EXPECT_EQ(script.parse(static_cast<int>(c.args.size()), c.args.data()), c.result);
    EXPECT_EQ(log.pairs, c.pairs);
  }
}

// Version 2.5 is split at the dot into 2 and 5; with no version pair the task keeps 1.0. A later
// bare "/uuid" overwrites G-3 with empty text. "25" has no dot and fails, which ends the parse
// before "/uuid:late", so G-4 stays.
TEST_F(ArgvScriptTest, TaskDescriptionFromTheCommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool result;
    const char* uuid;
    uint32_t major, minor;
  } cases[] = {
      {{"prog", "/uuid:G-1", "/version:2.5"}, true, "G-1", 2, 5},
      {{"prog", "--uuid:", "G-2"}, true, "G-2", 1, 0},
      {{"prog", "/uuid:G-3", "/uuid"}, true, "", 1, 0},
      {{"prog", "/display:Shown", "/description:D", "/other:1"}, true, "", 1, 0},
      {{"prog", "/uuid:G-4", "/version:25", "/uuid:late"}, false, "G-4", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TaskDescription task;
    DescriptionScript description(&task);
    ArgvScript script(&description);
    kntest::TraceCapture capture;
    EXPECT_EQ(script.parse(static_cast<int>(c.args.size()), c.args.data()), c.result);
    EXPECT_EQ(task.uuid, String::fromUtf8(c.uuid));
    // The pairs display and description are accepted, since the parse still succeeds, but they
    // leave these fields empty.
    EXPECT_TRUE(task.displayName.isEmpty());
    EXPECT_TRUE(task.descriptionText.isEmpty());
    EXPECT_EQ(task.loadedMajor, c.major);
    EXPECT_EQ(task.loadedMinor, c.minor);
    if (!c.result) {
      bool reported = false;
      // The final dot belongs to the message, as the value passed was "25".
      for (const auto& line : capture.take()) reported |= line.find("Failed to process pair version:25.") != std::string::npos;
      EXPECT_TRUE(reported);
    }
  }
}

// Linux hands the arguments over in UTF-8; ill-formed bytes become U+FFFD
// and never swallow the characters after them.
TEST_F(ArgvScriptTest, ArgumentsAreReadAsUtf8) {
  struct Case { const char* arg; const char* pair; } cases[] = {
      {"/name:gr\xC3\xBC\xC3\x9F", "name=gr\u00fc\u00df"},
      {"/name:\xD0\x97\xD0\xB0\xD0\xB4\xD0\xB0\xD1\x87\xD0\xB0.kns", "name=\u0417\u0430\u0434\u0430\u0447\u0430.kns"},
      {"/name:\"\xF0\x9F\x98\x80 \xE2\x82\xAC\"", "name=\U0001F600 \u20ac"},
      {"/name:gr\xFC\xDF(", "name=gr\uFFFD\uFFFD("},
  };
  for (const auto& c : cases) {
    PairLog log;
    ArgvScript script(&log);
    const char* args[] = {"prog", c.arg};
    ASSERT_TRUE(script.parse(2, args));
    EXPECT_EQ(log.pairs, std::vector<std::string>{c.pair}) << c.arg;
  }
  // Writing through the command line produces nothing.
  PairLog log;
  ArgvScript script(&log);
  EXPECT_EQ(script.beginElement("x"), nullptr);
  EXPECT_FALSE(script.writeChild("x", log));
}

// The agent's own reading: a task script named in Cyrillic on its command
// line is found in the scripts folder and read.
TEST_F(ArgvScriptTest, ANonAsciiScriptNameOnTheCommandLineIsFound) {
  testsupport::TempDir dir{"kn_argv_script"};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the parse reads it.
  std::ofstream(dir.Path() / "\xD0\x97\xD0\xB0\xD0\xB4\xD0\xB0\xD1\x87\xD0\xB0.kns", std::ios::binary)
      << "<task uuid=\"\xD0\x97-1\"><display>\xD0\x97\xD0\xB0\xD0\xB4\xD0\xB0\xD1\x87\xD0\xB0</display></task>";
  TaskDescription task;
  DescriptionScript description(&task);
  PairSubscript subscript(dir.Path().string());
  // The set orders its pointers by address, not as listed here, so the result must not depend on
  // which processor comes first.
  ArgvScript script(std::set<Script*>{&subscript, &description});
  const char* args[] = {"KestrionNotify", "/script:\xD0\x97\xD0\xB0\xD0\xB4\xD0\xB0\xD1\x87\xD0\xB0.kns"};
  EXPECT_TRUE(script.parse(2, args));
  EXPECT_EQ(task.uuid, String(u"\u0417-1"));
  // Unlike a display pair on the command line, the display element in the file does fill the name.
  EXPECT_EQ(task.displayName, String(u"\u0417\u0430\u0434\u0430\u0447\u0430"));
  const char* missing[] = {"KestrionNotify", "/script:\xD0\x9D\xD0\xB5\xD1\x82.kns"};
  EXPECT_FALSE(script.parse(2, missing));
}

} // namespace
