// kn_standin_engine: a stand-in for the backup engine, for tests and demos of
// the agent. It serves the engine's message socket, sets its server status
// event, plays a script of packets, records what it receives, writes a task
// log and exits with a chosen code. See usage() for the command line, the
// script, the record and the task log.
#include "agent/messaging/Binder.h"
#include "agent/messaging/ClientCommit.h"
#include "agent/messaging/Packet.h"
#include "platform/process/ProcessInfo.h"
#include "platform/tellport/NamedEvent.h"
#include "platform/tellport/Tellport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Processor::Network;

// The limits and codes stated here (10000 ms, 97, 98, 0 to 255, mode 600) are plain text and are
// coded again in step(), run(), send() and main(), so a change on either side has to be carried to
// the other.
const char kUsage[] =
    "usage: kn_standin_engine [options] [other arguments...]\n"
    "\n"
    "Options (each also read from the environment variable named after it;\n"
    "the command line wins):\n"
    "  --server=NAME     server name (KN_STANDIN_SERVER, default \"engine\"): the socket\n"
    "                    <runtime dir>/NAME and the status event\n"
    "                    CORVATH_SERVER_STATUS_EVENT_NAME in the runtime directory\n"
    "                    ($VSO_ENGINE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vessora-engine)\n"
    "  --script=FILE     the script to play (KN_STANDIN_SCRIPT); none: listen, signal,\n"
    "                    accept (10000 ms at most), then a line saying so and the end\n"
    "                    (the --exit code when the agent connected, else 97)\n"
    "  --record=FILE     what was received, and the command line (KN_STANDIN_RECORD)\n"
    "  --log-dir=DIR     where the task log is written (KN_STANDIN_LOG_DIR)\n"
    "  --exit=CODE       exit code at the end of the script, 0 to 255 (KN_STANDIN_EXIT,\n"
    "                    default 0)\n"
    "While another live server holds the name, the engine ends at once with 97\n"
    "and a line saying so; a stale socket of the name is replaced. Only a\n"
    "process that started the engine (its parent, or one above it) is taken as\n"
    "its agent; other connections are closed unseen.\n"
    "  /process_guid:ID  the process identifier: the task log's \"uuid\" and file name\n"
    "Every other argument is recorded and otherwise ignored (the agent passes its\n"
    "own command line on).\n"
    "\n"
    "Script: one command per line; blank lines and lines starting with # are skipped.\n"
    "Words are KEY=VALUE; a VALUE in double quotes may hold blanks and the escapes\n"
    "\\\" \\\\ \\n \\t \\xHH (one byte). Numbers are decimal or 0x hexadecimal.\n"
    "  signal | reset              set or reset the status event\n"
    "  listen                      create the socket (accept does it when needed)\n"
    "  accept [timeout=MS]         wait for the agent to connect (default 10000)\n"
    "  send 1100 id= code= options= text= details= title= buttons=\n"
    "  send 1102 id= code=\n"
    "  send 1200 doc=TEXT | file=PATH     a \"message\" document in field 201\n"
    "  send 1202 doc=TEXT | file=PATH     a \"response\" document in field 301\n"
    "                              (a file= of more than one packet holds, 16 MiB less\n"
    "                              24 bytes, is refused, whatever kind of file it is)\n"
    "  send 40003 stamp= flags= state= kind= value1= value2= scale= position= flag1=\n"
    "             elapsed= start= short= small= flag2= text1= text2= text4=\n"
    "  hex BYTES                   raw bytes as they stand (malformed packets);\n"
    "                              blanks between the hex digits are allowed\n"
    "  expect KIND [count=N] [timeout=MS]  wait until N packets of the kind have\n"
    "                              been received in all (default 1; 10000 ms);\n"
    "                              on time-out the engine exits with 98\n"
    "  wait-close [timeout=MS]     wait until the agent closes the connection\n"
    "                              (default 10000; on time-out exit 98)\n"
    "  wait-file path=PATH [timeout=MS]  hold until PATH exists, the test's sign\n"
    "                              to go on (default 10000; on time-out exit 98)\n"
    "  sleep MS                    (demos only)\n"
    "  close                       close the agent's connection\n"
    "  log id= level= message= [time=]  add an event to the task log\n"
    "  log-file file=PATH [cut=N] [mode=OCTAL] [as=link|folder]  the task log\n"
    "                              is PATH's bytes instead (see below)\n"
    "  exit CODE                   stop here with that exit code (0 to 255)\n"
    "\n"
    "Record (written whole, atomically, after every change), one line each:\n"
    "  arg <n> <argument>          the command line\n"
    "  connected | disconnected\n"
    "  recv <kind> <length> <hex of the whole packet>\n"
    "  exit <code>\n"
    "\n"
    "Task log: when a log directory and a process identifier are given, at exit,\n"
    "before the agent's connection is closed, <log-dir>/<ID>.xml is written\n"
    "(temporary file, fsync, rename):\n"
    "  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "  <task_log uuid=\"ID\">\n"
    "    <event id=\"...\" level=\"2\" time=\"<seconds since 1970>\" message=\"...\"/>\n"
    "  </task_log>\n"
    "with one event per log command, or one event \"Task finished.\" (level 2,\n"
    "or 4 when the exit code is not 0) when the script has none.\n"
    "After log-file, the task log is instead PATH's bytes, copied as they stand\n"
    "in 64 KiB pieces, with the identifier in place of each\n"
    "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX in each piece; only the first N bytes\n"
    "with cut= (an engine killed while writing), written in place, with the\n"
    "file mode MODE (default 600, umask not applied). With as=link the log's\n"
    "name is a symbolic link to PATH instead; with as=folder, an empty folder.\n";

