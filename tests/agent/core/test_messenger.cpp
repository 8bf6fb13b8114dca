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

// The routine as it was before it ran in one pass (it moved the rest of
// the text for every tag and tab): what it made is what must be rendered.
void formerStripMessageMarkup(String& text) {
  int32_t i = 0, column = 0, open = -1;
  while (i < text.length()) {
    char16_t c = text.charAt(i);
    if (c == u'\t' && column < 8) {
      text.insert(i + 1, u'\t');
      i += 2;
      ++column;
      continue;
    }
    if (c == u'\n') column = 0;
    if (c == u'<') open = i;
    if (c == u'>' && open >= 0) {
      String name;
      text.extract(open + 1, i - open - 1, name);
      text.remove(open, i - open + 1);
      i = open;
      if (name == String(u"endl/")) text.insert(open, u' ');
      open = -1;
      continue;
    }
    ++i;
    ++column;
  }
}

TEST(MessengerTest, MarkupIsRemoved) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      // tags
      {u"a <b>bold</b> c", u"a bold c"},
      {u"a<b>c", u"ac"},
      {u"one<endl/>two", u"one two"},
      {u"<ENDL/>x<endl />y<endl/ >z", u"xyz"},
      {u"<>x", u"x"},
      // unfinished and nested markup: the last "<" opens the tag
      {u"x > y", u"x > y"},
      {u"open <tag", u"open <tag"},
      {u"no markup < at all", u"no markup < at all"},
      {u"a<b<c>d", u"a<bd"},
      {u"<a<endl/>>b", u"<a >b"},
      {u"a<b>>c", u"a>c"},
      {u"<b>x</b", u"x</b"},
      // entities are not markup: they stay as written
      {u"&lt;b&gt; &amp; &#27;", u"&lt;b&gt; &amp; &#27;"},
      // tabs: doubled in the first eight columns of the text, after a line
      // feed in the next seven; a tag's units count, its ">" does not
      {u"\tx", u"\t\tx"},
      {u"1234567\tx", u"1234567\t\tx"},
      {u"12345678\tx", u"12345678\tx"},
      {u"abc\n\ty", u"abc\n\t\ty"},
      {u"\n123456\tx", u"\n123456\t\tx"},
      {u"\n1234567\tx", u"\n1234567\tx"},
      {u"\t\t\t\t\t\t\t\t\t", u"\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"},
      {u"<b>123456\tx", u"123456\tx"},
      {u"<b>12345\tx", u"12345\t\tx"},
      {u"<a\tb>1234\tx", u"1234\tx"},
      {u"<endl/>123456\tx", u" 123456\tx"},
      {u"<x\n>123456\tx", u"123456\t\tx"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    String text(c.in);
    stripMessageMarkup(text);
    EXPECT_EQ(text, String(c.out)) << String(c.in).toUtf8();
    String former(c.in);
    formerStripMessageMarkup(former);
    EXPECT_EQ(text, former) << String(c.in).toUtf8();
  }
}

// Texts made of the units that matter, in every mix: the one pass renders
// each as the former routine did.
TEST(MessengerTest, MarkupRemovalMatchesTheFormerRoutine) {
  const char16_t alphabet[] = u"<>\t\nendl/ bx";
  const int32_t kinds = int32_t(sizeof alphabet / sizeof alphabet[0]) - 1;
  uint32_t seed = 12345;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 20000; ++round) {
    String text;
    const int32_t length = int32_t(next() % 40);
    for (int32_t k = 0; k < length; ++k) {
      // "<endl/>" now and then, so that the blank it leaves is met too.
      if (next() % 16 == 0) text.append(String(u"<endl/>"));
      else text.append(alphabet[next() % uint32_t(kinds)]);
    }
    String former(text), now(text);
    formerStripMessageMarkup(former);
    stripMessageMarkup(now);
    ASSERT_EQ(now, former) << text.toUtf8();
  }
}

} // namespace

namespace {

using namespace Processor;
using namespace Processor::MessageButton;

class AnsweringMessenger : public Messenger {
public:
  uint32_t onMessage(const Network::ServiceMessage& message) override {
    ++calls;
    return message.options & kCancel ? kCancel : kOk;
  }
  void withdraw(uint32_t) override {}
  void detachConnection() override {}
  int calls = 0;
};

Network::ServiceMessage message(uint32_t options, const char16_t* details = u"More") {
  Network::ServiceMessage m;
  m.message_id = 41;
  m.code = 0x00070123;
  m.message_text = u"Disk full";
  m.details = details;
  m.options = options;
  return m;
}

TEST(MessengerDispatchTest, TheAnswerGoesBackUnderTheMessageId) {
  kntest::loadCatalogue();
  auto messenger = makeRef<AnsweringMessenger>();
  Network::ServiceResponse response;
  messenger->dispatch(message(kOk | kCancel), response);
  EXPECT_EQ(response.message_id, 41u);
  EXPECT_EQ(response.response_code, kCancel);
  EXPECT_EQ(messenger->calls, 1);
  InterfaceHolder asMessenger(messenger->queryInterface(Messenger::kInterfaceId));
  EXPECT_TRUE(asMessenger.as<Messenger>());
  EXPECT_FALSE(InterfaceHolder(messenger->queryInterface(0x12345678u)));
}

TEST(MessengerDispatchTest, MessagesAreTracedAtTheirKindsLevel) {
  kntest::loadCatalogue();
  setTraceThreshold(1);
  auto messenger = makeRef<AnsweringMessenger>();
  struct Case {
    uint32_t options;
    const char16_t* details;
    const char* line;
  } cases[] = {
      {1 | kOk | kCancel | (1u << 20), u"More", "E00070123:Disk full\nMore: O\u2382K/\u2382Cancel\n"},
      {2 | kYes | kNo, u"", "I00070123:Disk full\n: \u2382Yes/\u2382No\n"},
      {3, u"x", "W00070123:Disk full\nx: None\n"},
      {4, u"x", "W00070123:Disk full\nx: None\n"},
      {7, u"x", "D00070123:Disk full\nx: None\n"},
      {0, u"x", "D00070123:Disk full\nx: None\n"},
  };
  for (const auto& c : cases) {
    kntest::TraceCapture capture;
    messenger->traceMessage(message(c.options, c.details));
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u) << c.options;
    EXPECT_EQ(lines[0], c.line);
  }
  kntest::TraceCapture capture;
  auto m = message(1 | kRetry | kCancel);
  Network::ServiceResponse response;
  response.response_code = kRetry;
  messenger->traceResponse(m, response);
  messenger->traceUserResponse(m, 0);
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "I00070123:Disk full\nMore: \u2382Retry/\u2382Cancel: User response: \u2382Retry\n");
  EXPECT_EQ(lines[1], "I00070123:Disk full\nMore: \u2382Retry/\u2382Cancel: User response: None\n");
  setTraceThreshold(2);
}

} // namespace
