/*
 * Checks how numbers become text and are read back, through formats that createNumberFormat makes
 * by kind: 0 follows the locale, 1 writes hexadecimal and 2 writes decimal. A further group covers
 * formats built from an ICU pattern. Most tests send a value through the fmt helper and compare
 * the whole text, while the parsing tests also check the index where reading stopped. The locale
 * tests name their locale in a LocaleScope before they make a format. The setting-change tests
 * depend on order: change LANG, broadcast, and let the thread that owns the settings control
 * handle the change before expecting new separators.
 */
#include "agent/text/NumberFormat.h"

#include "FormatTestSupport.h"

#include <climits>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using Processor::String;
using Processor::Variant;
using fmttest::LocaleScope;

namespace {

String fmt(Processor::NumberFormat& f, const Variant& v, int32_t minimum = 0) {
  // The output starts with old text, so a format that appends to it or leaves it untouched fails
  // the comparison.
  String out(u"stale");
  f.format(out, v, minimum);
  return out;
}

struct RadixCase {
  int32_t kind;
  Variant value;
  int32_t minimum;
  const char16_t* expected;
};

TEST(RadixFormat, WritesDigitsByKind) {
  // The width of the value's type decides the hexadecimal digits: -1 gives eight F's from 32 bits
  // and sixteen from 64. The minimum counts digits only, so -5 with a minimum of 3 is "-005", four
  // characters long.
  const RadixCase cases[] = {
      {1, Variant(uint32_t{255}), 0, u"FF"},
      {1, Variant(uint32_t{255}), 8, u"000000FF"},
      {1, Variant(int32_t{-1}), 0, u"FFFFFFFF"},
      {1, Variant(int64_t{-1}), 0, u"FFFFFFFFFFFFFFFF"},
      {1, Variant(uint64_t{0}), 0, u"0"},
      {1, Variant(uint64_t{0xA05C4C827FD2D90Bull}), 0, u"A05C4C827FD2D90B"},
      {2, Variant(uint32_t{4294967295u}), 0, u"4294967295"},
      {2, Variant(uint64_t{18446744073709551615ull}), 0, u"18446744073709551615"},
      // The signed kinds keep their sign in decimal.
      {2, Variant(int32_t{-1}), 0, u"-1"},
      {2, Variant(int64_t{-5}), 3, u"-005"},
      {2, Variant(int64_t{INT64_MIN}), 0, u"-9223372036854775808"},
      {2, Variant(uint32_t{7}), 2, u"07"},
      // Minimums at the edges of the room the text is written into.
      {2, Variant(int64_t{-5}), 20, u"-00000000000000000005"},
      {2, Variant(int64_t{-5}), 21, u"-000000000000000000005"},
      {1, Variant(uint32_t{255}), 25, u"00000000000000000000000FF"},
      {2, Variant(uint32_t{7}), 40, u"0000000000000000000000000000000000000007"},
  };
  for (const RadixCase& c : cases) {
    auto f = Processor::createNumberFormat(c.kind);
    EXPECT_EQ(fmt(*f, c.value, c.minimum), String(c.expected)) << Processor::String(c.expected).toUtf8();
    // The same case runs again into a bogus string, which format has to turn back into a usable
    // one before its text can match.
    String bogus;
    bogus.setToBogus();
    f->format(bogus, c.value, c.minimum);
    EXPECT_EQ(bogus, String(c.expected)) << "into a bogus string";
  }
}

TEST(RadixFormat, RefusesKindsWithoutDigits) {
  auto f = Processor::createNumberFormat(1);
  // A double, a text, a bool and an empty value are refused by returning 0, and the earlier "x"
  // must be gone as well.
  for (const Variant& v : {Variant(1.5), Variant(u"12"), Variant(true), Variant()}) {
    String out(u"x");
    EXPECT_EQ(f->format(out, v, 0), 0);
    EXPECT_TRUE(out.isEmpty());
  }
}

TEST(RadixFormat, ParsesSignsRadixSwitchAndStops) {
  // The stop is the index of the first character not used. "0x1F" switches this decimal format to
  // base 16 and gives 1*16 + 15 = 31. The switch needs the leading zero, so "1x2" stops at 1, and
  // a zero alone does not mean octal: "010" is ten. In "+-1" one sign is consumed and the second
  // ends the number.
  struct Case {
    const char16_t* text;
    double value;
    int32_t stop;
  } const cases[] = {
      {u"0x1F", 31, 4}, {u"-12abc", -12, 3}, {u"+-1", 0, 1}, {u"12:34", 12, 2}, {u"010", 10, 3},
      {u"0X10", 16, 4}, {u"1x2", 1, 1},      {u"", 0, 0},    {u"7.5", 7, 1},
  };
  auto f = Processor::createNumberFormat(2);
  for (const Case& c : cases) {
    // Starting at -1 shows that parse writes the stop even when nothing was read and the right
    // answer is 0.
    int32_t stop = -1;
    EXPECT_EQ(f->parse(String(c.text), &stop), c.value) << String(c.text).toUtf8();
    EXPECT_EQ(stop, c.stop) << String(c.text).toUtf8();
  }
}

TEST(RadixFormat, HexStringOfEachKind) {
  EXPECT_EQ(Processor::hexString(1, Variant(uint32_t{0x10001})), String(u"10001"));
  // The first argument picks the radix here too, so kind 2 gives decimal digits in spite of the
  // function's name.
  EXPECT_EQ(Processor::hexString(2, Variant(uint32_t{42})), String(u"42"));
}

TEST(LocaleFormat, EnglishGroupingAndFractionDigits) {
  LocaleScope scope("en_US.UTF-8", "UTC");
  auto f = Processor::createNumberFormat(0);
  // A double with a fraction gets two decimals, and the whole 1234.0 below gets none.
  EXPECT_EQ(fmt(*f, Variant(1234.5)), String(u"1,234.50"));
  EXPECT_EQ(fmt(*f, Variant(1234.0)), String(u"1,234"));
  EXPECT_EQ(fmt(*f, Variant(int32_t{-1234567})), String(u"-1,234,567"));
  EXPECT_EQ(fmt(*f, Variant(int64_t{-5})), String(u"-5"));
  // This value is beyond what a double holds exactly, so any detour through floating point would
  // change the last digits.
  EXPECT_EQ(fmt(*f, Variant(uint64_t{18446744073709551615ull})), String(u"18,446,744,073,709,551,615"));
  EXPECT_EQ(fmt(*f, Variant(int32_t{42}), 5), String(u"00042"));
  EXPECT_EQ(fmt(*f, Variant(0.125)), String(u"0.13"));  // rounded half away from zero
  // The value rounds to zero, and the minus sign goes with it.
  EXPECT_EQ(fmt(*f, Variant(-0.001)), String(u"0.00"));
  f->setPrecision(0);
  // 2.5 is exact in binary, so this is a true tie: it goes up to 3, where rounding to even would
  // give 2.
  EXPECT_EQ(fmt(*f, Variant(2.5)), String(u"3"));
  f->setPrecision(3);
  EXPECT_EQ(fmt(*f, Variant(0.9765625)), String(u"0.977"));
  String out;
  // NaN and text values are refused with 0 instead of being written.
  EXPECT_EQ(f->format(out, Variant(std::nan("")), 0), 0);
  EXPECT_EQ(f->format(out, Variant(u"1"), 0), 0);
}

TEST(LocaleFormat, IndianGroupingAndGermanSeparators) {
  {
    LocaleScope scope("en_IN", "UTC");
    auto f = Processor::createNumberFormat(0);
    // The last three digits form one group and those before them go in pairs.
    EXPECT_EQ(fmt(*f, Variant(int32_t{1234567})), String(u"12,34,567"));
  }
  {
    LocaleScope scope("de_DE.UTF-8", "UTC");
    auto f = Processor::createNumberFormat(0);
    EXPECT_EQ(fmt(*f, Variant(1234.5)), String(u"1.234,50"));
    int32_t stop = 0;
    // The group separator is skipped and the comma starts the fraction, so all seven characters
    // are used.
    EXPECT_EQ(f->parse(String(u"1.234,5"), &stop), 1234.5);
    EXPECT_EQ(stop, 7);
  }
}

TEST(LocaleFormat, Parses) {
  LocaleScope scope("en_US", "UTC");
  // Parsing ends before the space or unit, as in "12 KB" with stop 2, which leaves the suffix to
  // the caller. For "abc" the value 0 comes with stop 0, which tells it from a zero that was read.
  struct Case {
    const char16_t* text;
    double value;
    int32_t stop;
  } const cases[] = {
      {u"1,234.50", 1234.5, 8}, {u"-7", -7, 2}, {u"abc", 0, 0}, {u"3.0", 3, 3},
      {u"12 KB", 12, 2},        {u"1.5GB", 1.5, 3}, {u"", 0, 0},
  };
  auto f = Processor::createNumberFormat(0);
  for (const Case& c : cases) {
    int32_t stop = -1;
    EXPECT_EQ(f->parse(String(c.text), &stop), c.value) << String(c.text).toUtf8();
    EXPECT_EQ(stop, c.stop) << String(c.text).toUtf8();
  }
}

TEST(LocaleFormat, SettingChangeTakesEffectAtTheNextFormat) {
  LocaleScope scope("en_US", "UTC");
  auto f = Processor::createNumberFormat(0);
  EXPECT_EQ(fmt(*f, Variant(1234.5)), String(u"1,234.50"));
  // Both a double and an integer are written before the change, so each has already used the
  // English settings when LANG changes.
  EXPECT_EQ(fmt(*f, Variant(int32_t{-1234})), String(u"-1,234"));
  setenv("LANG", "de_DE.UTF-8", 1);
  // The options are read once; only a settings change rereads them.
  EXPECT_EQ(fmt(*f, Variant(1234.5)), String(u"1,234.50"));
  EXPECT_EQ(fmt(*f, Variant(uint32_t{1234})), String(u"1,234"));
  Processor::broadcastSettingChange();
  EXPECT_EQ(fmt(*f, Variant(uint32_t{1234})), String(u"1.234")) << "integers follow the change too";
  EXPECT_EQ(fmt(*f, Variant(1234.5)), String(u"1.234,50"));
}

// Integers are written without the Windows layer's number call; the text
// must be the one that call gives for the same settings.
TEST(LocaleFormat, IntegersReadAsTheWindowsLayerWritesThem) {
  // 999 and 1000 lie on either side of the first group separator, and INT32_MIN has no positive
  // counterpart in 32 bits.
  const Variant values[] = {Variant(int32_t{0}), Variant(int32_t{7}), Variant(int32_t{-7}), Variant(int32_t{999}),
                            Variant(int32_t{1000}), Variant(int32_t{-123456789}), Variant(INT32_MIN),
                            Variant(INT32_MAX), Variant(UINT32_MAX), Variant(uint32_t{100000})};
  for (const char* locale : {"en_US.UTF-8", "de_DE.UTF-8", "hi_IN.UTF-8", "fr_FR.UTF-8", "de_CH.UTF-8", "ar_EG.UTF-8",
                             "fa_IR.UTF-8", "C"}) {
    LocaleScope scope(locale, "UTC");
    auto options = Processor::Singleton<Processor::NumberFormatWinOptions, 1>::instance();
    Processor::NumberFormatWinOptions::Record record;
    options->integerFormat(record);
    // The format structure holds bare pointers into this record's strings, so the record must stay
    // alive and unchanged through the calls below.
    record.format.lpDecimalSep = record.decimal.c_str();
    record.format.lpThousandSep = record.thousand.c_str();
    auto f = Processor::createNumberFormat(0);
    for (const Variant& v : values) {
      for (int32_t minimum : {0, 14}) {
        // GetNumberFormatW takes the number as plain text, so signed values are printed as signed
        // to keep their minus.
        std::string digits = v.type() == Variant::TLong ? std::to_string(v.toLong()) : std::to_string(v.toULong());
        std::u16string plain(digits.begin(), digits.end());
        char16_t expected[128];
        int n = Windows::GetNumberFormatW(options->localeId(), 0, plain.c_str(), &record.format, expected, 128);
        ASSERT_GT(n, 0);
        // The returned count includes the terminating null. Padding then goes in front of the
        // finished text and counts separators and sign: with a minimum of 14, "1,000" gets nine
        // zeros.
        String text(expected, n - 1);
        while (text.length() < minimum) text.insert(0, u'0');
        EXPECT_EQ(fmt(*f, v, minimum), text) << locale << " " << digits << " min " << minimum;
      }
    }
  }
}

TEST(LocaleFormat, SettingChangeFromAnotherThreadWaitsForTheOwner) {
  LocaleScope scope("en_US", "UTC");
  Processor::lcidControl();  // made on this thread
  setenv("LANG", "de_DE", 1);
  // The join makes sure the broadcast is over before dispatchMessages runs on this thread, which
  // made the control.
  std::thread([] { Processor::broadcastSettingChange(); }).join();
  Processor::lcidControl().dispatchMessages();
  auto f = Processor::createNumberFormat(0);
  EXPECT_EQ(fmt(*f, Variant(0.5)), String(u"0,50"));
}

// Runs each job on one long-lived thread of its own and waits for it.
class Worker {
public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    // An empty job tells the loop to end. It must be posted before the join, which would otherwise
    // wait forever.
    run(nullptr);
    thread_.join();
  }
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> g(lock_);
    job_ = std::move(job);
    posted_ = true;
    wake_.notify_all();
    // The wait releases the lock so that the loop can take the job, and it returns once the loop
    // has cleared posted_. Jobs may therefore refer to the caller's locals.
    wake_.wait(g, [this] { return !posted_; });
  }