void usage(FILE* to) { std::fputs(kUsage, to); }

// Filled by main() from the environment first and the command line second, then moved into the
// Engine. An empty string means the option was not given: no script, no record, no task log.
struct Options {
  std::string server = "engine";
  std::string script, record, logDir, guid;
  int exitCode = 0;
  std::vector<std::string> args;
};

// --- record, written atomically ---

std::mutex g_recordLock;
// Holds each line since the start, because the record file is rewritten whole on each change.
// Guarded by g_recordLock, as the main thread and the reader thread both add lines.
std::vector<std::string> g_record;
// Set once in main() before the first record() call and before a reader thread exists. While it is
// empty, lines are kept in memory and no file is written.
std::string g_recordPath;

// `durable`: synced to the disk before and after the rename (the task log);
// the record is read only by tests on this machine, and a busy disk would
// hold each of its changes for seconds.
bool writeAtomically(const std::string& path, const std::string& bytes, bool durable = true) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the old file in one step. The name is fixed, so two writers of the same path must not
  // run at once; record() ensures this by holding its lock through the write.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked, so `done` moves on by what was taken. An
    // interrupted call is repeated, and a return of 0 counts as failure, or the loop could spin
    // without progress.
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    done += size_t(w);
  }
  if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
  if (!durable) return true;
  // The folder part of the path: "logs/a.xml" gives "logs", and a bare "a.xml" gives an empty
  // string, turned into "." below.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (dir.empty()) dir = ".";
  // A rename is a change to the folder, so the folder is synced as well for the new name to last
  // through a crash. This is a best effort: the file is already in place, and a folder that cannot
  // be opened or synced does not turn the result into a failure.
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

void record(const std::string& line) {
  // Held until the file is written, not just for the push: otherwise two threads could share the
  // temporary file, or an older state of the record could replace a newer one.
  std::lock_guard<std::mutex> g(g_recordLock);
  g_record.push_back(line);
  if (g_recordPath.empty()) return;
  std::string all;
  for (const auto& l : g_record) all += l + "\n";
  if (!writeAtomically(g_recordPath, all, false)) std::fprintf(stderr, "kn_standin_engine: cannot write %s\n", g_recordPath.c_str());
}

// Two lower-case digits per byte, high half first: the byte 0x4c becomes "4c". An empty range
// gives an empty string.
std::string hexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// --- the connection ---

std::mutex g_lock;
// Signalled by the reader thread after each change to g_received or g_peerClosed; the expect and
// wait-close commands sleep on it with g_lock.
std::condition_variable g_changed;
// The agent's connection, or -1 for none. It stays set after the agent has gone away, until
// closeClient() closes it; the reader thread does not close it.
int g_client = -1;
// Packets received so far by kind. The counts are not reset by expect or by a new connection, so
// to wait for a second packet of a kind a script says count=2.
std::map<uint32_t, int> g_received;
// True once the reader has ended, whether the agent closed, a read failed or closeClient() shut
// the connection down. It starts false, so a wait-close before any connection runs into its
// time-out.
bool g_peerClosed = false;
// At most one reader runs at a time. It has to be joined before the process ends, since destroying
// a joinable std::thread terminates the program; closeClient() does that.
std::thread g_reader;

// Runs on its own thread, so packets are taken in while the script sleeps, sends or waits. Any
// result other than a whole packet ends the loop, be it the end of the connection or an error.
void readerLoop(int fd) {
  std::vector<uint8_t> packet;
  for (;;) {
    platform::ReadResult r = platform::TellportReadPacket(fd, packet);
    if (r != platform::ReadResult::Packet) break;
    uint32_t kind = readWord(packet.data());
    // Recorded before it is counted, so once an expect command returns, the line for its packet
    // has already been through record(). It also keeps the slow file write outside g_lock.
    record("recv " + std::to_string(kind) + " " + std::to_string(packet.size()) + " " +
           hexOf(packet.data(), packet.size()));
    std::lock_guard<std::mutex> g(g_lock);
    ++g_received[kind];
    g_changed.notify_all();
  }
  // The line comes before the flag for the same reason as above: when wait-close returns,
  // "disconnected" has already been recorded.
  record("disconnected");
  std::lock_guard<std::mutex> g(g_lock);
  g_peerClosed = true;
  g_changed.notify_all();
}

