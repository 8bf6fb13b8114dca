/*
 * Walks the boundaries in a text behind one interface, with ICU finding the line and word breaks
 * and a small scanner finding path separators. A caller makes an iterator with
 * createBreakIterator, must call setText before the first step, and then moves with next while
 * isValid holds, reading current.
 */
#include "agent/text/BreakIterator.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>

namespace Processor {

namespace {

class ICUBreakIterator : public BreakIterator {
public:
  explicit ICUBreakIterator(icu::BreakIterator* iterator) : iterator_(iterator) {}
  void setText(const String& text) override {
    if (!iterator_) return;
    text_ = text;  // ICU keeps a pointer to the text
    iterator_->setText(text_);
    current_ = 0;
  }
  void next() override {
    // Once ICU reports DONE the iterator stays invalid, and only setText makes it usable again.
    if (isValid()) current_ = iterator_->next();
  }
  void previous() override {
    if (isValid()) current_ = iterator_->previous();
  }
  bool isValid() const override { return iterator_ && current_ != icu::BreakIterator::DONE; }
  int32_t current() const override { return current_; }

private:
  std::unique_ptr<icu::BreakIterator> iterator_;
  String text_;
  int32_t current_ = icu::BreakIterator::DONE;
};

class PathBreakIterator : public BreakIterator {
public:
  void setText(const String& text) override {
    text_ = text;
    position_ = 0;
  }
  void next() override {
    uint32_t n = static_cast<uint32_t>(text_.length());
    // Steps off the current boundary first, so a separator is not found twice. For "a\b" the
    // positions are 0, 1 and 3, and the next step gives 4, which is invalid.
    ++position_;
    while (position_ < n && text_.charAt(static_cast<int32_t>(position_)) != u'\\' &&
           text_.charAt(static_cast<int32_t>(position_)) != u'/')
      ++position_;
  }
  void previous() override {}
  bool isValid() const override {
    // The end of the text counts as a boundary, hence <=; an empty text has none.
    return !text_.isEmpty() && position_ <= static_cast<uint32_t>(text_.length());
  }
  int32_t current() const override { return static_cast<int32_t>(position_); }

private:
  String text_;
  uint32_t position_ = 0;
};

} // namespace

std::unique_ptr<BreakIterator> createBreakIterator(int32_t kind) {
  if (kind == kPathBreaks) return std::make_unique<PathBreakIterator>();
  if (kind != kLineBreaks && kind != kWordBreaks) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> icu(kind == kLineBreaks
                                              ? icu::BreakIterator::createLineInstance(icu::Locale::getDefault(), status)
                                              : icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !icu) return nullptr;
  return std::make_unique<ICUBreakIterator>(icu.release());
}

} // namespace Processor
