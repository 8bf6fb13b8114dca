/*
 * Checks an XML tree, its document and an in-memory stream by building or loading small inputs and
 * comparing dumps, saved bytes and error codes. A node keeps its children beside a list of text
 * segments: texts[i] stands before children[i] and the last text follows the last child, so there
 * is one text more than there are children. Attached nodes belong to the tree, while a removed one
 * is the caller's to delete. The final test runs the whole path on one document: repeated loads,
 * edits, a cut, a copy, then a failed load.
 */
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Processor;
using xmltest::dump;

namespace {

// The raw pointer is handed to appendChild or insertChild and not deleted here; only a node taken
// out again needs a delete.
XmlNode* leaf(const char* name) { return new XmlNode(name); }

TEST(XmlNodeTest, InsertChildPositionsKeepOneSegmentMoreThanChildren) {
  // k is where the new empty text lands, from texts {a, b}: 2 gives {a, b, ""}, 1 gives {a, "",
  // b}, 0 gives {"", a, b}. So y comes before x for both 0 and 1, and after it for 2. In a dump
  // each child prints its own empty text first, hence the doubled brackets.
  struct Case { size_t k; const char* expected; } cases[] = {
    {2, "r{}[a]x{}[][b]y{}[][]"},
    {1, "r{}[a]y{}[][]x{}[][b]"},
    {0, "r{}[]y{}[][a]x{}[][b]"},
  };
  for (const auto& c : cases) {
    XmlNode r("r");
    r.texts[0] = String(u"a");
    r.appendChild(leaf("x"));
    // Appending x added the second text, so texts[1] exists only from here on.
    r.texts[1] = String(u"b");
    XmlNode* y = leaf("y");
    r.insertChild(c.k, y);
    EXPECT_EQ(dump(&r), c.expected) << "k=" << c.k;
    EXPECT_EQ(y->parent, &r);
    EXPECT_EQ(r.texts.size(), r.children.size() + 1);
  }
}

TEST(XmlNodeTest, RemoveChildJoinsTheNeighbouringTexts) {
  XmlNode r("r");
  XmlNode* c = leaf("c");
  r.appendChild(c);
  r.texts[0] = String(u"a");
  r.texts[1] = String(u"b");
  XmlNode stranger("s");
  // A node that is not a child is refused and the tree stays as it was, which the dump below
  // relies on.
  EXPECT_FALSE(r.removeChild(&stranger));
  ASSERT_TRUE(r.removeChild(c));
  EXPECT_EQ(dump(&r), "r{}[ab]");
  // After removeChild the tree no longer holds c, so r's destructor will not free it.
  delete c;
}

TEST(XmlNodeTest, DeepCopyRelinksParentsAndIsIndependent) {
  XmlNode r("r");
  r.attributes["z"] = String(u"1");
  r.appendChild(leaf("c"));
  r.children[0]->appendChild(leaf("d"));
  r.texts[1] = String(u"t");
  XmlNode copy(r);
  EXPECT_TRUE(sameTree(&r, &copy));
  // The copy's root hangs under nothing; each parent below must point into the copy, or it would
  // dangle once the source is gone.
  EXPECT_EQ(copy.parent, nullptr);
  EXPECT_EQ(copy.children[0]->parent, &copy);
  EXPECT_EQ(copy.children[0]->children[0]->parent, copy.children[0]);
  copy.children[0]->name = "changed";
  EXPECT_EQ(r.children[0]->name, "c");
}

TEST(XmlNodeTest, AttributesAreSavedInNameOrder) {
  XmlDocument doc;
  doc.setRoot(new XmlNode("e"));
  // Set out of order on purpose, so that insertion order would fail the comparison.
  for (const char* n : {"z", "a", "m"}) doc.root->attributes[n] = String(n);
  EXPECT_EQ(xmltest::save(doc, kXmlNoDeclaration), "<e a=\"a\" m=\"m\" z=\"z\" />\r\n");
}

TEST(XmlNodeTest, AttributeGetters) {
  XmlNode e("e");
  e.attributes["n"] = String(u"12ab");
  e.attributes["letters"] = String(u"abc");
  e.attributes["spaced"] = String(u"  42");
  e.attributes["big"] = String(u"99999999999");
  e.attributes["negative"] = String(u"-1");
  e.attributes["wide"] = String(u"\u0141x");
  // Leading spaces are skipped and digits are read up to the first other character. A value too
  // big for 32 bits is held at the maximum, and a negative one gives 0 instead of wrapping. The
  // default 7 is only for an absent attribute: "abc" is present and gives 0.
  struct Case { const char* name; uint32_t expected; } cases[] = {
    {"n", 12}, {"letters", 0}, {"spaced", 42}, {"big", 0xFFFFFFFFu}, {"negative", 0}, {"missing", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(e.getAttributeUInt(c.name, 7), c.expected) << c.name;
  EXPECT_EQ(e.getAttribute("missing", String(u"d")), String(u"d"));
  // Narrowing keeps the low byte of each UTF-16 unit: 0x0141 becomes 0x41, so the result is "Ax".
  EXPECT_EQ(e.getAttributeNarrow("wide", ""), std::string("\x41x"));
  EXPECT_EQ(e.getAttributeNarrow("missing", "d"), "d");
  EXPECT_EQ(e.findChild("none"), nullptr);
}

TEST(XmlNodeTest, Base64TextRoundTripsAndSurvivesShortReads) {
  std::string bytes(4000, '\0');
  // 7 is odd, so the low byte runs through all 256 values, zero bytes included.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  for (size_t step : {size_t(100000), size_t(100)}) {
    XmlNode e("e");
    xmltest::TrickleFile in(bytes, step);
    e.setBase64Text(in);
    // 4000 bytes make 1334 groups of three, the last one padded, and 1334 * 4 = 5336. Encoding
    // each 100-byte piece by itself would give 40 * 136 = 5440, so groups must carry over from one
    // read to the next.
    EXPECT_EQ(e.texts[0].length(), 5336) << "step " << step;
    auto file = e.decodeBase64Text();
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 4000u);
    std::string back(4000, '\0');
    ASSERT_TRUE(readFull(*file, back.data(), back.size()));
    EXPECT_EQ(back, bytes);
  }
  XmlNode empty("e");
  auto file = empty.decodeBase64Text();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 0u);
  // Text that cannot be decoded gives null, unlike empty text, which gives a file of size 0.
  empty.texts[0] = String(u"@@@@");
  EXPECT_EQ(empty.decodeBase64Text(), nullptr);
}

