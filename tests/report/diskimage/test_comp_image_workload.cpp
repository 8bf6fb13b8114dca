// A model-based random workload on the expanding image: random writes and reads
// of random sizes and places, checked against an in-memory copy of the virtual
// disk, with closing and reopening, both compactions and both resizes in
// between, and now and then another program moving the file's end under the
// writer; after each of those the whole disk is compared byte for byte and
// the file is checked for consistency.
#include "report/diskimage/test_compimage_support.h"

using namespace ditest;

namespace {

struct Workload {
    uint32_t seed;
    uint32_t spb;
    uint32_t blocks;
    uint32_t maxBlocks;
    int operations;
};

class Runner {
public:
    Runner(const Workload& w, const QString& path) : m_W(w), m_Path(path), m_Random(w.seed) {}

    void Run()
    {
        const DiskParameters params = Geometry(uint64_t(m_W.blocks) * m_W.spb, m_W.spb);
        ASSERT_EQ(m_Image->Create(m_Path, &params, nullptr, 0), VSO_ERR_SUCCESS);
        // Half of the runs leave out the flush each new block makes; the data path is the same.
        if (m_W.seed % 2 == 0) {
            ASSERT_EQ(m_Image->SetCachingPolicy(2), VSO_ERR_SUCCESS);
        }
        m_Model.assign(uint64_t(m_W.blocks) * m_W.spb * 512, 0);
        for (int op = 0; op < m_W.operations; ++op) {
            SCOPED_TRACE(::testing::Message() << "operation " << op);
            const uint32_t pick = m_Random() % 100;
            if (pick < 42)
                Write();
            else if (pick < 67)
                Read();
            else if (pick < 72)
                Reopen();
            else if (pick < 77)
                CompactZeros(true);
            else if (pick < 82)
                CompactZeros(false);
            else if (pick < 88)
                CompactBitmap();
            else if (pick < 94)
                Grow();
            else
                Shrink();
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure())
                return;
            // Drawn apart, so that the other operations of a seed stay what they were.
            const uint32_t end = m_EndRandom() % 100;
            if (end < 3)
                EndMovesThenNewBlock(end < 1);
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure())
                return;
        }
        m_Image->Close();
        ASSERT_EQ(m_Image->Open(m_Path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        VerifyAll("at the end");
    }

private:
    uint64_t Sectors() const { return m_Model.size() / 512; }

    void Write()
    {
        const uint64_t start = m_Random() % Sectors();
        const uint64_t length = std::min<uint64_t>(1 + m_Random() % (3 * m_W.spb + 8), Sectors() - start);
        std::vector<uint8_t> data(length * 512, 0);
        if (m_Random() % 5 != 0)
            data = Pattern(data.size(), static_cast<uint32_t>(m_Random()));
        VirtualDisk disk(m_Image.get());
        ASSERT_EQ(disk.Write(start, data.data(), length), VSO_ERR_SUCCESS);
        std::copy(data.begin(), data.end(), m_Model.begin() + start * 512);
    }

    void Read()
    {
        const uint64_t start = m_Random() % Sectors();
        const uint64_t length = std::min<uint64_t>(1 + m_Random() % (4 * m_W.spb + 8), Sectors() - start);
        std::vector<uint8_t> data(length * 512);
        VirtualDisk disk(m_Image.get());
        ASSERT_EQ(disk.Read(start, data.data(), length), VSO_ERR_SUCCESS);
        ASSERT_TRUE(std::equal(data.begin(), data.end(), m_Model.begin() + start * 512))
            << "read of " << length << " sectors at " << start;
    }

    void Reopen()
    {
        m_Image->Close();
        ASSERT_EQ(m_Image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        VerifyAll("reopened");
    }

    void CompactZeros(bool inPlace)
    {
        m_Image->m_FreeSpace = inPlace ? 0 : ~uint64_t(0);
        m_Image->m_PrefersCopying = !inPlace;
        ASSERT_EQ(m_Image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
        VerifyAll(inPlace ? "compacted in place" : "compacted by copying");
    }

    void CompactBitmap()
    {
        const uint32_t blocks = static_cast<uint32_t>(Sectors() / m_W.spb);
        std::vector<uint8_t> bitmap((blocks + 7) / 8, 0);
        const uint64_t blockBytes = uint64_t(m_W.spb) * 512;
        for (uint32_t i = 0; i < blocks; ++i) {
            if (m_Random() % 10 < 7)
                bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
            else
                std::fill(m_Model.begin() + i * blockBytes, m_Model.begin() + (i + 1) * blockBytes, 0);
        }
        ASSERT_EQ(m_Image->Compact(bitmap.data(), m_W.spb, nullptr, 0), VSO_ERR_SUCCESS);
        VerifyAll("compacted by bitmap");
    }

    void Grow()
    {
        const uint32_t blocks = static_cast<uint32_t>(Sectors() / m_W.spb);
        if (blocks >= m_W.maxBlocks)
            return;
        const uint32_t grown = std::min(m_W.maxBlocks, blocks + 1 + static_cast<uint32_t>(m_Random() % blocks));
        const DiskParameters params = Geometry(uint64_t(grown) * m_W.spb, m_W.spb);
        ASSERT_EQ(m_Image->IncreaseCapacity(&params, nullptr, 0), VSO_ERR_SUCCESS);
        m_Model.resize(uint64_t(grown) * m_W.spb * 512, 0);
        VerifyAll("grown");
    }

    void Shrink()
    {
        const uint32_t blocks = static_cast<uint32_t>(Sectors() / m_W.spb);
        if (blocks < 2)
            return;
        const uint32_t kept = 1 + static_cast<uint32_t>(m_Random() % (blocks - 1));
        ASSERT_EQ(m_Image->DecreaseCapacity(uint64_t(kept) * m_W.spb, nullptr, 0), VSO_ERR_SUCCESS);
        m_Model.resize(uint64_t(kept) * m_W.spb * 512);
        VerifyAll("shrunk");
    }

    // Another program cuts up to a block off the file, or pads it with zeros
    // that are no whole block (a transfer's padding), while the image is open;
    // the next new block must land past every block an entry names, on the grid.
    void EndMovesThenNewBlock(bool cut)
    {
        const RawHeader header = ReadRawHeader(m_Path);
        const uint64_t blockBytes = uint64_t(m_W.spb) * 512;
        const uint64_t size = FileSize(m_Path);
        const uint64_t first =
            (header.m_FirstBlock ? header.m_FirstBlock : (uint64_t(header.m_BlockCount) * 4 + 575) / 512) * 512;
        const std::vector<uint32_t> table = ReadRawTable(m_Path, header.m_BlockCount);
        std::vector<uint32_t> unallocated;
        for (uint32_t i = 0; i < table.size(); ++i)
            if (table[i] == 0)
                unallocated.push_back(i);
        if (unallocated.empty() || (cut && size <= first))
            return;
        SCOPED_TRACE(cut ? "cut under the writer" : "padded under the writer");
        if (cut) {
            const uint64_t from = std::max(first, size - 512 * (1 + m_EndRandom() % m_W.spb));
            ASSERT_TRUE(TruncateFile(m_Path, from));
            // What was cut off a block reads as zeros from now on.
            for (uint32_t i = 0; i < table.size(); ++i) {
                const uint64_t start = uint64_t(table[i]) * 512;
                if (table[i] == 0 || start + blockBytes <= from)
                    continue;
                const uint64_t lost = std::max(start, from);
                std::fill(m_Model.begin() + i * blockBytes + (lost - start), m_Model.begin() + (i + 1) * blockBytes, 0);
            }
        } else {
            const std::vector<uint8_t> zeros(1 + m_EndRandom() % (blockBytes - 1), 0);
            ASSERT_TRUE(RawWrite(m_Path, size, zeros.data(), zeros.size()));
        }
        const uint32_t block = unallocated[m_EndRandom() % unallocated.size()];
        const std::vector<uint8_t> data = Pattern(blockBytes, static_cast<uint32_t>(m_EndRandom()));
        VirtualDisk disk(m_Image.get());
        ASSERT_EQ(disk.Write(uint64_t(block) * m_W.spb, data.data(), m_W.spb), VSO_ERR_SUCCESS);
        std::copy(data.begin(), data.end(), m_Model.begin() + block * blockBytes);
        VerifyAll("a new block after the file's end moved");
    }

    void VerifyAll(const char* when)
    {
        SCOPED_TRACE(when);
        VirtualDisk disk(m_Image.get());
        ASSERT_EQ(disk.Sectors(), Sectors());
        ASSERT_EQ(FirstDifference(disk.ReadAll(), m_Model), -1);
        ASSERT_EQ(m_Image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        ASSERT_TRUE(LayoutIsConsistent(m_Path));
    }

    Workload m_W;
    QString m_Path;
    std::mt19937 m_Random;
    std::mt19937 m_EndRandom{m_W.seed * 7919 + 17};
    CompImagePtr m_Image{new TestCompImage()};
    std::vector<uint8_t> m_Model;
};

} // namespace

class CompImageWorkload : public ::testing::TestWithParam<Workload> {};

TEST_P(CompImageWorkload, RandomTransfersAndMaintenanceReadBackAsTheModel)
{
    const Workload& w = GetParam();
    TempFolder dir;
    ASSERT_TRUE(dir.Valid());
    Runner runner(w, dir.File(QString("workload-%1.img").arg(w.seed)));
    runner.Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, CompImageWorkload,
                         ::testing::Values(
                             // 4 KiB blocks; growth past 1008 blocks moves blocks
                             Workload{1, 8, 256, 1200, 220},
                             // one-sector blocks and a table that fills its room fast
                             Workload{2, 1, 2048, 4096, 220},
                             // the factory's block size
                             Workload{3, 63, 32, 96, 160},
                             // blocks that are no power of two
                             Workload{4, 3, 512, 1500, 220},
                             Workload{5, 8, 64, 512, 220},
                             // a table that grows far past its first block, then shrinks
                             Workload{6, 4, 64, 6000, 200}),
                         [](const ::testing::TestParamInfo<Workload>& info) {
                             return "Seed" + std::to_string(info.param.seed) + "Spb" + std::to_string(info.param.spb);
                         });
