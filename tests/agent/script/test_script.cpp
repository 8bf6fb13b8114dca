// Scripts over element trees: pair order, failures and their reports, the
// task description, writing back, and sub-scripts named by "script".
#include "agent/script/Script.h"

#include "agent/core/CoreTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

using namespace Processor;

// A load failure is recorded together with the text but does not end the test, and the document is
// returned either way. The caller owns it and must keep it alive while scripts walk its root.
std::unique_ptr<XmlDocument> parse(const std::string& text) {
  auto doc = std::make_unique<XmlDocument>();
  MemoryFile in(text);
  int32_t line = 0, column = 0;
  EXPECT_TRUE(doc->load(in, line, column)) << text;
  return doc;
}

// The document gets a heap copy as its root, so the caller's node, often a local variable, is
// never handed over. Without the declaration the result starts at the element's own tag.
std::string saved(const XmlNode* node) {
  XmlDocument doc;
  doc.root = new XmlNode(*node);
  StringOutputFile out;
  doc.save(out, kXmlNoDeclaration);
  return out.bytes();
}

bool anyLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Records every pair it sees; fails on the pair named "bad".
class Recorder : public PairProcessor {
public:
  // Each entry reads element|name|text. A text segment has an empty name, so "t0" in r becomes
  // "r||t0". The pair is recorded before it is judged, so a failing pair is still counted in seen.
  // Either the name or the text "bad" fails, which lets a test place the failure on an attribute
  // or on a text.
  ScriptResult onPair(XmlNode* element, const char* name, const String& text) override {
    seen.push_back(element->name + "|" + name + "|" + text.toUtf8());
    return std::string(name) == "bad" || text == u"bad" ? ScriptResult::Failed : ScriptResult::Continue;
  }
  std::vector<std::string> seen;
};

class ScriptTest : public ::testing::Test {
protected:
  // The catalogue supplies the message texts that the failure tests look for. The trace threshold
  // is process-wide state, so TearDown sets it to 2 again for the tests that follow.
  void SetUp() override {
    kntest::loadCatalogue();
    setTraceThreshold(1);
  }
  void TearDown() override { setTraceThreshold(2); }
};

TEST_F(ScriptTest, PairsComeAsAttributesThenTextsAroundChildren) {
  auto doc = parse("<r b=\"2\" a=\"1\">t0<c x=\"y\"/>t1<d>in</d>t2</r>");
  Recorder rec;
  XMLScript script(&rec);
  EXPECT_EQ(script.read(doc->root), ScriptResult::Continue);
  // Attributes come sorted by name, not as written: a before b. An element with n children has n+1
  // text segments, and empty ones are reported too, hence "c||" for the childless c. A child is
  // walked completely between the segments around it, so "d||in" stands between t1 and t2.
  std::vector<std::string> want = {"r|a|1", "r|b|2", "r||t0", "c|x|y", "c||",  "r||t1",
                                   "d||in", "r||t2"};
  EXPECT_EQ(rec.seen, want);
}

