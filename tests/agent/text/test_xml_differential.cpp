// The agent's reader and libxml2 agree on the structure of well-formed
// documents: element names, nesting, attribute values and the non-blank
// characters of each element's own text.
#include "XmlTestSupport.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

using namespace Processor;

namespace {

// The reader folds a run of blanks to one space and libxml2 keeps the run, so both sides drop all
// four XML blanks before comparing: "a b" becomes "ab".
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// An element's texts are joined ahead of its children, so where a text stood between children is
// not compared: <a>x<b/>y</a> gives "<a>xy<b></></>".
std::string describeOurs(const XmlNode* n) {
  std::string s = "<" + n->name;
  for (const auto& [k, v] : n->attributes) s += " " + k + "=" + squeeze(v.toUtf8());
  std::string text;
  for (const auto& t : n->texts) text += t.toUtf8();
  s += ">" + squeeze(text);
  for (const XmlNode* c : n->children) s += describeOurs(c);
  return s + "</>";
}

// Must build the same string as describeOurs for an equal tree, so child elements collect in kids
// and follow the text. Comments and instructions are skipped.
std::string describeTheirs(xmlNode* n) {
  std::string s = "<" + std::string(reinterpret_cast<const char*>(n->name));
  std::map<std::string, std::string> attrs;
  for (xmlAttr* a = n->properties; a; a = a->next) {
    // Returns a string the caller must free, or null for no content; it is copied into the map
    // first.
    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
    attrs[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
  }
  for (const auto& [k, v] : attrs) s += " " + k + "=" + squeeze(v);
  std::string text, kids;
  for (xmlNode* c = n->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) text += reinterpret_cast<const char*>(c->content);
    else if (c->type == XML_ELEMENT_NODE) kids += describeTheirs(c);
  }
  return s + ">" + squeeze(text) + kids + "</>";
}

// Each choice must keep the document well-formed, or the comparison proves nothing.
std::string randomDocument(std::mt19937& rng) {
  auto pick = [&](std::initializer_list<const char*> options) {
    auto it = options.begin();
    std::advance(it, rng() % options.size());
    return std::string(*it);
  };
  auto space = [&] { return pick({"", " ", "\r\n\t", "  "}); };
  // No option holds a raw quote, which would end a value, or a "]", which could form the forbidden
  // "]]>" in content.
  auto text = [&] { return pick({"x", "a b", "&amp;", "&lt;&gt;", "&#65;&#x42;", "q&apos;&quot;", ">", "1.5"}); };
  std::string out = pick({"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", "<!-- head -->"});
  std::function<void(int)> element = [&](int depth) {
    std::string name = pick({"a", "b-c", "d.e", "_f", "g1"});
    out += "<" + name;
    int attrs = static_cast<int>(rng() % 3);
    // The leading blank keeps attributes apart and the index keeps their names unique.
    for (int i = 0; i < attrs; ++i) out += " k" + std::to_string(i) + space() + "=" + space() + "\"" + space() + text() + space() + "\"";
    out += space();
    if (rng() % 4 == 0) {
      out += "/>";
      return;
    }
    out += ">";
    // Past depth 4 an element has one item, hence at most one child, so the tree stops branching
    // and soon ends.
    int items = depth > 4 ? 1 : static_cast<int>(rng() % 5);
    for (int i = 0; i < items; ++i) {
      switch (rng() % 5) {
      case 0: element(depth + 1); break;
      case 1: out += space() + text() + space(); break;
      case 2: out += "<![CDATA[" + pick({"p q", "<&>", "]x"}) + "]]>"; break;
      // Single hyphens only: XML forbids "--" inside a comment, and libxml2 would refuse it.
      case 3: out += "<!-- c - d -->"; break;
      default: out += "<?pi x?>"; break;
      }
    }
    out += "</" + name + space() + ">";
  };
  element(0);
  return out + space();
}

TEST(XmlDifferentialTest, AgreesWithLibxml2OnWellFormedDocuments) {
  std::mt19937 rng(2024);
  for (int i = 0; i < 300; ++i) {
    std::string doc = randomDocument(rng);
    auto theirs = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "doc.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A null here means the generator wrote a malformed document, not that the reader is wrong.
    ASSERT_TRUE(theirs) << doc;
    MemoryFile in(doc);
    XmlDocument ours;
    int32_t line, column;
    ASSERT_TRUE(ours.load(in, line, column)) << doc << "\nat " << line << ":" << column;
    EXPECT_EQ(describeOurs(ours.root), describeTheirs(xmlDocGetRootElement(theirs))) << doc;
    xmlFreeDoc(theirs);
  }
}

TEST(XmlDifferentialTest, RejectsWhatLibxml2Rejects) {
  const char* bad[] = {"<a>", "<a></b>", "<a x='1' x='2'/>", "<a>&bogus;</a>", "<a><b></a></b>", "<a/><b/>", "<a x=1/>", "<1a/>"};
  for (const char* doc : bad) {
    auto theirs = xmlReadMemory(doc, static_cast<int>(strlen(doc)), "doc.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Keeps the list honest: each entry must be malformed for libxml2 too.
    EXPECT_EQ(theirs, nullptr) << doc;
    xmlFreeDoc(theirs);
    EXPECT_FALSE(xmltest::load(doc).ok) << doc;
  }
}

} // namespace
