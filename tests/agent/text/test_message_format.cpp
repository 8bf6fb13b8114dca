/*
 * Checks the message format as a whole: the grammar of patterns, how each kind of argument turns
 * into text, and how the result reaches the caller. Elements in braces name an argument by index
 * and may add a type and a style, and inner elements are replaced before the outer one is read.
 * Most tests use run(), which makes a new format object per call, while others keep one object to
 * check what it remembers. The last test installs the formats into the framework and reaches them
 * through formatMessage and Variant.
 */
#include "agent/text/MessageFormat.h"

#include "agent/core/Binary.h"
#include "agent/core/Trace.h"
#include "agent/text/ErrorFormat.h"
#include "agent/text/TextFormats.h"

#include "FormatTestSupport.h"

#include <vector>

using Processor::String;
using Processor::Variant;
using fmttest::LocaleScope;

namespace {

constexpr char16_t L = Processor::kLiteralToggle;

// Each call starts with a new format object and an empty output, so nothing kept from an earlier
// pattern can affect the result.
String run(const String& pattern, const std::vector<Variant>& args) {
  auto f = Processor::createMessageFormat();
  String out;
  f->format(out, pattern, args.data(), static_cast<int32_t>(args.size()));
  return out;
}

class MessageFormatTest : public ::testing::Test {
protected:
  void SetUp() override { fmttest::loadCatalogue(); }
  LocaleScope scope_{"en_US.UTF-8", "UTC"};
};

struct Case {
  String pattern;
  std::vector<Variant> args;
  String expected;
};

TEST_F(MessageFormatTest, PatternGrammar) {
  // An index with no argument behind it leaves the element in the text, reduced to its index:
  // {5,number} becomes {5}. An unknown type writes nothing. Braces and commas outside an element
  // are plain text, and a toggle character on either side makes them plain inside it too. A comma
  // inside an element starts a new segment, which is why the choice "0#a, b" yields only "a".
  const Case cases[] = {
      {u"A{0}B", {Variant(u"x")}, u"AxB"},
      {u"A{0}B", {}, u"A{0}B"},
      {u"{}", {Variant(u"a")}, u"a"},
      {u"{}", {}, u"{}"},
      {u"{ 1 }", {Variant(u"a"), Variant(u"b")}, u"b"},
      {u"{-1}", {Variant(u"a"), Variant(u"b"), Variant(u"c")}, u"{-1}"},
      {u"{3}", {Variant(u"a"), Variant(u"b"), Variant(u"c")}, u"{3}"},
      {u"{5,number}", {Variant(u"a"), Variant(u"b")}, u"{5}"},
      {u"{x}", {Variant(u"a")}, u"a"},  // an index without digits reads as 0
      {u"a{0,nosuchtype}b", {Variant(u"x")}, u"ab"},
      {u"a}b,c", {}, u"a}b,c"},
      {String(u"") + L + u"{0}" + L, {Variant(u"x")}, u"{0}"},
      {String(u"") + L, {}, u""},
      {String(u"a") + L + u"," + L + u"b{0}", {Variant(u"x")}, u"a,bx"},
      {u"{0}{1}", {Variant(u"x"), Variant(u"y")}, u"xy"},
      {u"{0, choice, 0#file|0<folder}", {Variant(int32_t{0})}, u"file"},
      {u"{0,choice,0#a, b|1#c}", {Variant(int32_t{0})}, u"a"},
      {u"{0,choice,1#x {1} y}", {Variant(int32_t{1}), Variant(u"mid")}, u"x mid y"},
      {u"{0,time_span}", {Variant::date(5000)}, u"<invalid time span>"},
      {u"{0,time_span}", {Variant(uint32_t{3723000})}, u"01:02:03"},
      {u"{0,time_span}", {Variant(61000.9)}, u"00:01:01"},
      {u"{0,number,integer,#,##0}", {Variant(1234.5)}, u"1234"},
      {u"{0,number,hex}", {Variant(uint32_t{255})}, u"FF"},
      {u"{0,number,simple}", {Variant(uint32_t{1234567})}, u"1234567"},
      {u"{0,number}", {Variant(uint32_t{1234567})}, u"1,234,567"},
      {u"{0,number,hex}", {Variant(u"ab")}, u""},
      {u"{0}", {Variant()}, u"<void>"},
      {u"{0}", {Variant(true)}, u"true"},
      {u"{0}", {Variant(false)}, u"false"},
      {u"{0}", {Variant(1234.5)}, u"1,234.50"},
      {u"{0}", {Variant::identifier("narrow")}, u"narrow"},
      {u"{0,size}", {Variant(uint32_t{1536})}, u"1.500 KB"},
      {u"{0,size,bytes}", {Variant(uint32_t{2048})}, u"2,048 bytes"},
      {u"{0,date,short}", {Variant(u"as is")}, u"as is"},
      {u"{0,date}", {Variant(true)}, u"<invalid date>"},
      {u"{0,date_time,short}", {Variant(int32_t{86400})}, u"1/2/1970 12:00:00 AM"},
      {u"{0,date_time}", {Variant(int64_t{86400000})}, u"1/2/1970 12:00:00 AM"},
      {u"{0,date,full}", {Variant::date(0)}, u"Thursday, January 1, 1970"},
      {u"{0,time}", {Variant::date(45296000)}, u"12:34:56 PM"},
      // An open element keeps only its current segment.
      {u"ab{0,number", {Variant(uint32_t{1})}, u"number"},
  };
  // Some rows depend on units. A time span counts milliseconds, so 3723000 is 1 hour, 2 minutes
  // and 3 seconds. For date_time, the 32-bit integer 86400 is read as seconds and the 64-bit
  // 86400000 as milliseconds, and both give 2 January 1970. Sizes divide by 1024, so 1536 shows as
  // 1.500 KB.
  for (const Case& c : cases) EXPECT_EQ(run(c.pattern, c.args), c.expected) << c.pattern.toUtf8();
}

// One object formats the same patterns again with other arguments: what it
// keeps of a pattern must not keep the texts of the arguments.
TEST_F(MessageFormatTest, KeptFormatFollowsTheArguments) {
  // Rows with the same pattern differ in their arguments, so a result stored with the pattern
  // would show up as the previous row's text. In {{0},number} the inner element supplies the
  // index: with 1 as the first argument the outer element becomes {1,number} and prints 42, and
  // with 0 it prints that 0.
  const Case cases[] = {
      {u"A{0}B", {Variant(u"x")}, u"AxB"},
      {u"A{0}B", {Variant(u"y")}, u"AyB"},
      {u"A{0}B", {}, u"A{0}B"},
      {u"{0,choice,0#file|0<folder}", {Variant(int32_t{0})}, u"file"},
      {u"{0,choice,0#file|0<folder}", {Variant(int32_t{2})}, u"folder"},
      {u"{0,choice,1#x {1} y|1<z {1}}", {Variant(int32_t{1}), Variant(u"one")}, u"x one y"},
      {u"{0,choice,1#x {1} y|1<z {1}}", {Variant(int32_t{5}), Variant(u"two")}, u"z two"},
      // The index itself comes from a nested element.
      {u"{{0},number}", {Variant(uint32_t{1}), Variant(uint32_t{42})}, u"42"},
      {u"{{0},number}", {Variant(uint32_t{0}), Variant(uint32_t{42})}, u"0"},
      {u"{{0},number}", {Variant(uint32_t{1})}, u"{1}"},
      {u"{0,number}", {Variant(uint32_t{1234567})}, u"1,234,567"},
      {u"{0,number}", {Variant(uint32_t{7})}, u"7"},
      {u"ab{0,number", {Variant(uint32_t{1})}, u"number"},
  };
  auto f = Processor::createMessageFormat();
  // On the second pass the object has already met all of these patterns, so the rows that come
  // first in the list are tested against kept state as well.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      String out;
      f->format(out, c.pattern, c.args.data(), static_cast<int32_t>(c.args.size()));
      EXPECT_EQ(out, c.expected) << c.pattern.toUtf8() << " pass " << pass;
    }
  }
}

