#include "platform/netapi32/NetApi32.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(const char16_t* units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// What the terminal shows: line feeds as CR LF, other control characters as
// ^X (as write(1) does), so a message cannot drive the terminal.
std::string terminalText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\t' || c >= 0x20) {
      if (c == 0x7F)
        out += "^?";
      else
        out += static_cast<char>(c);
    } else if (c != '\r') {
      out += '^';
      out += static_cast<char>(c ^ 0x40);
    }
  }
  return out;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The terminal lines where `user` is logged in.
std::vector<std::string> terminalsOf(const std::string& user) {
  std::vector<std::string> lines;
  int fd = ::open(HostPath("/run/utmp").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct utmp record;
  for (;;) {
    ssize_t n = ::read(fd, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.ut_type != USER_PROCESS) continue;
    std::string name(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
    std::string line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
    // A line is a name below /dev, never a path out of it.
    if (name != user || line.empty() || line.find("..") != std::string::npos || line[0] == '/') continue;
    lines.push_back(line);
  }
  ::close(fd);
  return lines;
}

} // namespace

uint32_t NetMessageBufferSend(const char16_t* server, const char16_t* messageName, const char16_t* fromName,
                              const uint8_t* buffer, uint32_t length) {
  (void)server;
  (void)fromName;
  if (!messageName || !*messageName || (length % 2) != 0 || (length != 0 && !buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER_NET);
    return ERROR_INVALID_PARAMETER_NET;
  }
  size_t nameLength = 0;
  while (messageName[nameLength]) ++nameLength;
  const std::string user = toUtf8(messageName, nameLength);
  std::vector<char16_t> units(length / 2);
  if (length) std::memcpy(units.data(), buffer, length);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string message =
      "\r\nMessage from " + std::string(host) + ":\r\n" + terminalText(toUtf8(units.data(), units.size())) + "\r\n";

  bool delivered = false;
  for (const std::string& line : terminalsOf(user)) {
    int fd = ::open(HostPath("/dev/" + line).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only a terminal whose owner lets messages in (mesg y: group write).
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & S_IWGRP) != 0 && isatty(fd))
      delivered = writeAll(fd, message) || delivered;
    ::close(fd);
  }
  uint32_t result = delivered ? NERR_Success : NERR_NameNotFound;
  SetLastError(result);
  return result;
}

} // namespace platform