// The order matters. The shutdown wakes a reader blocked on the socket, the join waits for its
// last record line, and the close comes last, so that the descriptor's number cannot be reused
// while the reader still holds it. With no connection open, or on a second call, nothing is left
// to do.
void closeClient() {
  int fd;
  {
    // The lock is released before the join: the reader takes g_lock to set g_peerClosed on its way
    // out, and holding it here would leave both threads waiting for each other.
    std::lock_guard<std::mutex> g(g_lock);
    fd = g_client;
    g_client = -1;
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (g_reader.joinable()) g_reader.join();
  if (fd >= 0) ::close(fd);
}

bool sendBytes(const std::vector<uint8_t>& bytes) {
  int fd;
  {
    // Only the descriptor is copied under the lock. Holding it during a write that blocks would
    // stop the reader from counting packets, and with it from reading on, while the agent may
    // itself be waiting to write.
    std::lock_guard<std::mutex> g(g_lock);
    fd = g_client;
  }
  if (fd < 0) {
    std::fprintf(stderr, "kn_standin_engine: send without a connection\n");
    return false;
  }
  return platform::TellportWritePacket(fd, bytes.data(), bytes.size());
}

// --- script words ---

struct Words {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
};

// Takes one word per turn. For example, log id=7 message="a b" gives the positional word "log" and
// the named values id "7" and message "a b". Quotes have a meaning only right after the "=". On
// false, `error` holds the reason and `out` may be partly filled.
bool splitLine(const std::string& line, Words& out, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string key, value;
    bool hasKey = false;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '=') key += line[i++];
    if (i < line.size() && line[i] == '=') {
      hasKey = true;
      ++i;
      if (i < line.size() && line[i] == '"') {
        ++i;
        bool closed = false;
        while (i < line.size()) {
          char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          // At this point `i` is at the character after the backslash. For \x41 that is the "x",
          // the two digits follow, and stepping 3 passes them all, leaving the single byte "A". An
          // \x without two hex digits falls to the next branch and yields a plain "x".
          if (c == '\\' && i + 2 < line.size() && line[i] == 'x' && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
              std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
            value += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 3;
          } else if (c == '\\' && i < line.size()) {
            char e = line[i++];
            value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            value += c;
          }
        }
        if (!closed) {
          error = "unclosed quote";
          return false;
        }
      } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') value += line[i++];
      }
    }
    if (hasKey)
      out.named[key] = value;
    else
      out.positional.push_back(key);
  }
  return true;
}

// Decimal, or hexadecimal after 0x, as the usage says: no sign, no blanks, no
// octal (a leading 0 is decimal), nothing past 64 bits.
bool number(const std::string& text, uint64_t& out) {
  // The length must be over 2, so a bare "0x" is taken as decimal and then refused for its "x".
  // Thus "0x10" gives 16, while "010" gives 10.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Checked before strtoull, which by itself would accept leading blanks and a sign. On this
  // failure `out` is left as it was, and num() relies on that to return its default.
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return false;
  // strtoull reports a value past 64 bits through errno alone and does not clear errno on success,
  // so it has to be zeroed first.
  errno = 0;
  out = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  return errno == 0;
}

// An exit code a process can end with.
bool parseExitCode(const std::string& text, int& out) {
  uint64_t code = 0;
  // `out` is not touched on failure, so the caller's earlier code stands. The limit is the 8 bits
  // of an exit status that a parent gets from wait.
  if (!number(text, code) || code > 255) return false;
  out = int(code);
  return true;
}

