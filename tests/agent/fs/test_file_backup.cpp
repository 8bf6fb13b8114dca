/*
 * Tests backup and restore of files and directories through in-memory doubles. backupObject writes
 * into streams made by a RecordingFactory, whose bytes a test keeps by kind: 1 holds the
 * attributes, 2 the backup stream with its sub-streams, 5 the times. A ListSource then hands those
 * bytes, or hand-made ones, to restoreObject in list order, with kind 4 carrying plain content.
 * StringInput can fail at a chosen byte and CancelAfter can cancel or answer a question, so the
 * error paths run as well. The last tests call the compare function and the progress context
 * directly.
 */
#include "agent/fs/FileBackup.h"
#include "agent/fs/FileSecurity.h"

#include <cstring>

#include "agent/fs/FsTestSupport.h"
#include "agent/fs/PowerLossCalls.h"
#include <optional>

#include <gtest/gtest.h>
#include <csignal>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

using namespace Processor;

namespace {

class MemoryStream : public file_backup_stream {
public:
  // The chunk belongs to this call: the unique_ptr deletes it on return, so its bytes are copied
  // out first. They start at offset, not at the beginning of the buffer.
  void consume(raw_data* chunk) override {
    std::unique_ptr<raw_data> owned(chunk);
    bytes.append(reinterpret_cast<char*>(chunk->data.get() + chunk->offset), chunk->length);
  }
  std::string bytes;
};

// Keeps every stream it made, in order, after the procedure deleted it.
class RecordingFactory : public BackupStreamFactory {
public:
  struct Made {
    uint32_t kind;
    std::shared_ptr<std::string> bytes;
  };
  class Stream : public MemoryStream {
  public:
    explicit Stream(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
    // The bytes reach the factory only here, so bytesOf shows an empty string for a stream that
    // has not been deleted yet. The shared string outlives the stream, and growth of the made list
    // does not move it.
    ~Stream() override { *out_ = bytes; }
  private:
    std::shared_ptr<std::string> out_;
  };
  file_backup_stream* createStream(uint32_t kind) override {
    // A refused kind is not added to made, so kinds() lists just the streams that were really
    // handed out. The default failKind of 0 refuses none of the kinds 1, 2 and 5 that the tests
    // expect.
    if (kind == failKind) {
      setError(Common::ErrorKind{1, 2}, 0x40006);
      return nullptr;
    }
    made.push_back({kind, std::make_shared<std::string>()});
    return new Stream(made.back().bytes);
  }
  std::vector<uint32_t> kinds() const {
    std::vector<uint32_t> k;
    for (auto& m : made) k.push_back(m.kind);
    return k;
  }
  std::string bytesOf(uint32_t kind) const {
    for (auto& m : made)
      if (m.kind == kind) return *m.bytes;
    return "<none>";
  }
  uint32_t failKind = 0;
  std::vector<Made> made;
};

// Input over a string that gives an error once failAfter bytes were read. With "abc" and failAfter
// 2, a large read gives "ab" and the next one fails with 0x40001. The default npos is out of
// reach, so such an input ends normally.
class StringInput : public i_file {
public:
  StringInput(std::string bytes, size_t failAfter = std::string::npos) : bytes_(std::move(bytes)), failAfter_(failAfter) {}
  bool read(void* buffer, size_t n, size_t& count) override {
    count = 0;
    if (failed()) return false;
    if (at_ >= failAfter_) {
      setError(Common::ErrorKind{7, 7}, 0x40001);
      return false;
    }
    // The smallest of the three limits wins: the space asked for, the bytes left and the distance
    // to the failure point. At the end of the string this gives 0, and the read answers true with
    // a count of 0, which is how a reader sees the end.
    size_t take = std::min<size_t>({n, bytes_.size() - at_, failAfter_ - at_});
    std::memcpy(buffer, bytes_.data() + at_, take);
    at_ += take;
    count = take;
    return true;
  }
private:
  std::string bytes_;
  size_t failAfter_;
  size_t at_ = 0;
};

class ListSource : public BackupStreamSource {
public:
  struct Entry {
    uint32_t kind;
    std::string bytes;
    size_t failAfter = std::string::npos;
  };
  explicit ListSource(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  i_file* nextStream(uint32_t& kind) override {
    // Running out of entries is an error of its own, 0x40002, so a test can tell it from the
    // 0x40001 of a failing input.
    if (next_ == entries_.size()) {
      setError(Common::ErrorKind{3, 3}, 0x40002);
      return nullptr;
    }
    const Entry& e = entries_[next_++];
    kind = e.kind;
    ++handedOut;
    return new StringInput(e.bytes, e.failAfter);
  }
  int handedOut = 0;
private:
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

ListSource::Entry fromBackup(const RecordingFactory& f, uint32_t kind) { return {kind, f.bytesOf(kind)}; }

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // The lowest byte goes first whatever the host's byte order is: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Nanoseconds are cut down to whole milliseconds: 1600000000 s and 250000000 ns give
// 1600000000250. The check is an EXPECT because a fatal gtest assertion can't be used in a
// function that returns a value.
int64_t mtimeMs(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

void setMtime(const std::string& path, time_t seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone. The quarter second in the
  // second entry shows up as 250 ms, so a time cut to whole seconds would fail the tests.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {seconds, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Walks the sub-streams by jumping from header to header over the name and the data, whose sizes
// the header gives. Fewer bytes than a whole header at the end stop the walk. An empty stream
// gives an empty list.
std::vector<uint32_t> subStreamIds(const std::string& s) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + kStreamHeaderSize <= s.size();) {
    auto h = BackupStreamHeader::decode(reinterpret_cast<const uint8_t*>(s.data() + at));
    ids.push_back(h.id);
    at += kStreamHeaderSize + h.nameSize + h.size;
  }
  return ids;
}

class CancelAfter : public BackupProgress {
public:
  explicit CancelAfter(int calls) : left_(calls) {}
  void progress(uint64_t done) override { reported.push_back(done); }
  // The first left_ questions are answered with false and later ones with true: CancelAfter(1)
  // lets one check pass and cancels at the second.
  bool isCancelled() override { return left_-- <= 0; }
  int ask(int, const char16_t*) override { return answer; }
  std::vector<uint64_t> reported;
  // Handed back by ask whatever the question is. The security test sets it to try the different
  // answers.
  int answer = 0;
private:
  int left_;
};

} // namespace

TEST(FileBackup, PlainFileGivesAttributesBackupStreamAndTimes) {
  fstest::TempDir dir;
  std::string file = dir / "doc.txt";
  fstest::writeFile(file, "content of the file");
  setMtime(file, 1700000000);
  RecordingFactory factory;
  BackupRequest request{&factory, nullptr, 0, nullptr};
  Common::Error e = backupObject(file, request);
  ASSERT_TRUE(e.empty()) << e.textUtf8();
  EXPECT_EQ(factory.kinds(), (std::vector<uint32_t>{1, 2, 5}));
  EXPECT_EQ(factory.bytesOf(1), le32(kAttributeNormal));
  std::string times = factory.bytesOf(5);
  ASSERT_EQ(times.size(), 16u);
  // The first eight of the 16 bytes are the modification time in milliseconds, low byte first:
  // 1700000000 s plus the 250 ms from setMtime.
  EXPECT_EQ(times.substr(0, 8), le64(1700000000250));
  EXPECT_EQ(subStreamIds(factory.bytesOf(2)), (std::vector<uint32_t>{BackupStreamId::kSecurityData, BackupStreamId::kData}));
}

TEST(FileBackup, FlagsFilterTheBackupStream) {
  fstest::TempDir dir;
  std::string file = dir / "f";
  fstest::writeFile(file, "data");
  // Not every file system takes user attributes. Where this one refuses, the expected ids below
  // stay without the alternate data.
  bool attrs = setxattr(file.c_str(), "user.tag", "v", 1, 0) == 0;
  struct Case {
    uint32_t flags;
    std::vector<uint32_t> kinds;
    std::vector<uint32_t> ids;
  } cases[] = {
      {kBackupNoSecurity, {1, 2, 5}, {BackupStreamId::kData}},
      {kBackupLeaveDataOut, {1, 2, 5}, {BackupStreamId::kSecurityData}},
      {kBackupDataOnly, {2}, {BackupStreamId::kData}},
      {kBackupDataOnly | kBackupLeaveDataOut, {2}, {}},
  };
  for (auto& c : cases) {
    // The extended attribute appears as alternate data after the other sub-streams. Leaving the
    // main data out does not drop it, but the data-only flag does. With both flags, stream 2 is
    // still made and holds no sub-stream at all.
    if (attrs && !(c.flags & kBackupDataOnly)) c.ids.push_back(BackupStreamId::kAlternateData);
    RecordingFactory factory;
    BackupRequest request{&factory, nullptr, c.flags, nullptr};
    ASSERT_TRUE(backupObject(file, request).empty()) << c.flags;
    EXPECT_EQ(factory.kinds(), c.kinds) << c.flags;
    EXPECT_EQ(subStreamIds(factory.bytesOf(2)), c.ids) << c.flags;
  }
}

// A directory has no data to give, and that counts as success with no stream made, not as an error
// or an empty stream.
TEST(FileBackup, DataOnlyOfADirectoryMakesNoStream) {
  fstest::TempDir dir;
  RecordingFactory factory;
  BackupRequest request{&factory, nullptr, kBackupDataOnly, nullptr};
  EXPECT_TRUE(backupObject(dir.path(), request).empty());
  EXPECT_TRUE(factory.made.empty());
}

TEST(FileBackup, FailuresAreAnsweredAsRaised) {
  fstest::TempDir dir;
  RecordingFactory factory;
  BackupRequest request{&factory, nullptr, 0, nullptr};
  Common::Error missing = backupObject(dir / "nothing", request);
  EXPECT_EQ(missing.code(), 0x40011u);
  EXPECT_STREQ(missing.first()->narrowField("function"), "GetFileAttributesW");
  // The number field is signed, so it is cast before it is compared with a value whose top bit is
  // set.
  EXPECT_EQ(static_cast<uint32_t>(missing.cause().first()->numberField("code")), 0x80070002u);

  fstest::writeFile(dir / "f", "x");
  // The factory's own error must come back with its code unchanged. A restore differs here, as it
  // puts its own error on top and chains the input's below it.
  factory.failKind = 2;
  Common::Error failed = backupObject(dir / "f", request);
  EXPECT_EQ(failed.code(), 0x40006u);
  EXPECT_EQ(factory.kinds(), (std::vector<uint32_t>{1}));  // nothing after the failed stream
}

TEST(FileBackup, CancelAfterTheFirstHeaderStopsTheCopy) {
  fstest::TempDir dir;
  fstest::writeFile(dir / "f", std::string(10000, 'q'));
  RecordingFactory factory;
  CancelAfter progress(1);  // cancelled once the first sub-stream header went out
  BackupRequest request{&factory, &progress, kBackupNoSecurity, nullptr};
  Common::Error e = backupObject(dir / "f", request);
  EXPECT_EQ(e.code(), kFsCanceled);
  // Of the 10000 bytes in the file none may follow the header. With security left out, the first
  // sub-stream is the data itself, so the cancel falls between its header and its content.
  EXPECT_EQ(factory.bytesOf(2).size(), kStreamHeaderSize);
}

TEST(FileBackup, RoundTripRestoresContentAttributesAndTime) {
  fstest::TempDir dir;
  std::string file = dir / "orig";
  fstest::writeFile(file, std::string(9000, 'k') + "tail");
  bool attrs = setxattr(file.c_str(), "user.note", "kept", 4, 0) == 0;
  // 0640 differs from the 0644 that a usual umask gives a new file, so the mode check at the end
  // shows that the restore really set it.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  setMtime(file, 1600000000);
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, 0, nullptr};
  ASSERT_TRUE(backupObject(file, backup).empty());

