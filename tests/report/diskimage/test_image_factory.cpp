// The factory: image objects by type code, type detection, creation and the
// metadata estimate.
#include "DiskImage.h"
#include "report/diskimage/test_compimage_support.h"

#include <memory>

using namespace ditest;

namespace {

// The factory returns raw pointers, so the tests put each one in this holder at once. An ASSERT
// that leaves a test early then still gives the image up through DiskImageReleaser.
typedef std::unique_ptr<IDiskImage, DiskImageReleaser> ImagePtr;
// 25 MiB, which is 51200 whole sectors of 512 bytes. The sector counts checked below are worked
// out from this number.
constexpr uint64_t kFlatBytes = 26214400;

// Each test starts with two sparse files: one that opens as a flat image, and one of 1024 bytes
// that is refused. The odd file is two whole sectors long, so its refusal does not come from a
// partial last sector.
class ImageFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.Valid());
        m_Flat = m_Dir.File("flat.img");
        ASSERT_TRUE(MakeSparseFile(m_Flat, kFlatBytes));
        m_Odd = m_Dir.File("odd.img");
        ASSERT_TRUE(MakeSparseFile(m_Odd, 1024));
    }
    TempFolder m_Dir;
    QString m_Flat;
    QString m_Odd;
};

} // namespace

TEST_F(ImageFactoryTest, OpenImageMakesTheKindTheTypeNames)
{
    struct Case {
        uint32_t type;
        QString name;
        VSO_RESULT result;
        uint32_t storageType;
    };
    // The same flat file opens as plain and as physical, so the code asked for picks the kind;
    // detection has to settle on plain. A partition is named by the path with ":1" after it. On
    // the sparse flat file, which holds no partition table, that fails with "data not found",
    // while a missing base file already fails when it is opened.
    const Case cases[] = {
        {DISK_TYPE_PLAIN, m_Flat, VSO_ERR_SUCCESS, DISK_TYPE_PLAIN},
        {DISK_TYPE_PHYSICAL, m_Flat, VSO_ERR_SUCCESS, DISK_TYPE_PHYSICAL},
        {DISK_TYPE_DETECT, m_Flat, VSO_ERR_SUCCESS, DISK_TYPE_PLAIN},
        {DISK_TYPE_DETECT, m_Odd, VSO_ERR_DISK_INVALID_FORMAT, 0},
        {DISK_TYPE_PLAIN, m_Odd, VSO_ERR_DISK_INVALID_FORMAT, 0},
        {DISK_TYPE_PARTITION, m_Flat + ":1", VSO_ERR_DISK_DATA_NOT_FOUND, 0},
        {DISK_TYPE_PARTITION, m_Dir.File("missing.img") + ":1", VSO_ERR_DISK_FILE_OPEN_ERROR, 0},
        {3, m_Flat, VSO_ERR_DISK_INVALID_PARAMETERS, 0},
        {6, m_Flat, VSO_ERR_DISK_INVALID_PARAMETERS, 0},
        {7, m_Flat, VSO_ERR_DISK_INVALID_PARAMETERS, 0},
        // A flat file has no expanding image's header.
        {DISK_TYPE_COMPRESSED, m_Flat, VSO_ERR_DISK_INVALID_FORMAT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.name.toStdString());
        // Made anew for each row. Several rows expect the same code and so the same log line, and
        // a line left from an earlier row must not satisfy the check.
        LogCapture log;
        VSO_RESULT result = 1;
        ImagePtr image(IDiskImage::OpenImage(c.name, DISK_OPEN_READ, c.type, 0, &result));
        EXPECT_EQ(result, c.result);
        if (c.result != VSO_ERR_SUCCESS) {
            EXPECT_EQ(image, nullptr);
            char line[80];
            // The text must match the logged line exactly, with the code in unpadded hexadecimal.
            // At its longest it takes 8 + 8 + 40 = 56 characters and the terminator, so 80 bytes
            // are enough.
            snprintf(line, sizeof(line), "Error 0x%x when opening the disk. Releasing image.",
                     static_cast<unsigned>(c.result));
            EXPECT_TRUE(log.Contains(line));
            continue;
        }
        ASSERT_NE(image, nullptr);
        DiskParameters params;
        ASSERT_EQ(image->GetParameters(&params), VSO_ERR_SUCCESS);
        EXPECT_EQ(params.m_Sectors, kFlatBytes / 512);
        // For the detect row this is the type that was found, not the one passed in:
        // DISK_TYPE_DETECT must come back as DISK_TYPE_PLAIN.
        EXPECT_EQ(params.m_Storages.front().m_Type, c.storageType);
    }
    // The result pointer may be left out.
    ImagePtr quiet(IDiskImage::OpenImage(m_Flat, DISK_OPEN_READ, DISK_TYPE_PHYSICAL, 0, nullptr));
    EXPECT_NE(quiet, nullptr);
}