TEST_F(MessageFormatTest, BinaryAndErrorArguments) {
  Processor::RefPtr<Processor::Binary> bytes = Processor::Binary::create(3);
  EXPECT_EQ(run(u"{0}", {Variant(std::move(bytes))}), String(u"<binary data>"));
  Common::Error e(Common::ErrorKind{0xa05c4c82, 0x7fd2d90b}, 0x10001, u"Attempt to use null reference.");
  EXPECT_EQ(run(u"x: {0}", {Variant(e)}),
            String(u"x: Attempt to use null reference. (0x10001)\n    Tag = 0xA05C4C827FD2D90B"));
}

TEST_F(MessageFormatTest, AppendsToWhatOutHolds) {
  auto f = Processor::createMessageFormat();
  String out(u">");
  Variant arg(u"x");
  // The result is the length of the whole output, including the > that was there before: 1 + 3 =
  // 4.
  EXPECT_EQ(f->format(out, String(u"[{0}]"), &arg, 1), 4);
  EXPECT_EQ(out, String(u">[x]"));
}

TEST_F(MessageFormatTest, FormatToBufferCopiesOnlyWhatFits) {
  auto f = Processor::createMessageFormat();
  Variant arg(u"xyz");
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The text needs 7 characters and the buffer offers 5, so nothing is written and the needed
  // length comes back. A pattern length of -1 means the pattern ends at its terminator.
  EXPECT_EQ(f->formatToBuffer(buffer, 5, u"ab{0}cd", -1, &arg, 1), 7);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(f->formatToBuffer(buffer, 7, u"ab{0}cd", -1, &arg, 1), 7);
  EXPECT_EQ(String(buffer, 7), String(u"abxyzcd"));
  EXPECT_EQ(buffer[7], u'#');  // exactly the capacity: no terminator
  // The explicit length 7 ends the pattern before XX. With room for 8, a terminator follows the
  // text, and the next check relies on it to find the end.
  EXPECT_EQ(f->formatToBuffer(buffer, 8, u"ab{0}cdXX", 7, &arg, 1), 7);
  EXPECT_EQ(String(buffer), String(u"abxyzcd"));
}