  std::string target = dir / "copy";
  // The target exists beforehand, so the restore has to replace a file and not just create one.
  fstest::writeFile(target, "old");
  ListSource source({fromBackup(factory, 1), fromBackup(factory, 2), fromBackup(factory, 5)});
  RestoreRequest restore{&source, nullptr, 0, nullptr, nullptr, nullptr};
  Common::Error e = restoreObject(target, restore);
  ASSERT_TRUE(e.empty()) << e.textUtf8();
  EXPECT_EQ(fstest::readFile(target), fstest::readFile(file));
  EXPECT_EQ(mtimeMs(target), 1600000000250);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (attrs) {
    char v[16];
    ASSERT_EQ(getxattr(target.c_str(), "user.note", v, sizeof v), 4);
  }
  // Nothing is left beside the target.
  size_t entries = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) (void)entry, ++entries;
  EXPECT_EQ(entries, 2u);
}

// A power loss at any point of a restore over an old file leaves the old
// content or the new one under the name, never neither nor a mix.
TEST(FileBackup, APowerLossDuringARestoreLeavesTheOldOrTheNewFile) {
  fstest::TempDir dir;
  std::string file = dir / "orig";
  const std::string newText = std::string(200000, 'k') + "tail", oldText = std::string(70000, 'o');
  fstest::writeFile(file, newText);
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, 0, nullptr};
  ASSERT_TRUE(backupObject(file, backup).empty());
  std::filesystem::create_directory(dir / "to");
  // The path is resolved through any symbolic links first, so the same real path goes to the
  // restore and to the stateAt queries.
  std::string target = std::filesystem::canonical(dir / "to").string() + "/copy";
  fstest::writeFile(target, oldText);