// Writes each UTF-16 unit low byte first, with no byte order mark and no terminator: "A" becomes
// 41 00. A character outside the basic plane is two units and so four bytes.
std::vector<uint8_t> utf16le(const std::string& utf8) {
  Processor::String s = Processor::String::fromUtf8(utf8);
  std::vector<uint8_t> out;
  for (int32_t i = 0; i < s.length(); ++i) {
    char16_t u = s.charAt(i);
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
  return out;
}

// Least significant byte first, whatever the machine's own order: 1100 (0x44c) is appended as 4c
// 04 00 00.
void putWord(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A field is its tag, its length counting these 8 header bytes, and the payload: 5 bytes of
// payload give a length of 13. The word at offset 8 of the packet counts the fields, so the packet
// must already have its header from fielded(). An empty payload still makes a field, of length 8.
void appendFieldTo(std::vector<uint8_t>& packet, uint32_t tag, const std::vector<uint8_t>& payload) {
  putWord(packet, tag);
  putWord(packet, uint32_t(payload.size() + 8));
  packet.insert(packet.end(), payload.begin(), payload.end());
  writeWord(packet.data() + 8, readWord(packet.data() + 8) + 1);
}

// Call this last, once the fields are appended: the word at offset 4 is the length of the whole
// packet, which fielded() leaves at 0.
void finishPacket(std::vector<uint8_t>& packet) { writeWord(packet.data() + 4, uint32_t(packet.size())); }

// Builds the 16-byte header (kind, total length, field count, offset of the first field) and the
// fixed part behind it. With the three words of a 1100 packet the fixed part is 12 bytes and the
// last header word is 28; with no fixed part it is 16.
std::vector<uint8_t> fielded(uint32_t kind, const std::vector<uint8_t>& fixed) {
  std::vector<uint8_t> p;
  putWord(p, kind);
  putWord(p, 0);
  putWord(p, 0);
  putWord(p, uint32_t(16 + fixed.size()));
  p.insert(p.end(), fixed.begin(), fixed.end());
  return p;
}

// At most `limit` bytes, counted as they come: a FIFO or a device has no size
// to look at first. Empty `why` on success.
bool readFile(const std::string& path, std::vector<uint8_t>& out, size_t limit, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot read " + path;
    return false;
  }
  out.clear();
  char chunk[65536];
  // The last read usually comes up short and sets the fail state although it delivered bytes, so
  // gcount() has to be checked too, or the end of the file would be lost.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    // Tested before the bytes are added, so `out` does not grow past the limit and an endless
    // source such as a device is given up at the first piece that goes over.
    if (out.size() + size_t(in.gcount()) > limit) {
      why = "the document " + path + " is larger than the " + std::to_string(limit) + " bytes a packet holds";
      return false;
    }
    out.insert(out.end(), chunk, chunk + in.gcount());
  }
  if (in.bad()) {
    why = "cannot read " + path;
    return false;
  }
  return true;
}

// One <event> of the task log. The texts are held unescaped, and writeTaskLog() escapes them.
struct Event {
  std::string id, message;
  uint64_t level = 2, time = 0;
};

// Used for attribute values in double quotes. A line break is written as a reference because an
// XML reader would turn a bare one into a blank. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays as it is.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      default:
        // Other control characters (a tab too, which a reader would turn
        // into a blank) as references, as an XML writer puts them.
        if (static_cast<unsigned char>(c) < 0x20) out += "&#" + std::to_string(int(c)) + ";";
        else out += c;
    }
  }
  return out;
}

// Accepts 36 characters in groups of 8-4-4-4-12 hex digits, in either case. The identifier becomes
// a file name, and with nothing but hex digits and dashes it cannot hold a "/" that would lead out
// of the log folder.
bool validGuid(const std::string& g) {
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

// Plays the script on the main thread, while readerLoop() runs beside it for the current
// connection. The members belong to the main thread and need no lock; what the two threads share
// is in the globals above.
class Engine {
public:
  explicit Engine(Options o) : o_(std::move(o)) {}
  int run();

private:
  bool step(const Words& w, int lineNo, int& exitCode, bool& stop);
  bool listen();
  bool accept(int timeoutMs);
  bool send(const Words& w);
  void writeTaskLog(int exitCode);
  void copyTaskLog();
  std::string statusEvent() const { return statusEventName(o_.server, systemVersionWord()); }
  // A missing key gives the default. A value that is no number is noted in bad_ instead of being
  // returned as an error, so a packet can be put together in one go; send() and step() look at
  // bad_ afterwards, and callers must do so before they trust the result.
  uint64_t num(const Words& w, const char* key, uint64_t def = 0) const {
    auto it = w.named.find(key);
    uint64_t v = def;
    if (it != w.named.end() && !number(it->second, v)) bad_ = std::string("not a number: ") + key;
    return v;
  }
  std::string text(const Words& w, const char* key) const {
    auto it = w.named.find(key);
    return it == w.named.end() ? std::string() : it->second;
  }

  Options o_;
  // The listening socket, or -1 until listen() has succeeded.
  int listener_ = -1;
  std::vector<Event> events_;
  std::string logFile_;
  // The number of bytes of the prepared log to write; the largest value stands for no cut.
  uint64_t logCut_ = UINT64_MAX;
  unsigned logMode_ = 0600;
  std::string logAs_;
  // The first thing looked at to see whether a command's words were good; empty means yes. It is
  // mutable so that the const num() can set it. It is not cleared, as a command that sets it ends
  // the script.
  mutable std::string bad_;
  bool nameHeld_ = false;  // said already; the script ends without another line
};

bool Engine::listen() {
  // Makes the call repeatable: accept() goes through here each time, whether or not the script had
  // a listen command of its own.
  if (listener_ >= 0) return true;
  listener_ = platform::TellportListen(o_.server);
  if (listener_ < 0 && errno == EADDRINUSE) {
    // Another engine serves this name (another task's run): ours ends at once.
    std::fprintf(stderr, "kn_standin_engine: the server name %s is held by another running server; ending\n",
                 o_.server.c_str());
    nameHeld_ = true;
    return false;
  }
  if (listener_ < 0) {
    // Saved at once, because the next call may change errno before the message is printed.
    const int why = errno;
    const std::string folder = platform::EngineRuntimeDirProblem();
    std::fprintf(stderr, "kn_standin_engine: cannot listen on %s: %s\n", o_.server.c_str(),
                 folder.empty() ? std::strerror(why) : folder.c_str());
    return false;
  }
  return true;
}

bool Engine::accept(int timeoutMs) {
  if (!listen()) return false;
  // One deadline for the whole call. Connections from other processes are closed and the wait goes
  // on with the time that is left, so they cannot stretch it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = -1;
  while (fd < 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{listener_, POLLIN, 0};
    int r;
    // The time left is held at 0 or more because poll() takes a negative time-out as "wait for
    // ever". With timeout=0 a connection that is already waiting is still found.
    do r = ::poll(&p, 1, int(std::max<long long>(0, left.count()))); while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Only the process that started this engine (or one that started it) is
    // its agent: another task's agent, which looks at this server and finds
    // it is not its engine, is no connection.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !platform::ProcessStartedBy(::getpid(), peer.pid)) {
      ::close(fd);
      fd = -1;
    }
  }
  // An earlier connection is closed, and its reader joined, only once the new agent has been
  // accepted. Assigning to g_reader below while it was still joinable would terminate the process.
  closeClient();
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_client = fd;
  }
  // Recorded before the reader starts, so that "connected" stands ahead of any "recv" line of this
  // connection.
  record("connected");
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The previous connection's reader set this to true when it ended. It is cleared after that
    // reader is joined and before the new one starts, so a wait-close looks at the new connection.
    g_peerClosed = false;
  }
  g_reader = std::thread(readerLoop, fd);
  return true;
}

