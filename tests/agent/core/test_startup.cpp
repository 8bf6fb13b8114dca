// The start-up and exit sequence, run as the agent's main runs it.
#include "CoreTestSupport.h"

#include "agent/core/Interface.h"
#include "agent/core/RefObject.h"
#include "agent/core/RegistryKey.h"
#include "agent/core/Settings.h"
#include "agent/core/Singleton.h"
#include "agent/core/Startup.h"
#include "agent/core/String.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"
#include "agent/core/VariantAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Gives a test its own copies of the catalogue and settings and points KN_ARCHIVE_DIR at them.
// Tests may damage or delete the copies without touching the originals. It has to be built before
// startup() or the probe runs, and the probe inherits the variable.
class ArchiveDir {
public:
  ArchiveDir() {
    // The process id keeps test programs that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("kn-archive-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file(kntest::catalogueFile(), dir_ / "kn_notify.msg", fs::copy_options::overwrite_existing);
    fs::copy_file(kntest::settingsFile(), dir_ / "kn_notify.settings", fs::copy_options::overwrite_existing);
    ::setenv("KN_ARCHIVE_DIR", dir_.c_str(), 1);
  }
  ~ArchiveDir() {
    ::unsetenv("KN_ARCHIVE_DIR");
    fs::remove_all(dir_);
  }
  fs::path path(const char* name) const { return dir_ / name; }

private:
  fs::path dir_;
};

// The exit step's lambda captures nothing and finds the test's list through this pointer. The list
// itself is static, so it outlives the step.
std::vector<std::string>* g_exitOrder = nullptr;

} // namespace

TEST(StartupTest, RunsTheTableInOrderAndExitsInReverse) {
  ArchiveDir archive;
  Common::Error why;
  ASSERT_TRUE(Processor::startup(&why)) << why.textUtf8();
  EXPECT_TRUE(Processor::refkeeperAttached());
  EXPECT_EQ(Processor::catalogueText(Processor::kTextMakerName), Processor::String("Corvath"));
  EXPECT_EQ(Processor::startupSettings().engineExecutable, Processor::String("KestrionHomeService.exe"));
  EXPECT_EQ(Processor::startupSettings().notifyRegistryKey,
            Processor::String("Software\\Corvath\\KestrionNotifications"));

  // A later subsystem's step and order 1 singletons made while running.
  static std::vector<std::string> exitOrder;
  g_exitOrder = &exitOrder;
  exitOrder.clear();
  // Added after the start has finished and without a start operation. It is still logged as
  // started, as the last one, and so its exit runs first.
  Processor::addStartupStep("file system", nullptr, [] { g_exitOrder->push_back("file system objects"); });
  Processor::Variant text(Processor::String("pooled"));  // makes the Allocator singleton
  text.clear();
  // Only the allocator is registered. The cleared variant gave its string back to the pool, which
  // the next line counts as 1.
  EXPECT_EQ(Processor::SingletonRegistry::registeredCount(), 1u);
  EXPECT_EQ(Processor::VariantAllocator::existing()->pooledStrings(), 1);

  EXPECT_EQ(Processor::SingletonRegistry::state(), Processor::SingletonRegistry::Open);
  EXPECT_EQ(Processor::traceThreshold(), 2);
  Processor::String guid;
  Processor::processGuid(guid);
  // 32 digits and 4 hyphens.
  EXPECT_EQ(guid.length(), 36);

  Processor::shutdown();
  // Every step that ran is undone, newest first: the exit half of the log is
  // the start half reversed, the step added last going first.
  std::vector<std::string> started, exited;
  for (const std::string& line : Processor::lifecycleLog()) {
    // rfind with position 0 tests for a prefix without searching further. "start: " has 7
    // characters and "exit: " has 6, hence the two cuts.
    if (line.rfind("start: ", 0) == 0) started.push_back(line.substr(7));
    else if (line.rfind("exit: ", 0) == 0) exited.push_back(line.substr(6));
  }
  // Stops here on an empty log, because back() below needs an element.
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.back(), "file system");
  std::vector<std::string> reversed(started.rbegin(), started.rend());
  // A step without an exit operation leaves no exit line.
  std::vector<std::string> undone;
  // Keeps the reversed order but drops the steps that logged no exit. With steps a, b, c started
  // and no exit operation for b, reversed is c, b, a and undone is c, a. Comparing exited with
  // this checks the order; a step that never logged its exit would not show up here.
  for (const std::string& name : reversed)
    if (std::find(exited.begin(), exited.end(), name) != exited.end()) undone.push_back(name);
  EXPECT_EQ(exited, undone) << "exits out of order";
  EXPECT_EQ(exitOrder, std::vector<std::string>{"file system objects"});
  EXPECT_NE(Processor::SingletonRegistry::state(), Processor::SingletonRegistry::Open);
  EXPECT_FALSE(Processor::VariantAllocator::existing()) << "order 1 singletons go with the registry";
  EXPECT_FALSE(Processor::refkeeperAttached());
  // The threshold was 2 while the agent ran; detaching the collector raises it to 6.
  EXPECT_EQ(Processor::traceThreshold(), 6) << "nothing is traced after detach";
  EXPECT_EQ(Processor::MetaClass::liveCount(), 0u);
  EXPECT_FALSE(Processor::messageCatalogue().loaded());
}