  // Made after the backup and after the old text is in place, so that the steps it counts start
  // with the restore.
  std::optional<fstest::PowerLossCalls> calls(std::in_place, std::vector<std::string>{dir / "to"});
  ListSource source({fromBackup(factory, 1), fromBackup(factory, 2), fromBackup(factory, 5)});
  RestoreRequest restore{&source, nullptr, 0, nullptr, nullptr, nullptr};
  Common::Error e = restoreObject(target, restore);
  ASSERT_TRUE(e.empty()) << e.textUtf8();
  ASSERT_EQ(fstest::readFile(target), newText);
  // The upper bound is included: a cut at steps() stands for a power loss after the restore
  // returned. Earlier cuts may show either text, but this last one must show the new text. Each
  // cut is checked with 16 draws.
  for (size_t cut = 0; cut <= calls->steps(); ++cut) {
    for (unsigned draw = 0; draw < 16; ++draw) {
      std::optional<std::string> shown = calls->stateAt(cut, target, draw);
      ASSERT_TRUE(shown) << "nothing under the name after a cut at step " << cut;
      ASSERT_TRUE(*shown == oldText || *shown == newText)
          << "a mix of " << shown->size() << " bytes after a cut at step " << cut;
      if (cut == calls->steps()) {
        ASSERT_EQ(*shown, newText) << "a power loss after the restore returned lost it";
      }
    }
  }
}

