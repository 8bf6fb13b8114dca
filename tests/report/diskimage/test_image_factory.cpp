// The factory: image objects by type code, type detection, creation and the
// metadata estimate.
#include "DiskImage.h"
#include "report/diskimage/test_diskimage_support.h"

#include <memory>

using namespace ditest;

namespace {

typedef std::unique_ptr<IDiskImage, DiskImageReleaser> ImagePtr;
constexpr uint64_t kFlatBytes = 26214400;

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
        // The expanding image is not part of this build yet.
        {DISK_TYPE_COMPRESSED, m_Flat, VSO_ERR_UNIMPLEMENTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.name.toStdString());
        LogCapture log;
        VSO_RESULT result = 1;
        ImagePtr image(IDiskImage::OpenImage(c.name, DISK_OPEN_READ, c.type, 0, &result));
        EXPECT_EQ(result, c.result);
        if (c.result != VSO_ERR_SUCCESS) {
            EXPECT_EQ(image, nullptr);
            char line[80];
            snprintf(line, sizeof(line), "Error 0x%x when opening the disk. Releasing image.",
                     static_cast<unsigned>(c.result));
            EXPECT_TRUE(log.Contains(line));
            continue;
        }
        ASSERT_NE(image, nullptr);
        DiskParameters params;
        ASSERT_EQ(image->GetParameters(&params), VSO_ERR_SUCCESS);
        EXPECT_EQ(params.m_Sectors, kFlatBytes / 512);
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
    ImagePtr flat(IDiskImage::CreateImageObject(created, DISK_TYPE_PLAIN, &params, nullptr, 0, &result));
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(result, VSO_ERR_SUCCESS);
    EXPECT_EQ(FileSize(created), kFlatBytes);
    DiskParameters out;
    EXPECT_EQ(flat->GetParameters(&out), VSO_ERR_DISK_DISK_NOT_OPENED);
    ASSERT_EQ(flat->Open(created, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);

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
    for (const Refused& r : {Refused{DISK_TYPE_PLAIN, m_Flat, VSO_ERR_DISK_FILE_CREATE_ERROR},
                             Refused{6, m_Dir.File("six.img"), VSO_ERR_DISK_INVALID_PARAMETERS},
                             Refused{DISK_TYPE_DETECT, m_Dir.File("detect.img"), VSO_ERR_DISK_INVALID_PARAMETERS},
                             Refused{DISK_TYPE_PLAIN, m_Dir.File("noparams.img"), VSO_ERR_DISK_INVALID_PARAMETERS}}) {
        SCOPED_TRACE(r.type);
        const DiskParameters* given = r.name.endsWith("noparams.img") ? nullptr : &params;
        EXPECT_EQ(IDiskImage::CreateImageObject(r.name, r.type, given, nullptr, 0, &result), nullptr);
        EXPECT_EQ(result, r.result);
    }
    EXPECT_EQ(FileSize(m_Flat), kFlatBytes);
}

TEST(ImageFactory, MetadataSizeOfANewExpandingImage)
{
    struct Case {
        uint32_t type;
        uint64_t sectors;
        uint32_t bytes;
    };
    const Case cases[] = {
        {2, 0, 512},          {2, 62, 512},      {2, 63 * 112, 512},           {2, 63 * 113, 1024},
        {2, 63 * 8000, 32256}, {1, 63 * 113, 0}, {4, 1000000, 0},            {5, 1000000, 0},
        // Worked in 32 bits: 2^30 blocks wrap round to 64 bytes.
        {2, 63ull << 30, 512},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IDiskImage::GetMetadataSize(c.type, c.sectors), c.bytes) << c.type << " " << c.sectors;
}
