#pragma once
// Stand-in for the file-object base and the file interfaces until the core
// half of this folder lands; replaced by its headers on merge.
#include "agent/core/Error.h"

#include <cstddef>
#include <cstdint>

namespace Processor {

class file_object {
public:
  virtual ~file_object() = default;
  virtual void control(void*) {
    if (succeeded()) last_error = Common::Error(Common::ErrorKind{0x46534250, 1}, 0x4000e);
  }
  bool succeeded() const { return last_error.empty() || last_error.code() == 0; }
  bool failed() const { return !succeeded(); }
  Common::Error resetError() {
    Common::Error e = std::move(last_error);
    last_error = Common::Error();
    return e;
  }
  bool at_end() const { return !last_error.empty() && last_error.code() == 0x40002; }
  Common::Error last_error;
};

class i_file : public virtual file_object {
public:
  virtual void read(void* buffer, uint32_t n, uint32_t& count) = 0;
};

class file_identifier {
public:
  virtual ~file_identifier() = default;
  virtual file_identifier* clone() const = 0;
};

uint32_t win32_error_code(uint32_t win32, uint32_t defaultCode);

} // namespace Processor
