// libFuzzer target for the task log reader: the input is a log file (text or
// binary XML) in a folder of its own, found and rendered as the agent renders
// the log of its run, in pieces as it streams, as plain text and as HTML.
// Check, whole against pieces: a log the agent's XML reader loads whole and
// whose root names the run renders, row for row, as the streamed reader
// rendered it. The reader's lines about the logs it passes over go to
// standard error: run with -close_fd_mask=2 (the fuzzer's own report stays).
#include "agent/core/Startup.h"
#include "agent/notify/StorageDirs.h"
#include "agent/notify/TaskLog.h"
#include "agent/text/TextFormats.h"
#include "agent/text/Xml.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace Processor;

namespace {

const char16_t kRun[] = u"5A7942D2-8CBB-497B-8458-A925E77BF4C7";

const std::string& folder() {
  static const std::string dir = [] {
    setenv("KN_ARCHIVE_DIR", KN_ARCHIVE_DIR, 1);
    if (!startup()) std::abort();
    initTextFormats();
    char name[] = "/tmp/fuzz_task_log.XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    return std::string(name);
  }();
  return dir;
}

// The mail shows a control character that XML does not allow as U+FFFD.
std::string asMailed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = folder() + "/run.xml";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != ssize_t(size) || ::close(fd) != 0) std::abort();
  std::unique_ptr<i_dir> logs = Kestrion::openFolder(folder());
  if (!logs) std::abort();
  const String run(kRun);
  for (bool html : {false, true}) {
    std::string streamed;
    const bool found = Kestrion::appendTaskLog(*logs, run, html, streamed);
    MemoryFile in(std::string(reinterpret_cast<const char*>(data), size));
    XmlDocument whole;
    int32_t line = 0, column = 0;
    if (!whole.load(in, line, column) || !whole.root) continue;
    auto uuid = whole.root->attributes.find("uuid");
    if (uuid == whole.root->attributes.end() || uuid->second != run || whole.root->children.empty()) continue;
    std::string rendered;
    Kestrion::appendTaskLog(*whole.root, html, rendered);
    rendered = asMailed(rendered);
    if (!found || streamed != rendered) {
      std::fprintf(stdout, "the log read whole renders otherwise than streamed (%s):\n--- whole\n%s\n--- streamed\n%s\n",
                   html ? "HTML" : "text", rendered.c_str(), found ? streamed.c_str() : "(not found)");
      std::fflush(stdout);
      std::abort();
    }
  }
  return 0;
}
