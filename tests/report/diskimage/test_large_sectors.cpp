// Files that take direct transfers only in 4096-byte units: the non-cached layer
// learns the unit from the file, keeps aligned transfers direct and serves the
// others through the cache, so expanding images on such a file system create,
// read and write.
#include "NonCachedFile.h"
#include "report/diskimage/test_compimage_support.h"

#include <fcntl.h>

#include <set>

using namespace ditest;

namespace {

// Direct descriptors refuse what is not aligned to 4096 bytes, as a file system
// on a disk of 4096-byte sectors does; the file itself lives wherever the test
// folder is (the direct open is simulated where the system would refuse it).
class LargeSectorSyscalls : public CFileSyscalls {
public:
    // The real open never sees O_DIRECT, so this set is the sole record of which descriptors have
    // to behave as direct ones.
    std::set<int> m_Direct;
    // Counts the checks made on direct descriptors, refused ones included. A vector adds one for
    // each element looked at, so this is not a number of system calls.
    size_t m_DirectTransfers = 0;
    size_t m_Refused = 0;

    int Open(const char* path, int flags, mode_t mode) override
    {
        const int fd = CFileSyscalls::Open(path, flags & ~O_DIRECT, mode);
        if (fd >= 0 && (flags & O_DIRECT))
            m_Direct.insert(fd);
        return fd;
    }
    int Close(int fd) override
    {
        // The system gives descriptor numbers out again. A number left in the set would make a
        // later cached descriptor refuse unaligned transfers.
        m_Direct.erase(fd);
        return CFileSyscalls::Close(fd);
    }
    ssize_t PRead(int fd, void* buf, size_t bytes, off_t offset) override
    {
        if (Refuses(fd, buf, bytes, offset))
            return Refused();
        return CFileSyscalls::PRead(fd, buf, bytes, offset);
    }
    ssize_t PWrite(int fd, const void* buf, size_t bytes, off_t offset) override
    {
        if (Refuses(fd, buf, bytes, offset))
            return Refused();
        return CFileSyscalls::PWrite(fd, buf, bytes, offset);
    }
    ssize_t PReadV(int fd, const struct iovec* iov, int count, off_t offset) override
    {
        // Every element is tested with the start offset of the whole vector, together with its own
        // address and length. One bad element refuses the vector before any byte is moved.
        for (int i = 0; i < count; ++i)
            if (Refuses(fd, iov[i].iov_base, iov[i].iov_len, offset))
                return Refused();
        return CFileSyscalls::PReadV(fd, iov, count, offset);
    }
    ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) override
    {
        for (int i = 0; i < count; ++i)
            if (Refuses(fd, iov[i].iov_base, iov[i].iov_len, offset))
                return Refused();
        return CFileSyscalls::PWriteV(fd, iov, count, offset);
    }
    // Direct descriptors report 4096 bytes for offsets and 512 for memory, the same limits that
    // Refuses applies; the others report an offset unit of 0. The two functions have to change
    // together.
    int DirectIoAlignment(int fd, uint32_t* memory, uint32_t* offset) override
    {
        *memory = 512;
        *offset = m_Direct.count(fd) ? 4096 : 0;
        return 0;
    }

private:
    bool Refuses(int fd, const void* buf, size_t bytes, off_t offset)
    {
        if (!m_Direct.count(fd))
            return false;
        ++m_DirectTransfers;
        // A transfer of 1536 bytes at 3584 is refused because 3584 is no multiple of 4096. The
        // buffer itself needs to be aligned to 512 only.
        return offset % 4096 != 0 || bytes % 4096 != 0 || reinterpret_cast<uintptr_t>(buf) % 512 != 0;
    }
    int Refused()
    {
        ++m_Refused;
        errno = EINVAL;
        // Both errno and the platform's own last error are set, so callers find the failure in
        // whichever of the two they read.
        platform::SetLastErrorFromErrno(EINVAL);
        return -1;
    }
};

class LargeSectorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    TempFolder m_Dir;
};

} // namespace