private:
  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return posted_; });
      std::function<void()> job = std::move(job_);
      // The job runs with the lock held, so a job that called run on the same worker would
      // deadlock.
      if (job) job();
      posted_ = false;
      wake_.notify_all();
      // The end is checked only after posted_ is cleared and the waiter notified, or the run call
      // in the destructor would never return.
      if (!job) return;
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool posted_ = false;
  // Declared last so that the lock, the condition and the flag exist before the thread starts
  // using them.
  std::thread thread_;
};

// Whole numbers are written from a copy of the settings each thread keeps;
// a thread that wrote numbers before a settings change writes the new ones
// once the owner of the settings control has handled it.
TEST(LocaleFormat, EachThreadsWholeNumbersFollowASettingChange) {
  LocaleScope scope("en_US", "UTC");
  Processor::lcidControl();  // made on this thread, which handles the messages
  Worker worker;
  auto there = [&](const Variant& v) {
    String text;
    worker.run([&] { text = Processor::NumberFormatWin::localeText(v); });
    return text;
  };
  // These calls give the worker thread its own copy of the English settings, which the later
  // change has to replace.
  EXPECT_EQ(there(Variant(int32_t{-1234})), String(u"-1,234"));
  EXPECT_EQ(there(Variant(int64_t{1234567})), String(u"1,234,567"));
  setenv("LANG", "de_DE.UTF-8", 1);
  Processor::broadcastSettingChange();
  EXPECT_EQ(there(Variant(int32_t{-1234})), String(u"-1,234")) << "the owner has not handled the change yet";
  // Writing a number on the owning thread makes it handle the waiting change, and only then does
  // the worker's next text switch to German separators.
  EXPECT_EQ(Processor::NumberFormatWin::localeText(Variant(uint32_t{1234})), String(u"1.234"));
  EXPECT_EQ(there(Variant(int32_t{-1234})), String(u"-1.234"));
  EXPECT_EQ(there(Variant(4321.0)), String(u"4.321"));
}

TEST(IcuFormat, PatternsAndRefusedPatterns) {
  auto f = Processor::createNumberFormatICU(String(u"###0.00"));
  ASSERT_TRUE(f);
  EXPECT_EQ(fmt(*f, Variant(1234.5)), String(u"1234.50"));
  EXPECT_EQ(fmt(*f, Variant(int32_t{-3})), String(u"-3.00"));
  // The 64-bit kinds go through the decimal radix format.
  EXPECT_EQ(fmt(*f, Variant(uint64_t{12}), 4), String(u"0012"));
  int32_t stop = 0;
  EXPECT_EQ(f->parse(String(u"12.25x"), &stop), 12.25);
  EXPECT_EQ(stop, 5);
  char16_t small[4] = {u'#', u'#', u'#', u'#'};
  // The return value is the length needed, 7 for "1234.50", even though the buffer holds only 4.
  EXPECT_EQ(f->formatToBuffer(small, 4, Variant(1234.5), 0), 7);
  EXPECT_EQ(small[0], u'#');  // too long: nothing copied
  // A pattern that ICU cannot accept yields an empty result instead of a format.
  EXPECT_FALSE(Processor::createNumberFormatICU(String(u"#,##0.0.0;;'")));
}

} // namespace
