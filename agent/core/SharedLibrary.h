#pragma once
// A shared library loaded by path.
#include "agent/core/Error.h"
#include "agent/core/String.h"

#include <memory>
#include <string>

namespace Common {

class SharedLibrary {
public:
  // Throws Common::Error code 1 "Cannot load dynamic library." with the
  // field "token" = the path and the system error as cause.
  static std::unique_ptr<SharedLibrary> load(const std::string& path);
  virtual ~SharedLibrary();
  virtual void* symbol(const char* name) const;
  virtual const std::string& path() const { return path_; }

private:
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

} // namespace Common