TEST_F(LargeSectorTest, TheNonCachedLayerServesAnyWholeSectorTransfer)
{
    const QString path = m_Dir.File("file.bin");
    ASSERT_TRUE(MakeSparseFile(path, 64 * 1024));
    LargeSectorSyscalls calls;
    ScopedSyscalls scope(&calls);
    // The file is made for 512-byte units, yet after Open it must report 4096, the unit learned
    // from the descriptor.
    CNCFile* file = CNCFile::New(512);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(file->Alignment(), 4096u);
    struct Case {
        uint64_t offset;
        uint32_t bytes;
    };
    // Aligned, a 512-byte sector, a run across a 4096-byte boundary, a vector with an odd element.
    const Case cases[] = {{8192, 8192}, {512, 512}, {3584, 1536}, {20480, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        AlignedBuffer out(c.bytes), in(c.bytes);
        // The offset seeds the pattern, so each case writes its own data and cannot pass on what
        // another case left behind.
        const std::vector<uint8_t> data = Pattern(c.bytes, static_cast<uint32_t>(c.offset));
        std::memcpy(out.Data(), data.data(), c.bytes);
        ASSERT_TRUE(file->PWrite(out.Data(), c.bytes, nullptr, c.offset));
        ASSERT_TRUE(file->PRead(in.Data(), c.bytes, nullptr, c.offset));
        EXPECT_EQ(std::memcmp(in.Data(), data.data(), c.bytes), 0);
    }
    AlignedBuffer a(4096), b(512);
    std::memset(a.Data(), 0x11, 4096);
    std::memset(b.Data(), 0x22, 512);
    const FileIoVec vector[] = {{a.Data(), 4096}, {b.Data(), 512}};
    ASSERT_TRUE(file->WriteV(vector, 2, nullptr, 32768));
    // The two bytes at 36863 and 36864 are the last of the first element and the first of the
    // second, so the seam between them has neither a gap nor an overlap.
    EXPECT_EQ(RawRead(path, 32768 + 4095, 2), (std::vector<uint8_t>{0x11, 0x22}));
    // No refusal at all is allowed: the layer has to choose the cached way beforehand, not try a
    // direct transfer and fall back when it fails.
    EXPECT_EQ(calls.m_Refused, 0u);
    EXPECT_GT(calls.m_DirectTransfers, 0u);  // the aligned ones stayed direct
    file->Release();
}

TEST_F(LargeSectorTest, ExpandingImagesCreateReadAndWrite)
{
    const QString path = m_Dir.File("disk.img");
    LargeSectorSyscalls calls;
    std::vector<uint8_t> model(33 * 63 * 512, 0);  // 2048 sectors rounded up to whole blocks
    {
        ScopedSyscalls scope(&calls);
        // Declared after the scope, so the image is destroyed first and closes its file while the
        // simulated calls are still in place.
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(2048, 63);
        ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        std::mt19937 random(3);
        for (int i = 0; i < 40; ++i) {
            // The start is at most 1999 and the count at most 40, so a write ends by sector 2039,
            // inside the 2048 sectors asked for.
            const uint64_t start = random() % 2000;
            const uint64_t count = 1 + random() % 40;
            const std::vector<uint8_t> data = Pattern(count * 512, static_cast<uint32_t>(i));
            ASSERT_EQ(disk.Write(start, data.data(), count), VSO_ERR_SUCCESS);
            std::copy(data.begin(), data.end(), model.begin() + start * 512);
        }
        EXPECT_EQ(FirstDifference(disk.ReadAll(), model), -1);
        // 4096 blocks need a table of 16384 bytes, against 132 for the first 33. The shrink that
        // follows returns to 2048 sectors, and the old contents must survive both.
        DiskParameters grown = Geometry(4096 * 63, 63);
        ASSERT_EQ(image->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_TRUE(LayoutIsConsistent(path));
        ASSERT_EQ(image->DecreaseCapacity(2048, nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_TRUE(LayoutIsConsistent(path));
        ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_TRUE(LayoutIsConsistent(path));
        disk.Refresh();
        EXPECT_EQ(FirstDifference(disk.ReadAll(), model), -1);
        image->Close();
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        disk.Refresh();
        // The model follows the size the reopened disk reports; sectors it gains are expected to
        // read as zeros.
        model.resize(disk.Sectors() * 512, 0);
        EXPECT_EQ(FirstDifference(disk.ReadAll(), model), -1);
    }
    EXPECT_EQ(calls.m_Refused, 0u);
    EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
    EXPECT_TRUE(LayoutIsConsistent(path));
}