// Builds one packet from the command's words and writes it. On false, bad_ holds the reason if the
// words were at fault; it stays empty when the kind is missing or no number, or when the write
// failed.
bool Engine::send(const Words& w) {
  if (w.positional.size() < 2) return false;
  uint64_t kind = 0;
  if (!number(w.positional[1], kind)) return false;
  std::vector<uint8_t> p;
  switch (kind) {
    case kPacketMessage: {
      std::vector<uint8_t> fixed;
      putWord(fixed, uint32_t(num(w, "id")));
      putWord(fixed, uint32_t(num(w, "code")));
      putWord(fixed, uint32_t(num(w, "options")));
      p = fielded(kPacketMessage, fixed);
      const std::pair<const char*, uint32_t> texts[] = {
          {"text", kFieldMessageText}, {"details", kFieldDetails}, {"title", kFieldTitle}, {"buttons", kFieldUserButtons}};
      // A field is added when its key is present, even with an empty value: title= sends an empty
      // title, while leaving title out sends no such field.
      for (const auto& [key, tag] : texts)
        if (w.named.count(key)) appendFieldTo(p, tag, utf16le(text(w, key)));
      break;
    }
    case kPacketMessageAnswer:
      putWord(p, kPacketMessageAnswer);
      // This kind has no field table: its 16 bytes are kind, length, id and code, so it is put
      // together without fielded().
      putWord(p, 16);
      putWord(p, uint32_t(num(w, "id")));
      putWord(p, uint32_t(num(w, "code")));
      break;
    case kPacketMessageDocument:
    case kPacketResponseDocument: {
      std::vector<uint8_t> doc;
      if (w.named.count("file")) {
        // The document and its field's header within one packet's bound.
        std::string why;
        // 16 bytes for the packet header and 8 for the field header come off the bound, so that a
        // file of exactly the limit makes a packet of exactly the largest size.
        if (!readFile(text(w, "file"), doc, platform::kTellportMaxPacket - 16 - 8, why)) {
          bad_ = why;
          return false;
        }
      } else {
        std::string d = text(w, "doc");
        doc.assign(d.begin(), d.end());
      }
      p = fielded(uint32_t(kind), {});
      appendFieldTo(p, kind == kPacketMessageDocument ? kFieldMessageDocument : kFieldResponseDocument, doc);
      break;
    }
    case kPacketProgressState: {
      // Sized without the 16 header bytes, which fielded() puts in front. It starts as zeros, so
      // keys that are not given, and the unused end of the short text, go out as 0.
      std::vector<uint8_t> fixed(kProgressFixedEnd - 16, 0);
      uint8_t* f = fixed.data() - 16;  // offsets from the packet start
      writeWord(f + 16, uint32_t(num(w, "stamp")));
      writeWord(f + 20, uint32_t(num(w, "flags")));
      writeWord(f + 24, uint32_t(num(w, "state")));
      writeWord(f + 28, uint32_t(num(w, "kind")));
      writeWord(f + 32, uint32_t(num(w, "value1")));
      writeWord(f + 36, uint32_t(num(w, "value2")));
      writeWord(f + 40, uint32_t(num(w, "scale")));
      writeWord(f + 44, uint32_t(num(w, "position")));
      f[48] = uint8_t(num(w, "flag1"));
      // The fixed part is packed: the single byte at 48 puts the words that follow at the odd
      // offsets 49 and 53, so they are written with writeWord() rather than through a struct.
      writeWord(f + 49, uint32_t(num(w, "elapsed")));
      writeWord(f + 53, uint32_t(num(w, "start")));
      std::string s = text(w, "short");
      // The short text has 36 bytes, 57 to 92, right before the byte at 93. A longer one is cut
      // there, and one of 36 bytes or more has no terminating zero. Unlike text1, text2 and text4
      // it goes out as the script's bytes, not as UTF-16.
      std::memcpy(f + 57, s.data(), std::min<size_t>(s.size(), 36));
      f[93] = uint8_t(num(w, "small"));
      f[94] = uint8_t(num(w, "flag2"));
      p = fielded(kPacketProgressState, fixed);
      const std::pair<const char*, uint32_t> texts[] = {
          {"text1", kFieldProgressText1}, {"text2", kFieldProgressText2}, {"text4", kFieldProgressText4}};
      for (const auto& [key, tag] : texts)
        if (w.named.count(key)) appendFieldTo(p, tag, utf16le(text(w, key)));
      break;
    }
    default:
      bad_ = "unknown packet kind " + w.positional[1];
      return false;
  }
  // Checked before sending, so a packet with a malformed number in it does not reach the agent.
  if (!bad_.empty()) return false;
  finishPacket(p);
  return sendBytes(p);
}