TEST(FileBackup, RestorePassesStreamsBeforeTheAttributesOver) {
  fstest::TempDir dir;
  std::string target = dir / "t";
  // The first kind 4 entry comes before the attributes and must be skipped. The one after them is
  // the content, written as it is without any sub-stream headers.
  ListSource source({{4, "never written"}, {1, le32(kAttributeNormal)}, {4, "plain"}});
  RestoreRequest restore{&source, nullptr, kRestoreNoTimes, nullptr, nullptr, nullptr};
  ASSERT_TRUE(restoreObject(target, restore).empty());
  EXPECT_EQ(fstest::readFile(target), "plain");
}

TEST(FileBackup, RestoreOverAReadOnlyFileEndsWithTheSavedAttributes) {
  fstest::TempDir dir;
  std::string file = dir / "f";
  fstest::writeFile(file, "new content");
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, kBackupNoSecurity, nullptr};
  ASSERT_TRUE(backupObject(file, backup).empty());

  std::string target = dir / "ro";
  // The old text is longer than the new one, so a restore that wrote over it without cutting the
  // file would leave a tail behind.
  fstest::writeFile(target, "old content, longer than the new one");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  // The list has no times stream although the flags do not switch times off. The restore must
  // still succeed, so a missing stream after the content is no error.
  ListSource source({{1, le32(kAttributeReadOnly)}, fromBackup(factory, 2)});
  RestoreRequest restore{&source, nullptr, kRestoreNoSecurity, nullptr, nullptr, nullptr};
  ASSERT_TRUE(restoreObject(target, restore).empty());
  EXPECT_EQ(fstest::readFile(target), "new content");
  uint32_t attributes = 0;
  ASSERT_TRUE(fileAttributes(target, attributes));
  EXPECT_EQ(attributes, kAttributeReadOnly);
}

