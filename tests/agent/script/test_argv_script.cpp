// The command line read as pairs: switch prefixes, colons, pending names,
// quotes, and the first rejected pair ending the parse.
#include "agent/script/ArgvScript.h"

#include "agent/core/CoreTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace Processor;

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
      {{"prog", "\"abc"}, true, {"=ab"}},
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
    EXPECT_EQ(script.parse(static_cast<int>(c.args.size()), c.args.data()), c.result);
    EXPECT_EQ(log.pairs, c.pairs);
  }
}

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
    EXPECT_TRUE(task.displayName.isEmpty());
    EXPECT_TRUE(task.descriptionText.isEmpty());
    EXPECT_EQ(task.loadedMajor, c.major);
    EXPECT_EQ(task.loadedMinor, c.minor);
    if (!c.result) {
      bool reported = false;
      for (const auto& line : capture.take()) reported |= line.find("Failed to process pair version:25.") != std::string::npos;
      EXPECT_TRUE(reported);
    }
  }
}

TEST_F(ArgvScriptTest, ArgumentsAreReadInTheAnsiCodePage) {
  PairLog log;
  ArgvScript script(&log);
  const char* args[] = {"prog", "/name:gr\xfc\xdf"};  // windows-1252
  ASSERT_TRUE(script.parse(2, args));
  ASSERT_EQ(log.pairs.size(), 1u);
  EXPECT_EQ(log.pairs[0], "name=gr\u00fc\u00df");
  // Writing through the command line produces nothing.
  EXPECT_EQ(script.beginElement("x"), nullptr);
  EXPECT_FALSE(script.writeChild("x", log));
}

} // namespace