TEST_F(ScriptTest, FailuresStopReadingAndAreReported) {
  struct Case {
    const char* xml;
    const char* report;
    // The failing pair is included. In the third case r gives "x" and c gives "bad", so the count
    // is 2 and "y" is never reached. In the fourth, the empty text before c and the empty text of
    // c come first, so "bad" is the third pair.
    size_t pairsSeen;
  } cases[] = {
      {"<r bad=\"v\" z=\"1\"/>", "Failed to parse attribute: r:bad \"v\"", 1},
      {"<r>bad<c/></r>", "Failed to parse text: r \"bad\"", 1},
      {"<r>x<c>bad</c>y</r>", "Failed to parse tag: r", 2},
      {"<r><c/>bad</r>", "Failed to parse text: r \"bad\"", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto doc = parse(c.xml);
    Recorder rec;
    XMLScript script(&rec);
    kntest::TraceCapture capture;
    EXPECT_EQ(script.read(doc->root), ScriptResult::Failed);
    // Only one line has to match. When a child fails, the line looked for is the parent's "Failed
    // to parse tag: r", reported on the way up.
    EXPECT_TRUE(anyLine(capture.take(), c.report));
    EXPECT_EQ(rec.seen.size(), c.pairsSeen);
  }
}

TEST_F(ScriptTest, StopEndsTheScriptWithoutReport) {
  // Overriding read() itself bypasses the walk over pairs, so the result comes straight from the
  // processor.
  struct Stopper : Script {
    ScriptResult read(XmlNode*) override { return ScriptResult::Stop; }
  } stopper;
  XMLScript script(&stopper);
  XmlNode element("e");
  kntest::TraceCapture capture;
  EXPECT_EQ(script.read(&element), ScriptResult::Stop);
  EXPECT_TRUE(capture.take().empty());
  // With no processors there is nobody to fail or stop, so reading ends with Continue.
  XMLScript empty(std::set<Script*>{});
  EXPECT_EQ(empty.read(&element), ScriptResult::Continue);
}

TEST_F(ScriptTest, DescriptionTakesItsFieldsFromTheRightPlaces) {
  struct Case {
    const char* xml;
    ScriptResult result;
    const char* uuid;
    const char* display;
    const char* description;
    // Versions split at the dot: "2.5" gives 2 and 5, while "10.25.9" gives 10 and 25 and drops
    // the rest. "7" has no minor part, so reading fails and the defaults 1 and 0 stay. A uuid
    // attribute counts even on a nested element, but display and description are taken only from
    // elements of that name.
    uint32_t major, minor;
  } cases[] = {
      {"<t><display>Nightly</display><description>All disks</description><uuid>U1</uuid>"
       "<version>2.5</version></t>",
       ScriptResult::Continue, "U1", "Nightly", "All disks", 2, 5},
      {"<t uuid=\"A\" version=\"3.7\"/>", ScriptResult::Continue, "A", "", "", 3, 7},
      {"<t><x uuid=\"B\" display=\"no\" description=\"no\"/></t>", ScriptResult::Continue, "B", "", "", 1, 0},
      {"<t><display name=\"n\">shown</display></t>", ScriptResult::Continue, "", "shown", "", 1, 0},
      {"<t><version>7</version></t>", ScriptResult::Failed, "", "", "", 1, 0},
      {"<t version=\"10.25.9\"/>", ScriptResult::Continue, "", "", "", 10, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto doc = parse(c.xml);
    TaskDescription task;
    DescriptionScript processor(&task);
    XMLScript script(&processor);
    EXPECT_EQ(script.read(doc->root), c.result);
    EXPECT_EQ(task.uuid, String::fromUtf8(c.uuid));
    String display, description;
    // display() returns the length of the text it hands out, while description() only tells
    // whether there is one. The expected strings are plain ASCII, so strlen counts the same units.
    EXPECT_EQ(task.display(display), static_cast<int32_t>(std::strlen(c.display)));
    EXPECT_EQ(display, String::fromUtf8(c.display));
    EXPECT_EQ(task.description(description), *c.description != '\0');
    EXPECT_EQ(task.loadedMajor, c.major);
    EXPECT_EQ(task.loadedMinor, c.minor);
  }
}

TEST_F(ScriptTest, DescriptionWritesVersionAndAFreshIdentifier) {
  TaskDescription task;
  DescriptionScript processor(&task);
  XMLScript script(&processor);
  XmlNode root("task");
  // Display name and description are still empty and get no element, which leaves version and uuid
  // as the two children.
  ASSERT_TRUE(script.writeTo(&root));
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0]->name, "version");
  EXPECT_EQ(root.children[0]->texts[0], u"1.0");
  EXPECT_EQ(root.children[1]->name, "uuid");
  // A UUID in its usual text form has 32 hexadecimal digits and 4 hyphens. The new identifier is
  // also stored in the task, so a later write uses the same one.
  EXPECT_EQ(root.children[1]->texts[0].length(), 36);
  EXPECT_EQ(root.children[1]->texts[0], task.uuid);

  task.displayName = u"D";
  task.descriptionText = u"Text";
  task.currentMajor = 4;
  task.currentMinor = 12;
  XmlNode again("task");
  ASSERT_TRUE(script.writeTo(&again));
  EXPECT_EQ(saved(&again), saved(&again));
  ASSERT_EQ(again.children.size(), 4u);
  EXPECT_EQ(again.children[0]->texts[0], u"4.12");
  EXPECT_EQ(again.children[1]->texts[0], task.uuid);  // kept, not made again
  EXPECT_EQ(again.children[3]->name, "description");
}

