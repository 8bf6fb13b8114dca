// Service-message texts: button captions, the default button, markup removal.
#include "agent/core/Messenger.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace Processor;
using namespace Processor::MessageButton;

uint32_t withDefault(uint32_t buttons, uint32_t index) { return buttons | (index << 20); }

TEST(MessengerTest, DefaultButtonFollowsTheButtonOrder) {
  struct Case {
    uint32_t options;
    uint32_t expected;
  } cases[] = {
      {withDefault(kOk | kCancel, 1), kCancel},
      {withDefault(kOk | kCancel, 0), kOk},
      {withDefault(kNo | kYes, 0), kYes},           // Yes comes before No
      {withDefault(kQuit, 0), kYes},                 // Quit, Reboot, Shutdown answer as Yes
      {withDefault(kRetry | kShutdown, 0), kYes},
      {withDefault(kRetry | kShutdown, 1), kRetry},
      {withDefault(kOk | kCancel, 2), 0},            // fewer buttons than the index
      {withDefault(0x1000 | kNo, 1), 0x1000},
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultButton(c.options), c.expected) << std::hex << c.options;
}

TEST(MessengerTest, CaptionsOfButtonSets) {
  kntest::loadCatalogue();
  struct Case {
    uint32_t options;
    uint32_t flags;
    const char16_t* expected;
  } cases[] = {
      {withDefault(kOk | kCancel, 1), 5, u"O\u2382K/\u2382Cancel(Enter)"},
      {withDefault(kOk | kCancel, 1), 1, u"O\u2382K/\u2382Cancel"},
      {withDefault(kOk | kCancel, 1), 4, u"O\u2382K/\u2382Cancel(Enter)"},
      {withDefault(kOk | kCancel, 1), 7, u"o\u2382k/\u2382cancel(Enter)"},
      {0, 5, u"None"},
      {withDefault(kQuit, 0), 5, u"\u2382Quit"},   // the default is Yes, which is absent
      {kYes | kNo, 0, u"\u2382Yes/\u2382No"},
      {0x1000 | kOk, 0, u"O\u2382K/"},              // a button without caption is empty
  };
  for (const auto& c : cases) {
    String out(u"old");
    buttonCaptions(out, c.options, c.flags);
    EXPECT_EQ(out, String(c.expected)) << std::hex << c.options << " flags " << c.flags;
  }
}

TEST(MessengerTest, MarkupIsRemoved) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"a <b>bold</b> c", u"a bold c"},
      {u"one<endl/>two", u"one two"},
      {u"x > y", u"x > y"},
      {u"open <tag", u"open <tag"},
      {u"\tx", u"\t\tx"},
      {u"12345678\tx", u"12345678\tx"},
      {u"abc\n\ty", u"abc\n\t\ty"},
  };
  for (const auto& c : cases) {
    String text(c.in);
    stripMessageMarkup(text);
    EXPECT_EQ(text, String(c.out));
  }
}

} // namespace