TEST_F(MessageFormatTest, DeepNestingStaysBounded) {
  String pattern;
  // A recursion for each of these 100000 open braces could exhaust the stack. The test asks only
  // that the call returns and that the output is shorter than the pattern.
  for (int i = 0; i < 100000; ++i) pattern.append(u"{");
  Variant arg(u"x");
  String out = run(pattern, {arg});
  EXPECT_LT(out.length(), 100000);
  // Nesting within the limit formats inner elements first.
  EXPECT_EQ(run(u"{0,choice,1#<{1,choice,2#{2}}>}", {Variant(int32_t{1}), Variant(int32_t{2}), Variant(u"in")}),
            String(u"<in>"));
}

TEST_F(MessageFormatTest, CataloguePatterns) {
  EXPECT_EQ(run(Processor::catalogueText(1188), {Variant(u"Backup"), Variant(u"OK")}), String(u"Backup: OK"));
  String p = Processor::catalogueText(748);
  // The first argument steers the catalogue text: 0 gives the short message without a position,
  // and 2 adds the line and column from the other arguments.
  EXPECT_EQ(run(p, {Variant(int32_t{0}), Variant(int32_t{3}), Variant(int32_t{7})}),
            String(u"Incorrect XML syntax."));
  EXPECT_EQ(run(p, {Variant(int32_t{2}), Variant(int32_t{3}), Variant(int32_t{7})}),
            String(u"2 line(3): column(7) : Error: incorrect XML syntax."));
}