TEST_F(ScriptTest, XmlWriterFollowsTheCurrentElement) {
  // The cast picks the constructor that takes a single processor. Writing needs no processor, only
  // current, and without a current element beginElement() returns null.
  XMLScript script(static_cast<Script*>(nullptr));
  EXPECT_EQ(script.beginElement("x"), nullptr);
  XmlNode root("r");
  script.current = &root;
  XmlNode* a = script.beginElement("a");
  // A null element means the current one, here a. An empty name on the next call sets the
  // element's text instead of an attribute.
  script.setValue(nullptr, "k", u"v");
  script.setValue(a, "", u"text");
  EXPECT_EQ(script.endElement(a, false), &root);
  XmlNode* b = script.beginElement("b");
  // With true the element is unlinked from its parent instead of kept, and the caller then owns
  // it. That is why b goes into a unique_ptr and does not appear in the saved text.
  EXPECT_EQ(script.endElement(b, true), &root);
  std::unique_ptr<XmlNode> dropped(b);
  EXPECT_EQ(b->parent, nullptr);
  XmlNode* c = script.beginElement("c");
  MemoryFile bytes(std::string("\x01\x02\x03", 3));
  script.setBinary(nullptr, bytes);
  script.endElement(c, false);
  // The bytes 1, 2, 3 form the 24 bits 000000 010000 001000 000011, that is 0, 16, 8, 3, which
  // Base64 writes as AQID.
  EXPECT_EQ(saved(&root), "<r><a k=\"v\">text</a><c>AQID</c></r>\r\n");
}

// Sub-scripts in a temporary folder.
class SubscriptTest : public ScriptTest {
protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path() / name, std::ios::binary) << text;
  }
  testsupport::TempDir dir_{"kn_subscript"};
};

TEST_F(SubscriptTest, NamedScriptsAreReadThroughTheSameProcessors) {
  write("outer.xml", "<t><display>Outer</display><s script=\"inner.xml\"/></t>");
  write("inner.xml", "<t uuid=\"IN\"><version>3.1</version></t>");
  TaskDescription task;
  DescriptionScript description(&task);
  PairSubscript subscript(dir_.Path().string());
  // Both processors get every pair: one collects the fields, the other loads what a "script" pair
  // names. The set is ordered by pointer value, so no test may depend on which of them runs first.
  XMLScript script(std::set<Script*>{&description, &subscript});
  // The nameless element only carries the first "script" pair. Reading it loads outer.xml, whose s
  // element loads inner.xml, so the display name comes from one file and uuid and version from the
  // other.
  XmlNode start("");
  start.attributes["script"] = u"outer.xml";
  EXPECT_EQ(script.read(&start), ScriptResult::Continue);
  EXPECT_EQ(task.displayName, u"Outer");
  EXPECT_EQ(task.uuid, u"IN");
  EXPECT_EQ(task.loadedMajor, 3u);
  EXPECT_EQ(subscript.owner, &script);
}

TEST_F(SubscriptTest, ScriptsThatNameThemselvesFailInsteadOfRecursingForever) {
  write("loop.xml", "<t script=\"loop.xml\"/>");
  write("a.xml", "<t script=\"b.xml\"/>");
  write("b.xml", "<t script=\"a.xml\"/>");
  // One file names itself, and the other two name each other, so comparing a name with just its
  // direct parent would not catch the second loop. Each start gets new objects, so nothing carries
  // over.
  for (const char* start : {"loop.xml", "a.xml"}) {
    PairSubscript subscript(dir_.Path().string());
    XMLScript script(&subscript);
    EXPECT_EQ(script.evaluatePair("script", String::fromUtf8(start)), ScriptResult::Failed) << start;
  }
}