TEST(MemoryFileTest, ReadsInPiecesThenNothing) {
  MemoryFile f(std::string("0123456789"));
  char buf[4];
  std::vector<size_t> counts;
  for (int i = 0; i < 4; ++i) {
    // Preset to a value no read can return, so the final 0 must have been written by read itself.
    size_t n = 99;
    f.read(buf, 4, n);
    counts.push_back(n);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2, 0}));
  f.seek_end(-3);
  size_t n = 0;
  f.read(buf, 4, n);
  EXPECT_EQ(std::string(buf, n), "789");
  // Seeking beyond the ten bytes is allowed: the read then yields nothing and records no error.
  f.seek_set(20);
  f.read(buf, 4, n);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(f.succeeded());
  f.lock_shared(0, 1, false);
  EXPECT_EQ(f.errorCode(), kStreamNotSupported);
}

TEST(XmlDocumentTest, SaveFlags) {
  XmlDocument doc;
  doc.setRoot(new XmlNode("r"));
  doc.root->appendChild(leaf("c"));
  // Flags 6 and 5 share the bit 4 and both drop the declaration; 6 adds the byte order mark and 5
  // indents with tabs. The closing line break is written in every case.
  struct Case { uint32_t flags; std::string expected; } cases[] = {
    {0, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<r><c /></r>\r\n"},
    {6, "\xEF\xBB\xBF<r><c /></r>\r\n"},
    {5, "<r>\r\n\t<c />\r\n</r>\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmltest::save(doc, c.flags), c.expected) << c.flags;
  // Binary output wins over indentation when both are asked for.
  EXPECT_EQ(xmltest::save(doc, kXmlBinary | kXmlIndent).substr(0, 4), "BXML");
  StringOutputFile out;
  // A document without a root writes nothing and does not even flush.
  XmlDocument().save(out, 0);
  EXPECT_EQ(out.bytes(), "");
  EXPECT_EQ(out.flushes(), 0);
}

TEST(XmlDocumentTest, LoadOutcomes) {
  // Around the root, a byte order mark, a declaration, white space and comments are accepted;
  // other text or a second root fails the load.
  struct Case { const char* name; std::string bytes; bool ok; } cases[] = {
    {"bom then text", "\xEF\xBB\xBF<a>x</a>", true},
    {"declaration, comment after root", "<?xml version=\"1.0\"?>\r\n<a/>\r\n<!-- end -->\r\n", true},
    {"binary version 3", std::string("BXML\x03\x01", 6), false},
    {"text after the root", "<a/>x", false},
    {"second root", "<a/><b/>", false},
    {"empty", "", false},
    {"text first", "x<a/>", false},
    {"unclosed", "<a><b></b>", false},
  };
  for (const auto& c : cases) {
    auto r = xmltest::load(c.bytes);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (!r.ok) {
      EXPECT_EQ(r.tree, "(none)") << c.name << ": a failed load leaves no partial tree";
    }
  }
}

TEST(XmlDocumentTest, ShortWritesAreRecordedOnTheStream) {
  class Full : public o_file {
  public:
    // Takes at most 5 bytes a call and reports failure once the 20 are used up: with full calls,
    // the fourth returns false although it took its bytes.
    bool write(const void*, size_t length, size_t& count) override { count = std::min<size_t>(length, 5); return count > 0 && (left_ -= count) > 0; }
    long left_ = 20;
  } out;
  XmlDocument doc;
  doc.setRoot(new XmlNode("root"));
  doc.root->texts[0] = String(u"a text long enough to fill the sink");
  doc.save(out, 0);
  EXPECT_EQ(out.errorCode(), kStreamShortWrite);
}

} // namespace

namespace {

// A loaded tree lives in its document's storage: it is changed, extended
// and cut like any tree, copies of it are independent of it, and a document
// loaded again and again holds only its last tree.
TEST(XmlDocumentTest, LoadedTreesChangeLikeBuiltOnesAndCopiesOutliveThem) {
  const std::string text =
      "<log a=\"1\" b=\"\xC3\xA9t\xC3\xA9 long enough to be laid out apart from the node\">"
      "head<e id=\"7\">one</e>mid<e id=\"8\"><f/>two</e>tail</log>";
  // Declared outside the block so that it outlives the document it is copied from.
  std::unique_ptr<XmlDocument> copy;
  XmlNode* cut = nullptr;
  {
    XmlDocument d;
    for (int round = 0; round < 3; ++round) {
      // The middle round loads a different document, so anything left over from it would show in
      // the dump after the third.
      MemoryFile in(round == 1 ? std::string("<other x='y'>z</other>") : text);
      int32_t line = 0, column = 0;
      ASSERT_TRUE(d.load(in, line, column));
    }
    ASSERT_EQ(dump(d.root), "log{a=1;b=\xC3\xA9t\xC3\xA9 long enough to be laid out apart from the node;}[head]"
                            "e{id=7;}[one][mid]e{id=8;}[]f{}[][two][tail]");
    XmlNode* root = d.root;
    root->attributes["c"] = String(u"new");
    root->attributes["a"] = String(u"changed");
    root->texts[0].append(String(u" more"));
    root->appendChild(new XmlNode("added"));
    // Index 1 is still the element with id 8, because the first child is cut only afterwards.
    root->children[1]->appendChild(new XmlNode("deeper"));
    cut = root->children[0];
    // The cut joins "head more" and "mid" into "head moremid".
    ASSERT_TRUE(root->removeChild(cut));
    EXPECT_EQ(dump(d.root), "log{a=changed;b=\xC3\xA9t\xC3\xA9 long enough to be laid out apart from the node;c=new;}"
                            "[head moremid]e{id=8;}[]f{}[][two]deeper{}[][][tail]added{}[][]");
    EXPECT_EQ(dump(cut), "e{id=7;}[one]");
    delete cut;  // a node of the loaded tree: its storage stays with the document
    copy = std::make_unique<XmlDocument>(d);
    EXPECT_TRUE(sameTree(copy->root, d.root));
    // Open elements with names too long to be kept in place are destroyed
    // once each.
    MemoryFile bad("<log><an_element_left_open_with_a_long_name x='1'><another_element_left_open_too></log>");
    int32_t line = 0, column = 0;
    // A failed load also drops the tree that was there before, so root is null and not the edited
    // log.
    EXPECT_FALSE(d.load(bad, line, column));
    EXPECT_EQ(d.root, nullptr);
  }
  // The copy reads nothing of the document that is gone.
  EXPECT_EQ(xmltest::save(*copy, kXmlNoDeclaration),
            "<log a=\"changed\" b=\"\xC3\xA9t\xC3\xA9 long enough to be laid out apart from the node\" c=\"new\">"
            "head moremid<e id=\"8\"><f />two<deeper /></e>tail<added /></log>\r\n");
  EXPECT_EQ(copy->root->children[0]->parent, copy->root);
}

} // namespace