TEST(FileBackup, ARestoreKeepsWhatItDoesNotRestore) {
  fstest::TempDir dir;
  std::string file = dir / "f";
  fstest::writeFile(file, "new content");
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, kBackupNoSecurity, nullptr};
  ASSERT_TRUE(backupObject(file, backup).empty());
  struct Case {
    const char* what;
    mode_t mode;
    bool otherLink;
    bool restored;
  } cases[] = {
      {"a shared 0644 file keeps its mode", 0644, false, true},
      {"a 0751 file keeps its mode", 0751, false, true},
      {"a file with a second hard link is left alone", 0644, true, false},
  };
  for (const auto& c : cases) {
    // Both names are removed at the start of each turn, because mode, owner and the second link of
    // the case before would otherwise carry over. In the first turn there is nothing to remove and
    // the failed unlink does no harm.
    std::string target = dir / "target";
    std::string link = dir / "link";
    ::unlink(target.c_str());
    ::unlink(link.c_str());
    fstest::writeFile(target, "old content");
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    // An owner other than the restoring user's, where this user may give one.
    bool owned = chown(target.c_str(), 4321, 4321) == 0;
    if (c.otherLink) {
      ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
    }
    ListSource source({{1, le32(kAttributeNormal)}, fromBackup(factory, 2)});
    RestoreRequest restore{&source, nullptr, kRestoreNoSecurity | kRestoreNoTimes, nullptr, nullptr, nullptr};
    Common::Error e = restoreObject(target, restore);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
    if (owned) {
      EXPECT_EQ(st.st_uid, 4321u) << c.what;
    }
    if (c.restored) {
      EXPECT_TRUE(e.empty()) << c.what << ": " << e.textUtf8();
      EXPECT_EQ(fstest::readFile(target), "new content") << c.what;
    } else {
      // A new file put under one name would part it from the other name, so the restore must
      // refuse. Content and link count are checked to show that nothing was changed before the
      // refusal.
      EXPECT_EQ(e.code(), kFsRestoreFailed) << c.what;
      EXPECT_FALSE(e.textUtf8().empty()) << c.what << ": the refusal says why";
      EXPECT_EQ(fstest::readFile(target), "old content") << c.what;
      EXPECT_EQ(fstest::readFile(link), "old content") << c.what << ": both names still show one file";
      EXPECT_EQ(st.st_nlink, 2u) << c.what;
    }
  }
}