TEST_F(SubscriptTest, NamesOutsideTheFolderOrMissingNameNothing) {
  testsupport::TempDir outside{"kn_outside"};
  std::ofstream(outside.Path() / "x.xml") << "<t uuid=\"ESCAPED\"/>";
  // The folder has to exist so that "sub/../../" resolves on disk. The refusal then cannot come
  // from a path that merely fails to open.
  std::filesystem::create_directory(dir_.Path() / "sub");
  write("sub/ok.xml", "<t uuid=\"OK\"/>");
  // This path leads to a real, well-formed script. Were the name accepted, the uuid would become
  // "ESCAPED" and the test would show it.
  std::string up = "../" + outside.Path().filename().string() + "/x.xml";
  struct Case {
    std::string name;
    ScriptResult result;
    const char* uuid;
  } cases[] = {
      {up, ScriptResult::Failed, ""},
      {(outside.Path() / "x.xml").string(), ScriptResult::Failed, ""},
      {"sub/../../" + outside.Path().filename().string() + "/x.xml", ScriptResult::Failed, ""},
      {"", ScriptResult::Failed, ""},
      {"missing.xml", ScriptResult::Failed, ""},
      {"sub/ok.xml", ScriptResult::Continue, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskDescription task;
    DescriptionScript description(&task);
    PairSubscript subscript(dir_.Path().string());
    XMLScript script(std::set<Script*>{&description, &subscript});
    kntest::TraceCapture capture;
    EXPECT_EQ(script.evaluatePair("script", String::fromUtf8(c.name)), c.result);
    EXPECT_EQ(task.uuid, String::fromUtf8(c.uuid));
    if (c.result == ScriptResult::Failed) {
      auto lines = capture.take();
      // A refused name is reported just like a missing file, first by the sub-script lookup and
      // then by the script that evaluated the pair.
      EXPECT_TRUE(anyLine(lines, "No such script '" + c.name + "'."));
      EXPECT_TRUE(anyLine(lines, "Failed to process pair script:" + c.name + "."));
    }
  }
}

TEST_F(SubscriptTest, DamagedOrMissingSubscriptsFailTheScript) {
  // The closing tag of t is missing, but the uuid stands before the damage. It must not reach the
  // task, so the whole file has to parse before any pair is passed on.
  write("broken.xml", "<t uuid=\"X\"><version>2.0</version>");
  write("good.xml", "<t uuid=\"GOOD\"/>");
  write("nested.xml", "<t><a script=\"one.xml\"/><b script=\"two.xml\"/></t>");
  write("one.xml", "<t uuid=\"ONE\"/>");
  write("two.xml", "<t><version>5.4</version></t>");
  {
    TaskDescription task;
    DescriptionScript description(&task);
    PairSubscript subscript(dir_.Path().string());
    XMLScript script(std::set<Script*>{&description, &subscript});
    kntest::TraceCapture capture;
    EXPECT_EQ(script.evaluatePair("script", u"broken.xml"), ScriptResult::Failed);
    EXPECT_EQ(task.uuid, u"") << "nothing of a damaged script is taken";
    auto lines = capture.take();
    // Level 4, facility 1, number 105: the syntax error of the sub-script.
    EXPECT_TRUE(anyLine(lines, "E00010069:")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(anyLine(lines, "Failed to process pair script:broken.xml."));
  }
  {
    // A missing script after a good one is an error of its own, never the
    // good one read again.
    TaskDescription task;
    DescriptionScript description(&task);
    PairSubscript subscript(dir_.Path().string());
    XMLScript script(std::set<Script*>{&description, &subscript});
    EXPECT_EQ(script.evaluatePair("script", u"good.xml"), ScriptResult::Continue);
    EXPECT_EQ(task.uuid, u"GOOD");
    // Clearing the field makes a second reading of good.xml visible, since it would set "GOOD"
    // again.
    task.uuid = String();
    kntest::TraceCapture capture;
    EXPECT_EQ(script.evaluatePair("script", u"gone.xml"), ScriptResult::Failed);
    EXPECT_EQ(task.uuid, u"");
    EXPECT_TRUE(anyLine(capture.take(), "No such script 'gone.xml'."));
  }
  // Loading a second sub-script while the first is walked keeps the first alive.
  TaskDescription task;
  DescriptionScript description(&task);
  PairSubscript subscript(dir_.Path().string());
  XMLScript script(std::set<Script*>{&description, &subscript});
  // After one.xml is done the walk returns to nested.xml and goes on to b. Version 5.4 from
  // two.xml proves that the outer tree was still usable then.
  EXPECT_EQ(script.evaluatePair("script", u"nested.xml"), ScriptResult::Continue);
  EXPECT_EQ(task.uuid, u"ONE");
  EXPECT_EQ(task.loadedMajor, 5u);
  EXPECT_EQ(task.loadedMinor, 4u);
}

TEST(ContainedNameTest, OnlyRelativeNamesBelowTheFolder) {
  // Two dots count as a step up only when they are a whole path component, so "..a" and "a.." are
  // ordinary names.
  for (const char* good : {"a.xml", "sub/a.xml", "..a", "a..", "./a"}) EXPECT_TRUE(isContainedName(good)) << good;
  // "a/../../x" goes down one level and up two, ending above the folder. Backslash and drive forms
  // are refused as well, although POSIX treats those characters as ordinary parts of a name.
  for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../../x", "a\\..\\..\\x", "C:x", "\\\\host\\x"})
    EXPECT_FALSE(isContainedName(bad)) << bad;
}

} // namespace
