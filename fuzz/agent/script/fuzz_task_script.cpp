// libFuzzer target for the agent's task script walk: a task script (text or
// binary XML) is walked as the agent walks one named on its command line, by
// the sub-script processor and the task description together. The script's
// folder holds the input itself as "self", so a script may name itself (the
// nesting bound and the documents replaced while they are walked are met).
// The same input split at NUL bytes is read as a command line too. Check: the
// description read is written by the description's own writer and read back
// to the same values.
#include "agent/script/ArgvScript.h"
#include "agent/script/Script.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Processor;

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    char name[] = "/tmp/fuzz_task_script.XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    return std::string(name);
  }();
  return dir;
}

bool sameDescription(const TaskDescription& a, const TaskDescription& b) {
  return a.uuid == b.uuid && a.displayName == b.displayName && a.descriptionText == b.descriptionText;
}

// The description written into a tree and read back from it.
void checkRoundTrip(const TaskDescription& read) {
  if (read.uuid.isEmpty()) return;  // the writer would make a new one
  TaskDescription copy = read;
  DescriptionScript writer(&copy);
  XMLScript target(&writer);
  XmlNode root("task");
  if (!target.writeTo(&root)) std::abort();
  TaskDescription back;
  DescriptionScript reader(&back);
  XMLScript walk(&reader);
  if (walk.read(&root) == ScriptResult::Failed || !sameDescription(back, copy) ||
      back.loadedMajor != copy.currentMajor || back.loadedMinor != copy.currentMinor) {
    std::fprintf(stderr, "the task description does not read back as it was written\n");
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream self(folder() + "/self", std::ios::binary | std::ios::trunc);
    self << input;
  }
  MemoryFile in(input);
  XmlDocument document;
  int32_t line = 0, column = 0;
  if (document.load(in, line, column) && document.root) {
    PairSubscript subscript(folder());
    TaskDescription task;
    DescriptionScript description(&task);
    XMLScript script(std::set<Script*>{&subscript, &description});
    script.read(document.root);
    checkRoundTrip(task);
  }

  // The command line: arguments at NUL bytes, argument 0 the program.
  std::vector<std::string> words{"KestrionNotify"};
  for (size_t at = 0; at <= input.size() && words.size() < 64;) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    words.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  PairSubscript subscript(folder());
  TaskDescription task;
  DescriptionScript description(&task);
  ArgvScript line_script(std::set<Script*>{&subscript, &description});
  line_script.parse(int(argv.size()), argv.data());
  checkRoundTrip(task);
  return 0;
}