TEST(FileBackup, TemporariesOfAKilledRestoreGoAtTheNextRestore) {
  fstest::TempDir dir;
  std::string file = dir / "f";
  fstest::writeFile(file, std::string(1 << 20, 'q'));
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, kBackupNoSecurity, nullptr};
  ASSERT_TRUE(backupObject(file, backup).empty());
  std::string target = dir / "doc";
  fstest::writeFile(target, "old");

  // A child starts a restore whose stream stalls after its first bytes, and is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct Stalling : i_file {
      explicit Stalling(std::string b, int fd) : bytes(std::move(b)), signal(fd) {}
      bool read(void* buffer, size_t length, size_t& count) override {
        // The signal goes out on the read after the first 4096 bytes, so by then the restore has
        // taken those bytes and come back for more. The pause then holds it in the middle of the
        // copy until the kill arrives.
        if (at >= 4096) {
          (void)!::write(signal, "r", 1);
          for (;;) ::pause();
        }
        count = std::min(length, std::min<size_t>(4096 - at, bytes.size() - at));
        std::memcpy(buffer, bytes.data() + at, count);
        at += count;
        return true;
      }
      std::string bytes;
      size_t at = 0;
      int signal;
    };
    struct OneStream : BackupStreamSource {
      OneStream(std::string data, int fd) : data_(std::move(data)), fd_(fd) {}
      i_file* nextStream(uint32_t& kind) override {
        ++n_;
        if (n_ == 1) {
          kind = 1;
          // The -1 turns into the largest size_t, which equals npos, so this input never fails.
          return new StringInput(le32(kAttributeNormal), -1);
        }
        kind = 2;
        return new Stalling(data_, fd_);
      }
      std::string data_;
      int fd_;
      int n_ = 0;
    } source(factory.bytesOf(2), ready[1]);
    RestoreRequest restore{&source, nullptr, kRestoreNoSecurity, nullptr, nullptr, nullptr};
    restoreObject(target, restore);
    // _exit skips the destructors and exit handlers that the child shares with the parent. A
    // normal return would remove the temporary directory and go on with the test run in a second
    // process.
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting also reaps the child. A killed process that was not waited for still holds its process
  // id and would look alive to a check by id.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  close(ready[1]);
  auto entries = [&] {
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) (void)entry, ++n;
    return n;
  };
  // The three entries are f, doc and the temporary of the killed child. At the end the count is 3
  // again but for other files, which is why the live temporary is checked by name too.
  ASSERT_EQ(entries(), 3u) << "the killed restore left its temporary";
  EXPECT_EQ(fstest::readFile(target), "old");

  // A live process's temporary beside it stays.
  std::string live = dir / (".doc.restore-" + std::to_string(getpid()) + "-abcdef");
  fstest::writeFile(live, "in use");
  ListSource source({{1, le32(kAttributeNormal)}, fromBackup(factory, 2)});
  RestoreRequest restore{&source, nullptr, kRestoreNoSecurity, nullptr, nullptr, nullptr};
  Common::Error e = restoreObject(target, restore);
  ASSERT_TRUE(e.empty()) << e.textUtf8();
  EXPECT_EQ(fstest::readFile(target), fstest::readFile(file));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_EQ(entries(), 3u) << "file, target and the live temporary; the dead one is gone";
}

TEST(FileBackup, FailedRestoreLeavesTheTargetAsItWas) {
  fstest::TempDir dir;
  std::string file = dir / "f";
  fstest::writeFile(file, std::string(20000, 'n'));
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, kBackupNoSecurity, nullptr};
  ASSERT_TRUE(backupObject(file, backup).empty());

  // The failures come at different depths: at byte 9000 inside the backup stream, after two bytes
  // of plain content, and in the times after the content was read in full. In the last case the 5
  // bytes are less than the 16 of a times stream, and the target must still not have been
  // replaced.
  struct Case {
    const char* what;
    std::vector<ListSource::Entry> streams;
  } cases[] = {
      {"backup stream fails half-way", {{1, le32(kAttributeNormal)}, {2, factory.bytesOf(2), 9000}}},
      {"plain content fails", {{1, le32(kAttributeNormal)}, {4, "abc", 2}}},
      {"times cut short", {{1, le32(kAttributeNormal)}, fromBackup(factory, 2), {5, "short"}}},
  };
  for (auto& c : cases) {
    std::string target = dir / "target";
    fstest::writeFile(target, "precious");
    ListSource source(c.streams);
    RestoreRequest restore{&source, nullptr, 0, nullptr, nullptr, nullptr};
    Common::Error e = restoreObject(target, restore);
    EXPECT_FALSE(e.empty()) << c.what;
    EXPECT_EQ(fstest::readFile(target), "precious") << c.what;
    size_t entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) (void)entry, ++entries;
    // The two entries are f and the target.
    EXPECT_EQ(entries, 2u) << c.what;  // no half-written file beside it
  }
}

