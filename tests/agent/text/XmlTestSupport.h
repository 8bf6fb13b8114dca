/*
 * Turns XML trees and parse results into plain strings that a test can compare, and checks saved
 * bytes with an independent parser. Loading and saving go through in-memory files, and a throttled
 * input can stand in for them to exercise short reads. The outside check writes the bytes to a
 * temporary file, runs xmllint on it and returns its verdict as text. No state is shared between
 * calls.
 */
#pragma once
#include "agent/text/Xml.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xmltest {

// name{k=v;}[segment 0] child [segment 1] ... with the texts as UTF-8.
inline std::string dump(const Processor::XmlNode* n) {
  if (!n) return "(none)";
  std::string s = n->name + "{";
  for (const auto& [k, v] : n->attributes) s += k + "=" + v.toUtf8() + ";";
  s += "}[" + n->texts[0].toUtf8() + "]";
  // A node has one more text than it has children: texts[0] precedes the first child and texts[i +
  // 1] follows child i. So <r>a<c/>b</r> becomes r{}[a]c{}[][b].
  for (size_t i = 0; i < n->children.size(); ++i) s += dump(n->children[i]) + "[" + n->texts[i + 1].toUtf8() + "]";
  return s;
}

struct Loaded {
  bool ok;
  int32_t line, column;
  std::string tree;
};

inline Loaded load(const std::string& bytes) {
  Processor::MemoryFile in(bytes);
  Processor::XmlDocument doc;
  Loaded r{};
  r.ok = doc.load(in, r.line, r.column);
  // The tree is turned into text here because the document ends with this function.
  r.tree = dump(doc.root);
  return r;
}

inline std::string save(const Processor::XmlDocument& doc, uint32_t flags) {
  Processor::StringOutputFile out;
  doc.save(out, flags);
  return out.bytes();
}

// Hands out at most `step` bytes per read, as pipes and archive members do.
class TrickleFile : public Processor::i_file {
public:
  TrickleFile(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  bool read(void* destination, size_t length, size_t& count) override {
    // At the end of the data count is 0 while read() still returns true, so the end shows in the
    // count and not in the result.
    count = std::min({length, step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, count, static_cast<char*>(destination));
    pos_ += count;
    return true;
  }
  size_t consumed() const { return pos_; }
private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

// A conforming reader's verdict on bytes: empty when xmllint takes them,
// else what it said. It is given 20 s and killed after that.
inline std::string xmllintComplaint(const std::string& bytes) {
  char path[] = "/tmp/kn_xmllint_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "no temporary file";
  size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than offered, so the loop continues from where it stopped.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  const std::string errors = std::string(path) + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Complaints go to a file, not a pipe, so the child cannot block on a full pipe while this side
  // only waits.
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char tool[] = "xmllint", quiet[] = "--noout";
  char* argv[] = {tool, quiet, path, nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string verdict;
  if (spawned != 0) {
    verdict = "xmllint could not be started";
  } else {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t r = 0;
    // WNOHANG makes waitpid() return 0 while the child runs. The steady clock keeps the limit
    // independent of changes to the system time.
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
      kill(pid, SIGKILL);
      // The killed child must still be waited for, or it would remain as a zombie process.
      waitpid(pid, &status, 0);
      verdict = "xmllint did not finish";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream in(errors);
      std::ostringstream said;
      said << in.rdbuf();
      verdict = "xmllint refused: " + said.str();
      if (verdict.size() == 16) verdict += "(nothing said)";
    }
  }
  std::remove(errors.c_str());
  std::remove(path);
  return verdict;
}

} // namespace xmltest