TEST(StartupTest, DamagedCatalogueStopsTheStartAndUndoesTheStepsThatRan) {
  ArchiveDir archive;
  {
    // Opening for both input and output keeps the existing content; output alone would empty the
    // file. The enclosing block closes the stream, so the change is written before startup() reads
    // the file.
    std::fstream f(archive.path("kn_notify.msg"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    // The count is little-endian: 0xD1 + 0x08 * 256 = 209 + 2048 = 2257. The cast is needed
    // because 0xD1 does not fit a signed char and braces forbid narrowing.
    const char count[4] = {static_cast<char>(0xD1), 0x08, 0, 0};  // 2257
    f.write(count, 4);
  }
  Common::Error why;
  EXPECT_FALSE(Processor::startup(&why));
  EXPECT_EQ(why.textUtf8(), "The message catalogue has the wrong number of texts.");
  EXPECT_FALSE(Processor::started());
  std::vector<std::string> log = Processor::lifecycleLog();
  ASSERT_FALSE(log.empty());
  // startup() undoes its finished steps by itself when a later one fails; the test does not call
  // shutdown(). The last exit belongs to the collector, so the undoing went all the way through.
  EXPECT_EQ(log.back(), "exit: collector detach");
}

// The probe program runs the sequence as the agent's main does and prints
// the trace environment it set up for its children.
TEST(StartupTest, ProgramStartsSetsTheTraceEnvironmentAndFailsCleanly) {
  ArchiveDir archive;
  auto run = [](std::string& output) {
    std::string out = (fs::temp_directory_path() / ("kn-probe-" + std::to_string(::getpid()))).string();
    // Sends both output streams to one file, since the failure message may come on either.
    std::string cmd = std::string(KN_STARTUP_PROBE) + " > " + out + " 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream in(out);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(out);
    // The exit code is defined only for a program that ended normally. One killed by a signal
    // gives -1, which no exit code can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string output;
  ASSERT_EQ(run(output), 0) << output;
  EXPECT_NE(output.find("ENV_TRACE_PRODUCT_NAME=Kestrion Home\n"), std::string::npos) << output;
  EXPECT_NE(output.find("ENV_TRACE_STORAGE_DIR=KestrionHome\n"), std::string::npos) << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("ENV_TRACE_PROCESS_GUID=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                   "[0-9A-F]{4}-[0-9A-F]{12}\n")))
      << output;
  EXPECT_NE(output.find("exit: collector detach"), std::string::npos);

  // The probe is a new process and reads the directory afresh, so removing the copy is enough to
  // make its next start fail.
  fs::remove(archive.path("kn_notify.msg"));
  EXPECT_EQ(run(output), 70);
  EXPECT_NE(output.find("cannot start: The message catalogue cannot be opened."), std::string::npos) << output;
}

// Without the test override the program reads its catalogue and settings from
// the archive appended to it, through the library the registry names.
TEST(StartupTest, ProgramStartsFromItsOwnArchiveThroughTheResourceLibrary) {
  ::unsetenv("KN_ARCHIVE_DIR");
  fs::path dir = fs::temp_directory_path() / ("kn-registry-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, so the first run finds no
  // registered library.
  fs::remove_all(dir);
  const char* old = std::getenv("VSO_REGISTRY_DIR");
  // The text is copied because setenv may invalidate it. Later on, old serves only to tell whether
  // the variable existed.
  std::string saved = old ? old : "";
  ::setenv("VSO_REGISTRY_DIR", dir.c_str(), 1);
  auto run = [&](std::string& output) {
    // The output goes beside dir, not into it: dir was just removed, and the shell cannot redirect
    // into a missing directory.
    std::string out = (dir.parent_path() / ("kn-probe-out-" + std::to_string(::getpid()))).string();
    std::string cmd = std::string(KN_STARTUP_PROBE) + " > " + out + " 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream in(out);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string output;
  // Has to come before the registry value is written, which would let the program start.
  EXPECT_EQ(run(output), 70) << "no library registered";
  EXPECT_NE(output.find("cannot start: Cannot load dynamic library."), std::string::npos) << output;

  Windows::RegistryKey machine(platform::HKEY_LOCAL_MACHINE);
  // The value lands in the temporary registry because VSO_REGISTRY_DIR was set above, and the
  // probe inherits the same variable and finds it there.
  ASSERT_TRUE(machine.writeString(u"SOFTWARE\\Corvath\\KestrionHome\\CommonComponents", u"resource.dll",
                                  Processor::String::fromUtf8(KN_RESOURCE_LIBRARY)));
  EXPECT_EQ(run(output), 0) << output;
  EXPECT_NE(output.find("ENV_TRACE_PRODUCT_NAME=Kestrion Home\n"), std::string::npos) << output;
  EXPECT_NE(output.find("ENV_TRACE_STORAGE_DIR=KestrionHome\n"), std::string::npos) << output;

  if (old) ::setenv("VSO_REGISTRY_DIR", saved.c_str(), 1);
  else ::unsetenv("VSO_REGISTRY_DIR");
  fs::remove_all(dir);
}
