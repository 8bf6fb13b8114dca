#include "agent/fs/BackupControl.h"
#include "agent/fs/FileBackup.h"
#include "agent/fs/FileSecurity.h"
#include "agent/fs/NtDirectory.h"

#include "agent/fs/FsTestSupport.h"
#include "platform/drivemap/DriveMap.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace Processor;

namespace {

class Collect : public BackupStreamFactory {
public:
  class Stream : public file_backup_stream {
  public:
    Stream(Collect& owner, uint32_t kind) : owner_(owner), kind_(kind) {}
    void consume(raw_data* chunk) override {
      std::unique_ptr<raw_data> owned(chunk);
      owner_.streams[kind_].append(reinterpret_cast<char*>(chunk->data.get() + chunk->offset), chunk->length);
    }
  private:
    Collect& owner_;
    uint32_t kind_;
  };
  file_backup_stream* createStream(uint32_t kind) override {
    order.push_back(kind);
    return new Stream(*this, kind);
  }
  std::map<uint32_t, std::string> streams;
  std::vector<uint32_t> order;
};

class Replay : public BackupStreamSource {
public:
  class Input : public i_file {
  public:
    explicit Input(std::string b) : bytes_(std::move(b)) {}
    bool read(void* buffer, size_t n, size_t& count) override {
      count = std::min(n, bytes_.size() - at_);
      std::memcpy(buffer, bytes_.data() + at_, count);
      at_ += count;
      return true;
    }
  private:
    std::string bytes_;
    size_t at_ = 0;
  };
  explicit Replay(const Collect& c) : c_(c) {}
  i_file* nextStream(uint32_t& kind) override {
    if (next_ == c_.order.size()) {
      setError(Common::ErrorKind{5, 5}, kFsEndOfFile);
      return nullptr;
    }
    kind = c_.order[next_++];
    return new Input(c_.streams.at(kind));
  }
private:
  const Collect& c_;
  size_t next_ = 0;
};

std::unique_ptr<i_dir> openReal(const std::string& posix) {
  std::u16string drive;
  if (!platform::PosixToDrivePath(std::filesystem::canonical(posix).string(), drive)) return nullptr;
  return std::unique_ptr<i_dir>(root_dir()->open_dir(drive.c_str()));
}

} // namespace

TEST(BackupControl, BackupAndRestoreRequestsOfTheNtBackEnd) {
  install_backup_requests();
  fstest::TempDir tmp;
  fstest::writeFile(tmp / "a.txt", "through the directory");
  auto dir = openReal(tmp.path());
  ASSERT_TRUE(dir);

  Collect factory;
  the_identifier id(u"a.txt", nullptr, 0);
  BackupControlRequest backup{kControlBackup, {&factory, nullptr, 0, &id}};
  dir->control(reinterpret_cast<control_request*>(&backup));
  ASSERT_TRUE(dir->succeeded()) << dir->lastError().textUtf8();
  EXPECT_EQ(factory.order, (std::vector<uint32_t>{1, 2, 5}));

  Replay source(factory);
  RestoreControlRequest restore{kControlRestore, {&source, nullptr, 0, nullptr, nullptr, u"b.txt"}};
  dir->control(reinterpret_cast<control_request*>(&restore));
  ASSERT_TRUE(dir->succeeded()) << dir->lastError().textUtf8();
  EXPECT_EQ(fstest::readFile(tmp / "b.txt"), "through the directory");

  the_identifier missing(u"none", nullptr, 0);
  BackupControlRequest bad{kControlBackup, {&factory, nullptr, 0, &missing}};
  dir->control(reinterpret_cast<control_request*>(&bad));
  EXPECT_EQ(dir->errorCode(), kFsNotFound);
}

TEST(BackupControl, SecurityBlockFromOneEntryOntoAnother) {
  install_backup_requests();
  fstest::TempDir tmp;
  fstest::writeFile(tmp / "a", "");
  fstest::writeFile(tmp / "b", "");
  ASSERT_EQ(chmod((tmp / "a").c_str(), 0604), 0);
  auto dir = openReal(tmp.path());
  ASSERT_TRUE(dir);
  std::unique_ptr<i_dir::iterator> it(dir->find(u"a"));
  ASSERT_TRUE(it && it->succeeded());
  SecurityReadRequest read{controlCode("GRSQ")};
  it->control(reinterpret_cast<control_request*>(&read));
  ASSERT_NE(read.block, nullptr);
  std::unique_ptr<uint8_t[]> owned(read.block);
  EXPECT_GE(read.size, 16u + 12u);

  SecurityWriteRequest write{controlCode("SRSQ"), u"b", read.block, read.size};
  dir->control(reinterpret_cast<control_request*>(&write));
  EXPECT_TRUE(dir->succeeded()) << dir->lastError().textUtf8();
  struct stat st;
  ASSERT_EQ(stat((tmp / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // A block whose lengths run past its size is refused, and b keeps its mode.
  SecurityWriteRequest cut{controlCode("SRSQ"), u"b", read.block, read.size - 1};
  ASSERT_EQ(chmod((tmp / "b").c_str(), 0600), 0);
  dir->control(reinterpret_cast<control_request*>(&cut));
  EXPECT_EQ(dir->errorCode(), kFsWriteError);
  ASSERT_EQ(stat((tmp / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
