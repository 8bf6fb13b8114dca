#include "platform/netapi32/NetApi32.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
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

// Why the last call of this thread reached no one.
thread_local std::string t_failureReason;

// A terminal that does not take the text within this time (output stopped,
// nobody reading) is given up: the sender never waits on a user's terminal.
constexpr int kWriteLimitMs = 5000;

bool writeAll(int fd, const std::string& bytes, std::string& why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteLimitMs);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left <= 0 || (::poll(&p, 1, static_cast<int>(left)) == 0)) {
        why = "it did not take the message within " + std::to_string(kWriteLimitMs / 1000) + " s";
        return false;
      }
      continue;
    }
    if (n <= 0) {
      why = n < 0 ? std::strerror(errno) : "it took nothing";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "a node of another kind";
}

// Whether `user` is a user of the host: its passwd file, and on the real
// root also the system's user database (which may know more users).
bool userKnown(const std::string& user) {
  std::ifstream passwd(HostPath("/etc/passwd"));
  std::string line;
  while (std::getline(passwd, line))
    if (line.size() > user.size() && line.compare(0, user.size(), user) == 0 && line[user.size()] == ':') return true;
  if (HostRoot() != "/") return false;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

enum class Outcome { Delivered, MessagesOff, Refused };

// The text to one terminal line of `user`. The node is checked before it is
// opened (a FIFO would hold the open, another device could act on it), and
// what was opened must be the node that was checked.
Outcome deliverTo(const std::string& user, const std::string& line, const std::string& message, std::string& why) {
  const std::string shown = "/dev/" + line;
  const std::string path = HostPath(shown);
  const std::string terminal = "the terminal " + shown + " of " + user;
  struct stat checked {};
  if (::lstat(path.c_str(), &checked) != 0) {
    why = terminal + " cannot be found: " + std::strerror(errno);
    return Outcome::Refused;
  }
  if (!S_ISCHR(checked.st_mode)) {
    why = terminal + " is not a character device (" + kindOf(checked.st_mode) + ")";
    return Outcome::Refused;
  }
  // mesg n: the owner has taken the group's write permission away.
  if ((checked.st_mode & S_IWGRP) == 0) return Outcome::MessagesOff;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = terminal + " cannot be opened: " + std::strerror(errno);
    return Outcome::Refused;
  }
  struct stat st {};
  Outcome result = Outcome::Refused;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino ||
      st.st_rdev != checked.st_rdev) {
    why = terminal + " changed while it was opened";
  } else if ((st.st_mode & S_IWGRP) == 0) {
    result = Outcome::MessagesOff;
  } else if (!::isatty(fd)) {
    why = terminal + " is not a terminal";
  } else {
    std::string failure;
    if (writeAll(fd, message, failure)) result = Outcome::Delivered;
    else why = terminal + " did not get the message: " + failure;
  }
  ::close(fd);
  return result;
}

// The terminal lines where `user` is logged in.
std::vector<std::string> terminalsOf(const std::string& user, std::string& why) {
  std::vector<std::string> lines;
  int fd = ::open(HostPath("/run/utmp").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("the login records /run/utmp cannot be read: ") + std::strerror(errno);
    return lines;
  }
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
    t_failureReason = !messageName || !*messageName ? "no name is given" : "the text is not UTF-16";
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
  std::vector<std::string> off, refused;
  std::string unread;
  const std::vector<std::string> lines = terminalsOf(user, unread);
  for (const std::string& line : lines) {
    std::string why;
    switch (deliverTo(user, line, message, why)) {
      case Outcome::Delivered: delivered = true; break;
      case Outcome::MessagesOff: off.push_back(line); break;
      case Outcome::Refused: refused.push_back(why); break;
    }
  }
  t_failureReason.clear();
  if (!delivered) {
    if (lines.empty()) {
      t_failureReason = !unread.empty()     ? unread
                        : userKnown(user) ? user + " is not logged in"
                                          : "there is no user " + user;
    } else {
      if (!off.empty()) {
        t_failureReason = user + " has messages off (mesg n) on ";
        for (size_t i = 0; i < off.size(); ++i) t_failureReason += (i ? ", " : "") + off[i];
      }
      for (const std::string& why : refused) t_failureReason += (t_failureReason.empty() ? "" : "; ") + why;
    }
  }
  uint32_t result = delivered ? NERR_Success : NERR_NameNotFound;
  SetLastError(result);
  return result;
}

std::string NetMessageFailureReason() { return t_failureReason; }

} // namespace platform