TEST(FileBackup, RestoreErrorsNameThePath) {
  fstest::TempDir dir;
  std::string target = dir / "t";
  ListSource source({{1, le32(kAttributeNormal)}, {4, "abc", 1}});
  RestoreRequest restore{&source, nullptr, 0, nullptr, nullptr, nullptr};
  Common::Error e = restoreObject(target, restore);
  EXPECT_EQ(e.code(), kFsRestoreFailed);
  // The error holds the path as UTF-16, so the expected text is converted before the two are
  // compared.
  std::u16string expected;
  fromUtf8(expected, reinterpret_cast<const uint8_t*>(target.data()), target.size());
  ASSERT_NE(e.first()->wideField("Path"), nullptr);
  EXPECT_EQ(std::u16string(e.first()->wideField("Path")), expected);
  EXPECT_EQ(e.first()->numberField("Hints"), 1);
  EXPECT_EQ(e.cause().code(), 0x40001u);  // the input's failure is chained
}

TEST(FileBackup, RestoreWithoutTimesKeepsTheTimeOfWriting) {
  fstest::TempDir dir;
  std::string target = dir / "t";
  // The times stream asks for 1000 ms, one second into 1970. The check below wants a time after
  // 1000000000000 ms, in September 2001, so it passes only if the stream was ignored.
  ListSource source({{1, le32(kAttributeNormal)}, {4, "x"}, {5, le64(1000) + le64(0)}});
  RestoreRequest restore{&source, nullptr, kRestoreNoTimes, nullptr, nullptr, nullptr};
  ASSERT_TRUE(restoreObject(target, restore).empty());
  EXPECT_GT(mtimeMs(target), 1000000000000);
}

TEST(FileBackup, RestoreWithoutAttributesStreamIsTheSourcesError) {
  fstest::TempDir dir;
  ListSource source({{4, "x"}});
  RestoreRequest restore{&source, nullptr, 0, nullptr, nullptr, nullptr};
  // The kind 4 stream is passed over while the restore looks for the attributes. The source then
  // runs out, and its 0x40002 comes back as the main code and not as a chained cause.
  EXPECT_EQ(restoreObject(dir / "t", restore).code(), 0x40002u);
  EXPECT_FALSE(std::filesystem::exists(dir / "t"));
}

