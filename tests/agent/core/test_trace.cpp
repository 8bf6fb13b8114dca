// Tracing: threshold, line format, markup, named arguments, the process GUID.
#include "CoreTestSupport.h"

#include "agent/core/Error.h"
#include "agent/core/String.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace Processor;

// Drives the trace functions end to end and compares the finished lines, newline included, that
// the capture collected. The threshold is shared by the whole process, so it is set to 2 both
// before and after each test; a test that changes it cannot affect the next one.
class TraceTest : public ::testing::Test {
protected:
  void SetUp() override { setTraceThreshold(2); }
  void TearDown() override { setTraceThreshold(2); }
  kntest::TraceCapture capture;
};

TEST_F(TraceTest, BelowTheThresholdNothingIsBuilt) {
  trace(1, 1, 103, u"dropped", nullptr, 0);
  // A level equal to the threshold is kept, so the comparison is inclusive. The code is the
  // facility in the high 16 bits and the number in the low 16: 1 and 103 (0x67) print as 00010067.
  trace(2, 1, 103, u"kept", nullptr, 0);
  EXPECT_EQ(capture.take(), std::vector<std::string>{"I00010067:kept\n"});
}

TEST_F(TraceTest, LinesCarryLevelLetterCodeAndTextWithoutMarkup) {
  struct Case { int level; uint16_t facility, number; const char16_t* text; const char* line; };
  // Levels 4 and 5 share the letter E, and 9 has none and gets a question mark. In the text, a tag
  // such as <b> vanishes while a doubled << stands for one literal <. Line breaks pass through,
  // and non-ASCII text leaves as UTF-8.
  const Case cases[] = {
      {2, 1, 103, u"plain", "I00010067:plain\n"},
      {3, 4, 2, u"a<b>c", "W00040002:ac\n"},
      {4, 0xF, 1, u"a<<b", "E000F0001:a<b\n"},
      {5, 0, 0, u"two\nlines", "E00000000:two\nlines\n"},
      {9, 1, 1, u"odd level", "?00010001:odd level\n"},
      {2, 1, 1, u"caf\u00e9", "I00010001:caf\xC3\xA9\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(traceLine(c.level, c.facility, c.number, c.text), c.line) << c.line;
  EXPECT_EQ(traceLine(2, 1, 1, u"<only markup>"), "") << "a text that converts to nothing is skipped";
}

TEST_F(TraceTest, PatternsAreFormattedWithTheirArguments) {
  Variant args[2] = {Variant(String(u"x.txt")), Variant(int32_t(-3))};
  trace(2, 1, 1, u"open {0} gave {1}", args, 2);
  // The tag decides which field of the argument is read: 4 takes the wide text, 0 the 32-bit
  // integer. Named arguments are appended after the text as name="value" pairs instead of filling
  // placeholders.
  TraceArgument named[2];
  named[0].name = "file";
  named[0].tag = 4;
  named[0].wide = u"x";
  named[1].name = "size";
  named[1].tag = 0;
  named[1].i32 = 3;
  traceNarrowFormat(2, 1, 2, "Open", named, 2);
  // Each narrow byte is taken as one character, not as UTF-8: the single byte E9 becomes U+00E9
  // and is written as C3 A9.
  traceNarrow(3, 1, 3, "narrow \xE9");
  trace(4, 1, 4, u"{0} {1}: {2}", u"open", u"x", Common::Error(Common::ErrorKind{1, 1}, 0x40011, "missing"));
  trace(2, 1, 5, "narrow {0}", String(u"arg"));
  EXPECT_EQ(capture.take(), (std::vector<std::string>{"I00010001:open x.txt gave -3\n",
                                                      "I00010002:Open; file=\"x\", size=\"3\"\n",
                                                      "W00010003:narrow \xC3\xA9\n", "E00010004:open x: missing\n",
                                                      "I00010005:narrow arg\n"}));
}

TEST_F(TraceTest, ErrorsAreTracedWithTheirOwnCode) {
  traceError(4, Common::Error(Common::ErrorKind{1, 1}, 0x40011, "missing"));
  // An empty error has nothing to report and must add no line, so the capture holds just the one
  // above.
  traceError(4, Common::Error());
  EXPECT_EQ(capture.take(), std::vector<std::string>{"E00040011:missing\n"});
}

TEST_F(TraceTest, ThresholdSixSilencesEverything) {
  setTraceThreshold(6);
  trace(5, 1, 1, u"late", nullptr, 0);
  traceNarrow(5, 1, 1, "late");
  EXPECT_TRUE(capture.take().empty());
}

// Every level as it reaches the sink: its letter heads the line.
TEST_F(TraceTest, EachLevelReachesTheSinkWithItsLetter) {
  // Threshold 0 lets level 0 through as well. Levels 0 and 6 lie outside the lettered range 1 to 5
  // and show a question mark.
  setTraceThreshold(0);
  for (int level = 0; level <= 6; ++level) trace(level, 1, 1, u"x", nullptr, 0);
  EXPECT_EQ(capture.take(), (std::vector<std::string>{"?00010001:x\n", "D00010001:x\n", "I00010001:x\n", "W00010001:x\n",
                                                      "E00010001:x\n", "E00010001:x\n", "?00010001:x\n"}));
}

TEST_F(TraceTest, ErrorsWithOnlyACodeAreTracedWithTheCodeAndTheSystemText) {
  Common::Error own(Common::ErrorKind{1, 1}, 0x40002);
  Common::Error system;
  // A system error is traced under the common code 000FFFF0; the number 2 itself shows up only
  // through its message text.
  system.appendWin32(2);
  Common::Error library;
  library.appendWin32(126);  // the module of a library bound on first use is missing
  traceError(4, own);
  traceError(4, system);
  traceError(3, library);
  EXPECT_EQ(capture.take(), (std::vector<std::string>{"E00040002:Error (0x00040002)\n",
                                                      "E0000FFF0:No such file or directory\n",
                                                      "W0000FFF0:The specified module could not be found\n"}));
}

namespace {
// Counts how often its value is asked for: a trace argument that is formatted.
class CountingSource : public ValueSource {
public:
  Variant& getValue(Variant& result, int32_t) override {
    ++asked;
    result = Variant(String(u"v"));
    return result;
  }
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ValueSource>(this, id); }
  int asked = 0;
};
} // namespace

// The agent installs no sink: its traces are then neither written nor formatted.
TEST(TraceDefaults, WithoutASinkNothingIsWrittenOrFormatted) {
  setTraceThreshold(1);
  // The raw pointer stays usable for reading the counter because held owns the object until the
  // test ends.
  auto* source = new CountingSource;
  RefPtr<Interface> held = RefPtr<Interface>::adopt(static_cast<ValueSource*>(source));
  Variant args[1] = {Variant(RefPtr<Interface>(held))};
  // Threshold 1 would let level 5 pass, so the missing sink is the only thing that can stop the
  // two calls below.
  setTraceSink(nullptr);
  trace(5, 1, 1, u"nowhere {0}", args, 1);
  traceError(5, Common::Error(Common::ErrorKind{1, 1}, 0x40002));
  EXPECT_EQ(source->asked, 0);
  {
    kntest::TraceCapture capture;
    trace(5, 1, 1, u"somewhere {0}", args, 1);
    EXPECT_EQ(capture.take(), std::vector<std::string>{"E00010001:somewhere v\n"});
  }
  // One written line asks its argument exactly once; the earlier call without a sink added
  // nothing.
  EXPECT_EQ(source->asked, 1);
  setTraceThreshold(2);
}

TEST(ProcessGuid, ConcurrentFirstUseGivesOneText) {
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<String> seen(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { processGuid(seen[i]); });
  for (auto& t : threads) t.join();
  for (const String& s : seen) EXPECT_EQ(s, seen[0]);
  // The fixed 4 and the [89AB] digit are the version and variant marks of a random GUID; hex
  // digits must be upper case.
  EXPECT_TRUE(std::regex_match(seen[0].toUtf8(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
}

TEST(TraceEnvironment, FallsBackToTheCatalogueForAnEmptyStorageName) {
  kntest::loadCatalogue();
  ::unsetenv("ENV_TRACE_STORAGE_DIR");
  initTraceEnvironment();  // no settings table in this process: storage name unknown
  EXPECT_STREQ(std::getenv("ENV_TRACE_STORAGE_DIR"), "KestrionHome");
  EXPECT_STREQ(std::getenv("ENV_TRACE_PRODUCT_NAME"), "Kestrion Home");
  String guid;
  processGuid(guid);
  EXPECT_EQ(std::string(std::getenv("ENV_TRACE_PROCESS_GUID")), guid.toUtf8());
  EXPECT_STREQ(traceVariableName(1), "ENV_TRACE_TASK_GUID");
  // A number with no variable behind it gives an empty string, not a null pointer.
  EXPECT_STREQ(traceVariableName(5), "");
}
