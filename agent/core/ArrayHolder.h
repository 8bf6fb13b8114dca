#pragma once
// Owns a buffer made with array new, such as the copies newWideFromNarrow
// answers, and frees it with array delete.

namespace Processor {

template <class T>
class ArrayHolder {
public:
  explicit ArrayHolder(T* buffer = nullptr) : buffer_(buffer) {}
  ~ArrayHolder() { delete[] buffer_; }
  ArrayHolder(const ArrayHolder&) = delete;
  ArrayHolder& operator=(const ArrayHolder&) = delete;

  T* get() const { return buffer_; }
  // Hands the buffer over; the holder then frees nothing.
  T* release() {
    T* b = buffer_;
    buffer_ = nullptr;
    return b;
  }

private:
  T* buffer_;
};

} // namespace Processor