TEST(FileBackup, DirectoryRoundTrip) {
  fstest::TempDir dir;
  std::string source = dir / "d";
  ASSERT_EQ(mkdir(source.c_str(), 0750), 0);
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, 0, nullptr};
  ASSERT_TRUE(backupObject(source, backup).empty());
  EXPECT_EQ(factory.bytesOf(1), le32(kAttributeDirectory));
  // The target does not exist yet, so the restore has to create the directory itself.
  std::string target = dir / "d2";
  ListSource src({fromBackup(factory, 1), fromBackup(factory, 2), fromBackup(factory, 5)});
  RestoreRequest restore{&src, nullptr, 0, nullptr, nullptr, nullptr};
  ASSERT_TRUE(restoreObject(target, restore).empty());
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Restores a stream whose security gives the file to root, as a user who may
// not; answers what went wrong, empty when every answer did what it says.
std::string securityAskRun(const std::string& dir) {
  file_security foreign;
  foreign.part(2).buffer = {0, 0, 0, 0};  // owned by root: not ours to give
  auto block = foreign.toBlock();
  uint8_t header[kStreamHeaderSize];
  BackupStreamHeader{BackupStreamId::kSecurityData, 0, block.size(), 0}.encode(header);
  std::string stream(reinterpret_cast<char*>(header), sizeof header);
  stream.append(reinterpret_cast<char*>(block.data()), block.size());
  // The size of 7 must match the length of "payload" appended below, because the reader finds the
  // end of the data by it.
  BackupStreamHeader{BackupStreamId::kData, 0, 7, 0}.encode(header);
  stream.append(reinterpret_cast<char*>(header), sizeof header);
  stream += "payload";

  // Answer 0 cancels and must leave no target, while 2 and 3 go on without the security and must
  // keep the data. Each answer has its own target name, so one run can't hide the result of
  // another.
  for (int answer : {0, 2, 3}) {
    std::string target = dir + "/t" + std::to_string(answer);
    // The budget of 1000 checks is far more than this small restore should need, so a cancel comes
    // from the answer and not from the counter.
    CancelAfter progress(1000);
    progress.answer = answer;
    ListSource source({{1, le32(kAttributeNormal)}, {2, stream}});
    RestoreRequest restore{&source, &progress, kRestoreNoTimes, nullptr, nullptr, nullptr};
    Common::Error e = restoreObject(target, restore);
    if (answer == 0) {
      if (e.code() != kFsCanceled) return "answer 0 did not cancel";
      if (std::filesystem::exists(target)) return "answer 0 left a target";
    } else {
      if (!e.empty()) return "answer " + std::to_string(answer) + ": " + e.textUtf8();
      if (fstest::readFile(target) != "payload") return "answer " + std::to_string(answer) + " lost the data";
    }
  }
  return {};
}

TEST(FileBackup, SecurityThatCannotBeWrittenAsksTheCaller) {
  fstest::TempDir dir;
  if (geteuid() != 0) {
    EXPECT_EQ(securityAskRun(dir.path()), "");
    return;
  }
  // Root may give files away: the run goes as an unprivileged user.
  constexpr uid_t kNobody = 65534;
  // The unprivileged user must be able to pass through this directory to reach the work directory
  // it owns.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(chown(work.c_str(), kNobody, kNobody), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit code 2
    // means the rights could not be dropped, 1 that an answer went wrong. The text stays in the
    // child, because gtest results recorded there would not reach the parent.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(securityAskRun(work).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BackupStreams, CompareFindsEqualAndDifferentObjects) {
  fstest::TempDir dir;
  std::string file = dir / "f";
  fstest::writeFile(file, "same bytes");
  RecordingFactory factory;
  BackupRequest backup{&factory, nullptr, kBackupNoSecurity, nullptr};
  ASSERT_TRUE(backupObject(file, backup).empty());
  std::string stream = factory.bytesOf(2);

  // Comparing reads the input to its end, so every comparison gets a fresh one.
  StringInput equal(stream);
  EXPECT_TRUE(compareWithBackupStream(equal, file, false));
  StringInput longer(stream + "x");
  EXPECT_FALSE(compareWithBackupStream(longer, file, false));
  // This text has 10 bytes like the first one, so the difference can be found only by comparing
  // content and not by size.
  fstest::writeFile(file, "other byte");
  StringInput differs(stream);
  EXPECT_FALSE(compareWithBackupStream(differs, file, false));
  StringInput missing(stream);
  EXPECT_FALSE(compareWithBackupStream(missing, dir / "none", false));
}

TEST(BackupStreams, ContextProgressShowsTheMiddleOfAChunk) {
  CancelAfter progress(100);
  BackupContext context(&progress, "/x", false);
  EXPECT_TRUE(context.halfStep(9));
  EXPECT_TRUE(context.chunk(10));
  // The half step of 9 reports its middle, 9 / 2 = 4, but counts in full. The chunk of 10 then
  // reports 9 + 10 = 19.
  EXPECT_EQ(progress.reported, (std::vector<uint64_t>{4, 19}));
  // Without a progress object the work goes on uncancelled, but a question is answered with 0, the
  // answer that cancels a restore.
  BackupContext none(nullptr, "/x", true);
  EXPECT_TRUE(none.chunk(5));
  EXPECT_EQ(none.ask(), 0);
}