// Carries out one command; the caller has made sure that there is a first word. False means the
// script failed and run() ends with 97. True with `stop` set ends the script with the code in
// `exitCode`, which is how a time-out gives 98.
bool Engine::step(const Words& w, int lineNo, int& exitCode, bool& stop) {
  const std::string& cmd = w.positional[0];
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "kn_standin_engine: script line %d: %s\n", lineNo, why.c_str());
    return false;
  };
  if (cmd == "signal") {
    if (!platform::SetNamedEvent(statusEvent())) return fail("cannot set the status event");
  } else if (cmd == "reset") {
    platform::ResetNamedEvent(statusEvent());
  } else if (cmd == "listen") {
    // With the name held by another server, listen() has already printed its line, so a second one
    // is left out here and for accept.
    if (!listen()) return nameHeld_ ? false : fail("cannot listen");
  } else if (cmd == "accept") {
    if (!accept(int(num(w, "timeout", 10000)))) return nameHeld_ ? false : fail("no connection came");
  } else if (cmd == "send") {
    if (!send(w)) return fail(bad_.empty() ? "cannot send" : bad_);
  } else if (cmd == "hex") {
    std::string digits;
    // The words are joined before they are paired, so "4c 04", "4c04" and "4 c04" give the same
    // two bytes. No length is filled in and no kind is checked: the bytes go out as they are.
    for (size_t i = 1; i < w.positional.size(); ++i) digits += w.positional[i];
    if (digits.size() % 2) return fail("odd number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
      uint64_t v;
      if (!number("0x" + digits.substr(i, 2), v)) return fail("bad hex");
      bytes.push_back(uint8_t(v));
    }
    if (!sendBytes(bytes)) return fail("cannot send");
  } else if (cmd == "expect") {
    uint64_t kind = 0;
    if (w.positional.size() < 2 || !number(w.positional[1], kind)) return fail("expect needs a kind");
    int count = int(num(w, "count", 1));
    std::unique_lock<std::mutex> g(g_lock);
    // The condition is tested before any waiting, so packets that came earlier in the script count
    // at once.
    if (!g_changed.wait_for(g, std::chrono::milliseconds(num(w, "timeout", 10000)),
                            [&] { return g_received[uint32_t(kind)] >= count; })) {
      g.unlock();
      // The result of fail() is dropped on purpose here and in the other waits: returning it would
      // end the run with 97 in place of the 98 set below.
      fail("expected packet " + w.positional[1] + " did not come");
      exitCode = 98;
      stop = true;
    }
  } else if (cmd == "wait-close") {
    std::unique_lock<std::mutex> g(g_lock);
    if (!g_changed.wait_for(g, std::chrono::milliseconds(num(w, "timeout", 10000)), [] { return g_peerClosed; })) {
      g.unlock();
      fail("the agent did not close the connection");
      exitCode = 98;
      stop = true;
    }
  } else if (cmd == "wait-file") {
    const std::string path = text(w, "path");
    if (path.empty()) return fail("wait-file needs path=");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(num(w, "timeout", 10000));
    struct stat st;
    // The file is polled every 10 ms. Its existence is tested before the deadline, so a file that
    // is already there is found even with timeout=0.
    while (::stat(path.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() >= until) {
        fail("the file " + path + " did not come");
        exitCode = 98;
        stop = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (cmd == "sleep") {
    uint64_t ms = 0;
    if (w.positional.size() < 2 || !number(w.positional[1], ms)) return fail("sleep needs milliseconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else if (cmd == "close") {
    closeClient();
  } else if (cmd == "log") {
    Event e;
    e.id = text(w, "id");
    e.message = text(w, "message");
    e.level = num(w, "level", 2);
    // Without time=, an event gets the time at which the log command runs, not the time the log is
    // written.
    e.time = num(w, "time", uint64_t(std::time(nullptr)));
    events_.push_back(e);
  } else if (cmd == "log-file") {
    logFile_ = text(w, "file");
    if (logFile_.empty()) return fail("log-file needs file=");
    // Without cut= the whole file is copied; cut=0 leaves an empty log.
    logCut_ = num(w, "cut", UINT64_MAX);
    const std::string mode = text(w, "mode");
    char* end = nullptr;
    logMode_ = mode.empty() ? 0600u : unsigned(std::strtoul(mode.c_str(), &end, 8));
    if (!mode.empty() && (*end != '\0' || logMode_ > 07777)) return fail("log-file mode= is octal");
    logAs_ = text(w, "as");
    if (!logAs_.empty() && logAs_ != "link" && logAs_ != "folder") return fail("log-file as= is link or folder");
  } else if (cmd == "exit") {
    if (w.positional.size() < 2 || !parseExitCode(w.positional[1], exitCode))
      return fail("exit needs a code from 0 to 255");
    // Ends the script without an error: run() still writes the task log and closes the connection,
    // with this code in place of the one from --exit.
    stop = true;
  } else {
    return fail("unknown command " + cmd);
  }
  if (!bad_.empty()) return fail(bad_);
  return true;
}

void Engine::writeTaskLog(int exitCode) {
  // Without a folder or an identifier there is nowhere to write the log, and that is no error.
  // Failures further down are printed but do not change the exit code.
  if (o_.logDir.empty() || o_.guid.empty()) return;
  if (!validGuid(o_.guid)) {
    std::fprintf(stderr, "kn_standin_engine: not a process identifier: %s\n", o_.guid.c_str());
    return;
  }
  if (!logFile_.empty()) {
    copyTaskLog();
    return;
  }
  std::vector<Event> events = events_;
  // Added to a copy when the script logged nothing. The level follows the final exit code, so a
  // run that ended with 97 or 98 gets level 4.
  if (events.empty()) events.push_back({"1", "Task finished.", uint64_t(exitCode == 0 ? 2 : 4), uint64_t(std::time(nullptr))});
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<task_log uuid=\"" << xmlEscape(o_.guid) << "\">\n";
  for (const Event& e : events)
    xml << "  <event id=\"" << xmlEscape(e.id) << "\" level=\"" << e.level << "\" time=\"" << e.time
        << "\" message=\"" << xmlEscape(e.message) << "\"/>\n";
  xml << "</task_log>\n";
  if (!writeAtomically(o_.logDir + "/" + o_.guid + ".xml", xml.str()))
    std::fprintf(stderr, "kn_standin_engine: cannot write the task log in %s\n", o_.logDir.c_str());
}

// The prepared log: streamed, so that a large one costs this process no
// memory of its size.
void Engine::copyTaskLog() {
  static const std::string kPlaceholder = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
  const std::string path = o_.logDir + "/" + o_.guid + ".xml";
  if (!logAs_.empty()) {
    // Neither call replaces something that already has the log's name; it fails instead, and the
    // reason is printed.
    if ((logAs_ == "link" ? ::symlink(logFile_.c_str(), path.c_str()) : ::mkdir(path.c_str(), 0700)) != 0)
      std::fprintf(stderr, "kn_standin_engine: cannot make %s as a %s: %s\n", path.c_str(), logAs_.c_str(),
                   std::strerror(errno));
    return;
  }
  const int in = ::open(logFile_.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open() is reduced by the umask and ignored for an existing file, so it is
  // set again here. The descriptor is already open for writing, so even a mode without write
  // permission does not stop the copy.
  bool ok = in >= 0 && out >= 0 && ::fchmod(out, logMode_) == 0;
  std::string piece(65536, '\0');
  uint64_t left = logCut_;
  while (ok && left > 0) {
    const ssize_t n = ::read(in, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    std::string chunk(piece.data(), size_t(n));
    // The placeholder and the identifier are both 36 characters, so the piece keeps its length.
    // The search can go on from the same place because an identifier has no "X" and cannot match
    // again. A placeholder that lies across two reads is left as it is.
    for (size_t at = chunk.find(kPlaceholder); at != std::string::npos; at = chunk.find(kPlaceholder, at))
      chunk.replace(at, kPlaceholder.size(), o_.guid);
    // The cut applies after the replacement and may fall inside an identifier. With cut=100000 and
    // full reads, the first piece is written whole (65536 bytes) and the second is cut to 34464.
    if (chunk.size() > left) chunk.resize(size_t(left));
    left -= chunk.size();
    for (size_t done = 0; ok && done < chunk.size();) {
      const ssize_t w = ::write(out, chunk.data() + done, chunk.size() - done);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += size_t(w);
    }
  }
  if (in >= 0) ::close(in);
  // A write error may be reported as late as close(), so its result counts too.
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "kn_standin_engine: cannot copy %s to %s\n", logFile_.c_str(), path.c_str());
}

int Engine::run() {
  int exitCode = o_.exitCode;
  bool ok = true;
  if (o_.script.empty()) {
    // Nothing to play: the agent, once connected, would wait for this engine to
    // end and the engine for the agent to go. So it ends within the accept's
    // limit, and says why, whatever came.
    constexpr int kAcceptMs = 10000;
    ok = listen();
    // Set after listen() succeeded, so an agent that waits for the event finds the socket there.
    if (ok && !platform::SetNamedEvent(statusEvent())) {
      std::fprintf(stderr, "kn_standin_engine: cannot set the status event %s\n", statusEvent().c_str());
      ok = false;
    }
    const bool connected = ok && accept(kAcceptMs);
    if (ok)
      std::fprintf(stderr, "kn_standin_engine: no script (--script= or KN_STANDIN_SCRIPT) to play: %s; ending\n",
                   connected ? "the agent connected"
                             : ("no agent connected to " + o_.server + " within " + std::to_string(kAcceptMs) + " ms").c_str());
    ok = ok && connected;
  } else {
    std::ifstream in(o_.script);
    if (!in) {
      std::fprintf(stderr, "kn_standin_engine: cannot read the script %s\n", o_.script.c_str());
      return 97;
    }
    std::string line;
    int lineNo = 0;
    bool stop = false;
    while (!stop && std::getline(in, line)) {
      ++lineNo;
      // Lets a script with CR LF line ends work; otherwise the last word of each line would carry
      // the CR.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      Words w;
      std::string error;
      if (!splitLine(line, w, error) || w.positional.empty()) {
        std::fprintf(stderr, "kn_standin_engine: script line %d: %s\n", lineNo, error.empty() ? "no command" : error.c_str());
        ok = false;
        break;
      }
      if (!step(w, lineNo, exitCode, stop)) {
        ok = false;
        break;
      }
    }
  }
  // Failure overrides whatever code --exit or the script set. The 98 of a time-out gets past this
  // because step() returned true for it.
  if (!ok) exitCode = 97;
  // The task log is written while the agent is still connected, so that the
  // connection ends with the engine and not a busy disk's seconds before it.
  writeTaskLog(exitCode);
  // Joins the reader, so its "disconnected" line is in the record before the "exit" line below,
  // and no reader thread is left when the globals are destroyed.
  closeClient();
  platform::TellportUnlisten(listener_, o_.server);
  record("exit " + std::to_string(exitCode));
  return exitCode;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  auto env = [](const char* name, std::string& out) {
    // An empty variable counts as unset, so the default stays.
    if (const char* v = std::getenv(name); v && *v) out = v;
  };
  env("KN_STANDIN_SERVER", o.server);
  env("KN_STANDIN_SCRIPT", o.script);
  env("KN_STANDIN_RECORD", o.record);
  env("KN_STANDIN_LOG_DIR", o.logDir);
  std::string exitText;
  env("KN_STANDIN_EXIT", exitText);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* prefix, std::string& out) {
      size_t n = std::strlen(prefix);
      // Matches by prefix and takes the rest of the argument as it is, even if empty. A repeated
      // option keeps its last value.
      if (a.compare(0, n, prefix) != 0) return false;
      out = a.substr(n);
      return true;
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (value("--server=", o.server) || value("--script=", o.script) || value("--record=", o.record) ||
        value("--log-dir=", o.logDir) || value("--exit=", exitText) || value("/process_guid:", o.guid))
      continue;
  }
  // The program's own name is included, as argument 0, along with the options handled above.
  for (int i = 0; i < argc; ++i) o.args.push_back(argv[i]);
  if (!exitText.empty()) {
    if (!parseExitCode(exitText, o.exitCode)) {
      std::fprintf(stderr, "kn_standin_engine: --exit needs a code from 0 to 255: %s\n", exitText.c_str());
      usage(stderr);
      return 2;
    }
  }
  // The name becomes part of the socket's path; an empty path from EndpointSocketPath() means it
  // cannot be used for that.
  if (o.server.empty() || platform::EndpointSocketPath(o.server).empty()) {
    std::fprintf(stderr, "kn_standin_engine: the server name must be a plain file name\n");
    return 2;
  }
  // From here on record() writes the file. The arguments are recorded before the engine is built,
  // because the options are moved into it.
  g_recordPath = o.record;
  for (size_t i = 0; i < o.args.size(); ++i) record("arg " + std::to_string(i) + " " + o.args[i]);
  Engine engine(std::move(o));
  return engine.run();
}