TEST_F(ImageFactoryTest, DetectImageTypeTellsAFlatImageOrSaysWhyNot)
{
    uint32_t type = 0;
    EXPECT_EQ(IDiskImage::DetectImageType(m_Flat, &type), VSO_ERR_SUCCESS);
    EXPECT_EQ(type, DISK_TYPE_PLAIN);
    EXPECT_EQ(IDiskImage::DetectImageType(m_Odd, &type), VSO_ERR_DISK_INVALID_FORMAT);
    // The variable still held DISK_TYPE_PLAIN from the call before, so this shows that a failed
    // detection overwrites the output instead of leaving the old answer there.
    EXPECT_EQ(type, 0x80000000u);
    EXPECT_EQ(IDiskImage::DetectImageType(m_Dir.File("missing.img"), &type), VSO_ERR_DISK_FILE_OPEN_ERROR);
    EXPECT_EQ(type, 0x80000000u);
}

TEST_F(ImageFactoryTest, CreateImageObjectCreatesOrLeavesNothingBehind)
{
    DiskParameters params;
    params.m_Sectors = kFlatBytes / 512;
    VSO_RESULT result = 1;
    const QString created = m_Dir.File("created.img");
    // For a plain image, creation makes the file at its full length but returns an object that is
    // not open. Its parameters can be read only after a separate Open, as the lines below check.
    ImagePtr flat(IDiskImage::CreateImageObject(created, DISK_TYPE_PLAIN, &params, nullptr, 0, &result));
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(result, VSO_ERR_SUCCESS);
    EXPECT_EQ(FileSize(created), kFlatBytes);
    DiskParameters out;
    EXPECT_EQ(flat->GetParameters(&out), VSO_ERR_DISK_DISK_NOT_OPENED);
    ASSERT_EQ(flat->Open(created, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);

    // For these two types creation yields just an unopened object. They are given the existing
    // flat file, and the size check at the end of the test shows that it was not cut or replaced.
    for (uint32_t type : {DISK_TYPE_PHYSICAL, DISK_TYPE_PARTITION}) {
        ImagePtr unopened(IDiskImage::CreateImageObject(m_Flat, type, &params, nullptr, 0, &result));
        EXPECT_NE(unopened, nullptr);
        EXPECT_EQ(result, VSO_ERR_SUCCESS);
        EXPECT_EQ(unopened->GetParameters(&out), VSO_ERR_DISK_DISK_NOT_OPENED);
    }
    struct Refused {
        uint32_t type;
        QString name;
        VSO_RESULT result;
    };
    // The first row names a file that exists, so creation must fail rather than overwrite it. The
    // next two are refused for their type alone, since their parameters are good.
    for (const Refused& r : {Refused{DISK_TYPE_PLAIN, m_Flat, VSO_ERR_DISK_FILE_CREATE_ERROR},
                             Refused{6, m_Dir.File("six.img"), VSO_ERR_DISK_INVALID_PARAMETERS},
                             Refused{DISK_TYPE_DETECT, m_Dir.File("detect.img"), VSO_ERR_DISK_INVALID_PARAMETERS},
                             Refused{DISK_TYPE_PLAIN, m_Dir.File("noparams.img"), VSO_ERR_DISK_INVALID_PARAMETERS}}) {
        SCOPED_TRACE(r.type);
        // The last row is told by its file name and gets a null pointer in place of the
        // parameters; its type is valid, so the null is the only reason to refuse it.
        const DiskParameters* given = r.name.endsWith("noparams.img") ? nullptr : &params;
        EXPECT_EQ(IDiskImage::CreateImageObject(r.name, r.type, given, nullptr, 0, &result), nullptr);
        EXPECT_EQ(result, r.result);
    }
    EXPECT_EQ(FileSize(m_Flat), kFlatBytes);
}

TEST_F(ImageFactoryTest, ExpandingImagesAreMadeOpenedAndToldApart)
{
    const QString path = m_Dir.File("expanding.img");
    DiskParameters params;
    params.m_Heads = 16;
    // 20000 sectors do not fill whole blocks of 63: 20000 / 63 is a little over 317, so the image
    // gets 318 blocks, or 20034 sectors.
    params.m_Sectors = 20000;
    params.m_BlockSize = 63;
    VSO_RESULT result = 1;
    {
        // An expanding image comes back open.
        ImagePtr created(IDiskImage::CreateImageObject(path, DISK_TYPE_COMPRESSED, &params, nullptr, 0, &result));
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(result, VSO_ERR_SUCCESS);
        DiskParameters out;
        ASSERT_EQ(created->GetParameters(&out), VSO_ERR_SUCCESS);
        EXPECT_EQ(out.m_Sectors, 318u * 63);  // whole blocks
        EXPECT_TRUE(created->IsCompactable());
    }
    // Read after the scope above has released the image: a clean close must leave the in-use mark
    // in the header cleared.
    EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);

    struct Case {
        QString name;
        uint32_t type;
        VSO_RESULT result;
        uint32_t storageType;
    };
    for (const Case& c : {Case{path, DISK_TYPE_COMPRESSED, VSO_ERR_SUCCESS, DISK_TYPE_COMPRESSED},
                          Case{path, DISK_TYPE_DETECT, VSO_ERR_SUCCESS, DISK_TYPE_COMPRESSED},
                          Case{m_Flat, DISK_TYPE_DETECT, VSO_ERR_SUCCESS, DISK_TYPE_PLAIN},
                          Case{m_Odd, DISK_TYPE_COMPRESSED, VSO_ERR_DISK_INVALID_FORMAT, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.name.toStdString());
        ImagePtr image(IDiskImage::OpenImage(c.name, DISK_OPEN_READ, c.type, 0, &result));
        EXPECT_EQ(result, c.result);
        if (c.result != VSO_ERR_SUCCESS) {
            EXPECT_EQ(image, nullptr);
            continue;
        }
        ASSERT_NE(image, nullptr);
        DiskParameters out;
        ASSERT_EQ(image->GetParameters(&out), VSO_ERR_SUCCESS);
        EXPECT_EQ(out.m_Storages.front().m_Type, c.storageType);
    }
    uint32_t type = 0;
    EXPECT_EQ(IDiskImage::DetectImageType(path, &type), VSO_ERR_SUCCESS);
    EXPECT_EQ(type, DISK_TYPE_COMPRESSED);

    // Parameters the format cannot hold leave no object and no file.
    params.m_BlockSize = 0;
    // Only the block size has changed since the creation that succeeded, so the zero is what gets
    // refused.
    EXPECT_EQ(IDiskImage::CreateImageObject(m_Dir.File("none.img"), DISK_TYPE_COMPRESSED, &params, nullptr, 0, &result),
              nullptr);
    EXPECT_EQ(result, VSO_ERR_DISK_INVALID_PARAMETERS);
    EXPECT_FALSE(QFile::exists(m_Dir.File("none.img")));
}

TEST_F(ImageFactoryTest, AnExpandingImageLeftOpenIsRepairedAndOpenedAsAsked)
{
    const QString path = m_Dir.File("left-open.img");
    DiskParameters params;
    params.m_Sectors = 63 * 100;
    params.m_BlockSize = 63;
    VSO_RESULT result = 1;
    {
        ImagePtr created(IDiskImage::CreateImageObject(path, DISK_TYPE_COMPRESSED, &params, nullptr, 0, &result));
        ASSERT_EQ(result, VSO_ERR_SUCCESS);
    }
    // The child opens the image for writing and ends without releasing it, so the header keeps its
    // in-use mark as after a crash. The pointer is dropped on purpose: a holder would close the
    // image and clear the mark.
    ASSERT_EQ(RunInChild([&] {
                  VSO_RESULT opened = 1;
                  IDiskImage::OpenImage(path, DISK_OPEN_READ | DISK_OPEN_WRITE, DISK_TYPE_COMPRESSED, 0, &opened);
                  return opened == VSO_ERR_SUCCESS ? 0 : 1;
              }),
              0);
    // The block table starts at byte 64 with 4 bytes for each block, so entry 9 lies at byte 100.
    // The image has 100 blocks, and 5000 points far outside it.
    ASSERT_TRUE(RawWrite32(path, 64 + 4 * 9, 5000));  // an entry past the end
    ASSERT_EQ(ReadRawHeader(path).m_InUse, 0x746F6E59u);

    for (uint32_t type : {DISK_TYPE_COMPRESSED, DISK_TYPE_DETECT}) {
        SCOPED_TRACE(type);
        LogCapture log;
        ImagePtr image(IDiskImage::OpenImage(path, DISK_OPEN_READ, type, 0, &result));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(result, VSO_ERR_SUCCESS);
        EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
        // The repair drops the bad entry by writing zero, which leaves block 9 without data.
        EXPECT_EQ(ReadRawTable(path, 100)[9], 0u);
        DiskParameters out;
        EXPECT_EQ(image->GetParameters(&out), VSO_ERR_SUCCESS);
        // Opened read-only, as asked.
        CCompImage* expanding = static_cast<CCompImage*>(image.get());
        AlignedBuffer data(512);
        uint64_t created = 0;
        // The repair had to write to the file although the caller asked for reading only. The
        // write refused here shows that the image handed back does not keep that write access.
        EXPECT_EQ(expanding->CreateBlock(0, &created, data.Data(), 512), VSO_ERR_DISK_WRITE_FAILED);
        // Let the second pass find an unclean image again.
        image.reset();
        // Byte 44 is the in-use field. The image is released first, so that nothing it does while
        // closing can undo the two values planted here.
        ASSERT_TRUE(RawWrite32(path, 44, 0x746F6E59u));
        ASSERT_TRUE(RawWrite32(path, 64 + 4 * 9, 5000));
    }
}

TEST(ImageFactory, MetadataSizeOfANewExpandingImage)
{
    struct Case {
        uint32_t type;
        uint64_t sectors;
        uint32_t bytes;
    };
    // Only type 2 has metadata: 64 bytes and 4 for each block of 63 sectors, rounded up to 512.
    // 112 blocks give 64 + 448 = 512 exactly, 113 give 516 and so 1024, and 8000 give 32064,
    // rounded to 32256.
    const Case cases[] = {
        {2, 0, 512},          {2, 62, 512},      {2, 63 * 112, 512},           {2, 63 * 113, 1024},
        {2, 63 * 8000, 32256}, {1, 63 * 113, 0}, {4, 1000000, 0},            {5, 1000000, 0},
        // Worked in 32 bits: 2^30 blocks wrap round to 64 bytes.
        {2, 63ull << 30, 512},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IDiskImage::GetMetadataSize(c.type, c.sectors), c.bytes) << c.type << " " << c.sectors;
}
