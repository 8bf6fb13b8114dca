#pragma once
// Byte counts with a unit chosen by their size ("0.977 KB"), read back from
// such texts, and durations as hours, minutes and seconds.
#include "agent/core/String.h"
#include "agent/text/NumberFormat.h"

#include <cstdint>
#include <memory>

namespace Processor {

// Units 0 bytes .. 4 TB; 5 automatic. Decimals 0-3; -1 automatic.
class SizeFormat {
public:
  virtual ~SizeFormat() = default;
  virtual int32_t format(String& out, double bytes, int32_t unit, int32_t decimals) = 0;
  virtual double parse(const String& text, int32_t* stop, int32_t defaultUnit) = 0;
  virtual int32_t unitFor(double bytes, int32_t smallestUnit) = 0;
  virtual int32_t decimalsFor(double bytes, int32_t unit, uint32_t mostDecimals) = 0;
};

class SizeFormatImpl : public SizeFormat {
public:
  SizeFormatImpl();
  int32_t format(String& out, double bytes, int32_t unit, int32_t decimals) override;
  double parse(const String& text, int32_t* stop, int32_t defaultUnit) override;
  int32_t unitFor(double bytes, int32_t smallestUnit) override;
  int32_t decimalsFor(double bytes, int32_t unit, uint32_t mostDecimals) override;
  // The text's length; copied with ICU's extract rules.
  int32_t formatToBuffer(char16_t* destination, int32_t capacity, double bytes, int32_t unit, int32_t decimals);

  // The catalogue's unit name (with its leading space).
  static const String& unitName(int32_t unit);

private:
  String text(double bytes, int32_t unit, int32_t decimals);
  NumberFormatPtr parseFormat_;
  NumberFormatPtr display_[4];
  String upperNames_[5];
  String lowerNames_[5];
  double divisors_[5];
  double limits_[5];
};

class TimeSpanFormat {
public:
  virtual ~TimeSpanFormat() = default;
  virtual int32_t format(String& out, uint32_t milliseconds, bool withMilliseconds) = 0;
};

class TimeSpanFormatImpl : public TimeSpanFormat {
public:
  int32_t format(String& out, uint32_t milliseconds, bool withMilliseconds) override;
};

std::unique_ptr<SizeFormatImpl> createSizeFormat();
std::unique_ptr<TimeSpanFormatImpl> createTimeSpanFormat();

} // namespace Processor
