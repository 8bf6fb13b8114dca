#pragma once
// Number formats: a fixed radix (16 or 10), the user's regional settings,
// and an ICU decimal pattern, behind one interface made by a factory.
#include "agent/core/Listener.h"
#include "agent/core/Singleton.h"
#include "agent/core/String.h"
#include "agent/core/Variant.h"
#include "agent/text/WinLocale.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include <unicode/utypes.h>
U_NAMESPACE_BEGIN
class DecimalFormat;
U_NAMESPACE_END

namespace Processor {

class NumberFormat {
public:
  virtual ~NumberFormat() = default;
  // Replaces out with the number's text; its length, 0 when the value cannot be formatted.
  virtual int32_t format(String& out, const Variant& value, int32_t minimumDigits) = 0;
  // `stop` (may be null) receives where reading ended.
  virtual double parse(const String& text, int32_t* stop) = 0;
  virtual void setPrecision(int32_t digits) = 0;
};

using NumberFormatPtr = std::unique_ptr<NumberFormat>;

// Upper-case digits; every value is taken by its unsigned bits, except that
// radix 10 writes the signed kinds with their sign.
class NumberFormatHEX : public NumberFormat {
public:
  explicit NumberFormatHEX(int32_t radix) : radix_(radix) {}
  int32_t format(String& out, const Variant& value, int32_t minimumDigits) override;
  double parse(const String& text, int32_t* stop) override;
  void setPrecision(int32_t) override {}
  // Units written, no NUL.
  int32_t formatToBuffer(char16_t* destination, int32_t capacity, const Variant& value, int32_t minimumDigits);
  int32_t radix() const { return radix_; }

private:
  int32_t radix_;
};

class LcidControl;

// By the user's regional settings.
class NumberFormatWin : public NumberFormat {
public:
  NumberFormatWin();
  int32_t format(String& out, const Variant& value, int32_t minimumDigits) override;
  double parse(const String& text, int32_t* stop) override;
  void setPrecision(int32_t digits) override { precision_ = digits; }

  // Whole numbers (the integer kinds, whole doubles below 2^64) written
  // straight into out from this thread's copy of the settings, as the
  // general road writes them; false when the copy cannot serve.
  static bool formatWhole(String& out, const Variant& value);
  // The value's text by the user's settings with no minimum digit count:
  // formatWhole, else the general road.
  static String localeText(const Variant& value);
  // The general road: the settings record through the Windows layer's number call.
  int32_t formatGeneral(String& out, const Variant& value, int32_t minimumDigits);

private:
  LcidControl* control_;
  int32_t precision_ = -1;  // -1: the locale's fraction digits
};

class NumberFormatICU : public NumberFormat {
public:
  explicit NumberFormatICU(const String& pattern);
  ~NumberFormatICU() override;
  // False when ICU refused the pattern.
  bool valid() const;
  int32_t format(String& out, const Variant& value, int32_t minimumDigits) override;
  double parse(const String& text, int32_t* stop) override;
  void setPrecision(int32_t digits) override;
  // The text's length; copied with ICU's extract rules.
  int32_t formatToBuffer(char16_t* destination, int32_t capacity, const Variant& value, int32_t minimumDigits);

private:
  std::unique_ptr<icu::DecimalFormat> format_;
};

// Kind 0 the locale format, 1 radix 16, any other radix 10.
NumberFormatPtr createNumberFormat(int32_t kind);
// Null when ICU rejects the pattern.
std::unique_ptr<NumberFormatICU> createNumberFormatICU(const String& pattern);
// The value formatted by a format of the factory kind made for the call.
String hexString(int32_t kind, const Variant& value);

// The regional settings the locale format uses (order 1 singleton).
class NumberFormatWinOptions : public SingletonBase<1>, public ProtectedObject {
public:
  NumberFormatWinOptions();
  void refresh();

  // A copy of a NUMBERFMT record with its own separator texts.
  struct Record {
    Windows::NUMBERFMTW format;
    std::u16string decimal, thousand;
  };
  void fractionFormat(Record& out);
  void integerFormat(Record& out);

  struct Settings {
    uint32_t grouping = 3;
    uint32_t leadingZero = 0;
    String decimalSeparator, thousandSeparator;
    uint32_t negativeOrder = 0;
    uint32_t fractionDigits = 0;
    String negativeSign, positiveSign, nativeDigits;
    int32_t signPlacement = 0;  // 0 before, 1 after, 2 parentheses
    bool valid = false;
    bool lastStep = false;
    uint32_t localeId = 0;
  };
  Settings settings();
  uint32_t localeId();
  // Changes with every refresh of any instance and every queued settings
  // message: copies of the settings made under an older value are stale.
  static uint32_t generation();

private:
  void makeRecord(Record& out, uint32_t digits);
  bool localeText(Windows::LCTYPE type, String& out);
  bool localeNumber(Windows::LCTYPE type, uint32_t& out);
  Settings s_;
  bool recordsMade_ = false;
};

inline constexpr uint32_t WM_SETTINGCHANGE = 0x001A;

// Follows changes of the regional settings. Windows tells a hidden window;
// here the window is a message queue of the thread that made the control.
class LcidControl : public ProtectedObject {
public:
  LcidControl();
  ~LcidControl() override;
  // The options, refreshed first when a settings change is pending.
  RefPtr<NumberFormatWinOptions> options();
  // What the window procedure does with a message.
  void windowProc(uint32_t message);
  // Queues a message for the window (any thread).
  void postMessage(uint32_t message);
  // Runs the window procedure for every queued message (owner thread only).
  void dispatchMessages();
  // A message waits: copies of the settings may be out of date.
  bool pending() const { return pending_.load(std::memory_order_acquire) != 0; }

private:
  bool peekMessage(uint32_t& message);
  std::thread::id owner_;
  std::deque<uint32_t> queue_;
  std::atomic<uint32_t> pending_{0};
};

// The process's control, made by the start-up sequence or on first use.
LcidControl& lcidControl();
// Tells the agent that the regional settings changed.
void broadcastSettingChange();

} // namespace Processor
