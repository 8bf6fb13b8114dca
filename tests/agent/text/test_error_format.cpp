/*
 * Checks how an error object becomes plain text, HTML or one part inside a message pattern. An
 * error carries a kind, a code, a message, named fields and possibly a chained cause, and the
 * tests vary these one after another. Messages come from the error itself, from a default text for
 * its code or from the system, so the tests also fix which source wins. The fixture supplies a
 * loaded catalogue, a fixed locale and one simple error that several tests share.
 */
#include "agent/text/ErrorFormat.h"

#include "agent/text/TextFormats.h"

#include "platform/lasterror/SystemMessage.h"

#include "FormatTestSupport.h"

using Processor::String;
using Processor::Variant;
using fmttest::LocaleScope;

namespace {

// The two halves print as one 64-bit tag, the first half on top: {1, 2} shows as 0x100000002.
constexpr Common::ErrorKind kNullKind{0xa05c4c82, 0x7fd2d90b};

class ErrorFormatTest : public ::testing::Test {
protected:
  void SetUp() override { fmttest::loadCatalogue(); }
  LocaleScope scope_{"en_US", "UTC"};
  Common::Error nullRef_{kNullKind, 0x10001, u"Attempt to use null reference."};
};

String sub(const char16_t* pattern, const Common::Error& e) {
  auto f = Processor::createMessageFormat();
  String out;
  // The error travels to the pattern as an ordinary message argument, which must live until format
  // returns.
  Variant arg(e);
  f->format(out, String(pattern), &arg, 1);
  return out;
}

TEST_F(ErrorFormatTest, TextForm) {
  EXPECT_EQ(Processor::formatErrorText(nullRef_),
            String(u"Attempt to use null reference. (0x10001)\n    Tag = 0xA05C4C827FD2D90B"));

  // Text values are quoted, but an empty one shows nothing after the equals sign. Numbers appear
  // in decimal and as 64-bit hex, so -2 becomes 0xFFFFFFFFFFFFFFFE. Commas stand between fields
  // and not before the tag.
  Common::Error fields(Common::ErrorKind{1, 2}, 0x10073, u"No name.",
                       {Common::ErrorField::text("ErrorValue", "14"), Common::ErrorField::text("EnumTypeName", "Type"),
                        Common::ErrorField::num("Count", -2), Common::ErrorField::wtext("Empty", u"")});
  EXPECT_EQ(Processor::formatErrorText(fields),
            String(u"No name. (0x10073)\n    ErrorValue = \"14\",\n    EnumTypeName = \"Type\",\n"
                   u"    Count = -2 (0xFFFFFFFFFFFFFFFE),\n    Empty = \n    Tag = 0x100000002"));

  Common::Error chain(Common::ErrorKind{0, 5}, 0x20001, u"Outer.");
  // A cause follows the outer error on a new line, with a headline and tag of its own.
  chain.append(nullRef_);
  EXPECT_EQ(Processor::formatErrorText(chain),
            String(u"Outer. (0x20001)\n    Tag = 0x5\nAttempt to use null reference. (0x10001)\n    Tag = 0xA05C4C827FD2D90B"));

  EXPECT_EQ(Processor::formatErrorText(Common::Error()), String(u" (0x0)\n    Tag = 0x0"));
  // A number is asked for here, and a field the error lacks reads as 0 instead of failing.
  EXPECT_EQ(Processor::errorFieldText(nullRef_, "Missing", true), String(u"0 (0x0)"));
}

TEST_F(ErrorFormatTest, SystemAndFileLayerMessages) {
  Common::Error system = Common::Error::system(2, Common::ErrorKind{3, 4});
  std::string expected;
  // The expected wording is taken from the platform at run time, so the check does not depend on
  // how the system phrases it.
  ASSERT_TRUE(platform::SystemMessageText(2, &expected));
  String headline = Processor::errorHeadline(system);
  EXPECT_EQ(headline, String::fromUtf8(expected) + String(u" (0xFFF0)"));
  EXPECT_EQ(Processor::systemMessageText(0x7FFFFFF0), String(u"Unknown Win32 error"));
  EXPECT_EQ(Processor::systemMessageText(0), String());

  // An error without text gets the default message of its code, if there is one. Its own text
  // takes precedence, and codes without a default give an empty string.
  Common::Error missing(Common::ErrorKind{}, 0x40011);
  EXPECT_EQ(Processor::errorMessageText(missing), String(u"Specified file does not exist."));
  Common::Error own(Common::ErrorKind{}, 0x40011, u"Own text.");
  EXPECT_EQ(Processor::errorMessageText(own), String(u"Own text."));
  EXPECT_EQ(Processor::errorMessageText(Common::Error(Common::ErrorKind{}, 0x40018)), String());
  EXPECT_EQ(Processor::errorMessageText(Common::Error(Common::ErrorKind{}, 0x50001)), String());
}

// A Win32 cause, chained by appendWin32 as the file layer chains it, shows
// the system's text, never "Unknown".
TEST_F(ErrorFormatTest, ChainedWin32CausesShowTheSystemText) {
  Processor::initTextFormats();
  struct Case { Common::Error error; const char16_t* cause; };
  const Case cases[] = {
      {Common::Error(Common::ErrorKind{}, 0x40011).appendWin32(2), u"No such file or directory (0xFFF0)"},
      {Common::Error(Common::ErrorKind{}, 0x40012).appendWin32(5), u"Permission denied (0xFFF0)"},
      {Common::Error(Common::ErrorKind{}, 0x40013).appendWin32(123),
       u"The filename, directory name, or volume label syntax is incorrect (0xFFF0)"},
      {Common::Error(Common::ErrorKind{}, 0x40014).appendWin32(31),
       u"A device attached to the system is not functioning (0xFFF0)"},
      {Common::Error(Common::ErrorKind{}, 0x40015).appendHResult(0x80004005), u"Unspecified error (0xFFF0)"},
  };
  for (const Case& c : cases) {
    String text = Processor::formatErrorText(c.error);
    SCOPED_TRACE(text.toUtf8());
    // The checks below look at the cause, so a row that failed to chain one must stop here.
    ASSERT_FALSE(c.error.cause().empty());
    EXPECT_EQ(Processor::errorHeadline(c.error.cause()), String(c.cause));
    // indexOf gives a negative result when the text is not found.
    EXPECT_LT(text.indexOf(String(u"Unknown Win32 error")), 0);
  }
  Processor::exitTextFormats();
}

TEST_F(ErrorFormatTest, HtmlFormEscapesWhatItInserts) {
  String out;
  // The html call wraps the result in a page. This error has no fields, which leaves the empty
  // paragraph between headline and tag.
  Processor::createErrorFormat()->html(out, nullRef_);
  EXPECT_EQ(out, String(u"<html><body><p>Attempt to use null reference. (0x10001)</p><p></p><p>\n    Tag = "
                        u"0xA05C4C827FD2D90B</p></body></html>"));

  Common::Error hostile(Common::ErrorKind{}, 0x20002, u"Reply <script>&",
                        {Common::ErrorField::wtext("path", u"C:\\<b>x</b>")});
  // errorHtml gives only the paragraphs, without the page around them. Message and field value are
  // both escaped, while the quotes around the field value are written as they are.
  EXPECT_EQ(Processor::errorHtml(hostile),
            String(u"<p>Reply &lt;script&gt;&amp; (0x20002)</p><p>\n    path = \"C:\\&lt;b&gt;x&lt;/b&gt;\"</p><p>\n"
                   u"    Tag = 0x0</p>"));
}

TEST_F(ErrorFormatTest, ErrorSubformat) {
  // A field picked by name comes without the quotes that the full text puts around it.
  Common::Error fields(kNullKind, 0x10001, u"m", {Common::ErrorField::text("ErrorValue", "14")});
  EXPECT_EQ(sub(u"{0,error,code}", nullRef_), String(u"0x10001"));
  EXPECT_EQ(sub(u"{0,error,tag}", nullRef_), String(u"0xA05C4C827FD2D90B"));
  EXPECT_EQ(sub(u"{0,error,message}", nullRef_), String(u"Attempt to use null reference."));
  EXPECT_EQ(sub(u"{0,error,field,ErrorValue}", fields), String(u"14"));
  EXPECT_EQ(sub(u"<{0,error,other}>", nullRef_), String(u"<>"));
  EXPECT_EQ(sub(u"{0,error,full}", nullRef_), Processor::formatErrorText(nullRef_));
}

} // namespace