// A test object that can describe itself. It offers a type name and a member value, and the value
// given to the constructor decides which of the two the formatter ends up showing.
class Described : public Processor::ObjectDescription, public Processor::MemberValue {
public:
  explicit Described(Variant value) : value_(std::move(value)) {}
  Processor::InterfaceRef queryInterface(uint32_t id) override {
    return Processor::queryInterfaces<Processor::ObjectDescription, Processor::MemberValue>(this, id);
  }
  Processor::MetaClass* metaClass() override { return Processor::ObjectDescription::metaClass(); }
  Processor::InterfaceRef member(const char*, int32_t) override {
    // The object answers for any member name with its own MemberValue interface. The holder owns
    // the reference from queryInterface, and detach hands it to the caller without releasing it.
    return Processor::InterfaceHolder(queryInterface(Processor::MemberValue::kInterfaceId)).detach();
  }
  const char* typeName() override { return "Task"; }
  void value(Variant& out) override { out = value_; }

private:
  Variant value_;
};

// Adds no description to the bare interface, so the formatter has nothing to show but its fallback
// text.
class Plain : public Processor::Interface {};

Variant described(const Processor::RefPtr<Described>& object) {
  // The cast names ObjectDescription as the path to Interface, because Described has a second
  // parent, MemberValue.
  Processor::Interface* base = static_cast<Processor::ObjectDescription*>(object.get());
  return Variant(Processor::RefPtr<Processor::Interface>(base));
}

TEST_F(MessageFormatTest, InterfaceArgumentsDescribeThemselves) {
  auto named = Processor::makeRef<Described>(Variant(u"nightly"));
  auto numbered = Processor::makeRef<Described>(Variant(int32_t{3}));
  auto plain = Processor::makeRef<Plain>();
  ASSERT_TRUE(named && numbered && plain);
  // A text value is shown as it is. A number is not accepted as a name, so the second object falls
  // back to its type name in angle brackets.
  EXPECT_EQ(run(u"{0}", {described(named)}), String(u"nightly"));
  EXPECT_EQ(run(u"{0}", {described(numbered)}), String(u"<Task>"));
  EXPECT_EQ(run(u"{0}", {Variant(Processor::RefPtr<Processor::Interface>(plain))}), String(u"<unknown interface>"));
}

TEST_F(MessageFormatTest, ConversionsThatFailAreThrown) {
  // A text cannot be converted to an error object, and the exception passes through format to the
  // caller instead of leaving an empty element.
  EXPECT_THROW(run(u"{0,error,full}", {Variant(u"no error")}), Processor::Variant::Error);
}

TEST_F(MessageFormatTest, InstalledIntoTheFramework) {
  // From here until exitTextFormats, Variant conversions to and from text are checked against the
  // installed formats.
  Processor::initTextFormats();
  Variant args[2] = {Variant(uint32_t{1536}), Variant(u"x")};
  EXPECT_EQ(Processor::formatMessage(String(u"{0,size} {1}"), args, 2), String(u"1.500 KB x"));
  EXPECT_EQ(Variant(int64_t{-5}).toString(), String(u"-5"));
  EXPECT_EQ(Variant(1234.5).toString(), String(u"1,234.50"));
  EXPECT_EQ(Variant::date(86400000).toString(), String(u"1/2/1970 12:00:00 AM"));
  // Date parsing accepts both the fixed UTC form and the form of the current locale, and the two
  // texts name the same moment.
  EXPECT_EQ(Variant::parse(String(u"1970-01-02 00:00:00 UNC"), Variant::TDate).toDate(), 86400000.0);
  EXPECT_EQ(Variant::parse(String(u"1/2/1970 12:00:00 AM"), Variant::TDate).toDate(), 86400000.0);
  // Number parsing understands size units and hex: 10 KB is 10 * 1024 = 10240, and 0x1F is 31.
  EXPECT_EQ(Variant::parse(String(u"10 KB"), Variant::TDouble).toDouble(), 10240.0);
  EXPECT_EQ(Variant::parse(String(u"0x1F"), Variant::TULong).toULong(), 31u);
  Processor::exitTextFormats();
}

} // namespace
