/*
 * Checks that the forms of a Uuid agree with one another: text with braces, 16 raw bytes, GUID
 * fields and a QDataStream. A parameterised test feeds good and bad texts to the parser; the
 * others start from known values, convert them and compare, or check order and newly created
 * identifiers. Bad text raises no error: the constructors give the null identifier, while
 * parseToRawBytes returns false.
 */
#include "Uuid.h"

#include <QDataStream>
#include <QIODevice>
#include <QSet>

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <map>
#include <vector>

namespace {

struct ParseCase {
    const char* name;
    const char* text;
    bool null;
    const char* formatted;  // toString of the result
};

// GoogleTest finds this by argument type, so it must stay in the namespace of ParseCase. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class UuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UuidParse, ParsesAndFormats)
{
    const ParseCase& c = GetParam();
    const Uuid fromQString{QString::fromLatin1(c.text)};
    const Uuid fromChars{c.text};
    EXPECT_EQ(c.null, fromQString.isNull());
    EXPECT_EQ(QString::fromLatin1(c.formatted), fromQString.toString());
    EXPECT_EQ(fromQString, fromChars);
    // Braces are part of the normal text form, so both functions give the same result.
    EXPECT_EQ(fromQString.toString(), fromQString.toStringWithBraces());

    Uuid_t bytes;
    // The filler shows whether a failed parse touched the buffer: it must still be 0xAA
    // throughout. The all-zero text counts as failed here too, although it is well formed.
    std::fill(std::begin(bytes), std::end(bytes), 0xAA);
    EXPECT_EQ(!c.null, Uuid::parseToRawBytes(QString::fromLatin1(c.text), bytes));
    if (c.null) {
        EXPECT_TRUE(std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0xAA; }));
    }
}

const char kNull[] = "{00000000-0000-0000-0000-000000000000}";

// A text needs exactly 38 characters with dashes in fixed places. The first and last must be
// present but may be anything, so round brackets pass while the 36 characters without braces fail.
// A leading plus, which common number parsers accept, is refused. Each case name becomes part of
// the test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UuidParse,
    ::testing::Values(
        ParseCase{"Lower", "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}", false, "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}"},
        ParseCase{"UpperBecomesLower", "{0123ABCD-4567-89EF-0A1B-2C3D4E5F6789}", false,
                  "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}"},
        ParseCase{"AllZeroIsNull", kNull, true, kNull},
        ParseCase{"OuterCharactersNotExamined", "(0123abcd-4567-89ef-0a1b-2c3d4e5f6789)", false,
                  "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}"},
        ParseCase{"WithoutBraces", "0123abcd-4567-89ef-0a1b-2c3d4e5f6789", true, kNull},
        ParseCase{"DashMisplaced", "{0123abc-d4567-89ef-0a1b-2c3d4e5f6789}", true, kNull},
        ParseCase{"NonHexDigit", "{0123abcd-4567-89ef-0a1b-2c3d4e5f678g}", true, kNull},
        ParseCase{"SignInsideGroup", "{+123abcd-4567-89ef-0a1b-2c3d4e5f6789}", true, kNull},
        ParseCase{"TooLong", "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}0", true, kNull},
        ParseCase{"Empty", "", true, kNull}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Uuid, NullPointerAndNonLatinText)
{
    // The cast selects the constructor for C strings, which must accept null.
    EXPECT_TRUE(Uuid(static_cast<const char*>(nullptr)).isNull());
    EXPECT_TRUE(Uuid().isNull());
    QString text = QStringLiteral("{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}");
    // Cut down to its low byte, 0x0663 would become 0x63, the letter c, and pass as a hexadecimal
    // digit. The parser must therefore not narrow characters blindly.
    text[5] = QChar(0x0663);  // a digit, but not a hexadecimal digit of the 8-bit form
    EXPECT_TRUE(Uuid(text).isNull());
}

// isUuid is stricter than the constructor, which accepts round brackets. It also says yes to the
// all-zero text, so a true result does not mean the identifier is not null.
TEST(Uuid, IsUuidWantsBraces)
{
    EXPECT_TRUE(Uuid::isUuid(QStringLiteral("{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}")));
    EXPECT_TRUE(Uuid::isUuid(QString::fromLatin1(kNull)));
    EXPECT_FALSE(Uuid::isUuid(QStringLiteral("(0123abcd-4567-89ef-0a1b-2c3d4e5f6789)")));
    EXPECT_FALSE(Uuid::isUuid(QStringLiteral("{0123abcd-4567-89ef-0a1b-2c3d4e5f6789")));
    EXPECT_FALSE(Uuid::isUuid(QStringLiteral("{0123abcd-4567-89ef-0a1b+2c3d4e5f6789}")));
}

TEST(Uuid, GuidFieldsAreStoredBigEndian)
{
    const GUID guid{1, 0x0203, 0x0405, {6, 7, 8, 9, 10, 11, 12, 13}};
    const Uuid uuid(guid);
    Uuid_t bytes;
    uuid.toRawBytes(bytes);
    // The number 1 in the first field becomes 0, 0, 0, 1 whatever the byte order of the machine; a
    // plain memory copy on a little-endian one would start with 1. The last eight are single bytes
    // and keep their order.
    const uint8_t expected[16] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(bytes)));
    EXPECT_EQ(QStringLiteral("{00000001-0203-0405-0607-08090a0b0c0d}"), uuid.toString());

    const GUID back = uuid.toGUID();
    EXPECT_EQ(guid.Data1, back.Data1);
    EXPECT_EQ(guid.Data2, back.Data2);
    EXPECT_EQ(guid.Data3, back.Data3);
    EXPECT_TRUE(std::equal(std::begin(guid.Data4), std::end(guid.Data4), std::begin(back.Data4)));

    EXPECT_EQ(uuid, Uuid(1, 0x0203, 0x0405, 6, 7, 8, 9, 10, 11, 12, 13));
    EXPECT_EQ(uuid, Uuid::fromRawBytes(bytes));
}

TEST(Uuid, OrderIsFieldByFieldLikeTheText)
{
    // Each step changes a later field or byte. The first entry has all later fields at their
    // maximum and still sorts first, so the first field has to decide before the others are looked
    // at.
    const std::vector<Uuid> sorted = {
        Uuid("{00000002-ffff-ffff-ffff-ffffffffffff}"), Uuid("{00000010-0000-0000-0000-000000000000}"),
        Uuid("{00000010-0001-0000-0000-000000000000}"), Uuid("{00000010-0001-0002-0000-000000000000}"),
        Uuid("{00000010-0001-0002-0100-000000000000}"), Uuid("{00000010-0001-0002-0100-000000000001}"),
        Uuid("{00000010-0001-0002-0100-010000000000}"), Uuid("{ffffffff-0000-0000-0000-000000000000}"),
    };
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Every pair is tried in both directions, and each entry with itself, so the operators,
        // compare and the text order must all agree.
        for (size_t j = 0; j < sorted.size(); ++j) {
            const int rc = Uuid::compare(sorted[i], sorted[j]);
            EXPECT_EQ(i < j, rc < 0) << i << " " << j;
            EXPECT_EQ(i == j, rc == 0) << i << " " << j;
            EXPECT_EQ(i < j, sorted[i] < sorted[j]);
            EXPECT_EQ(i > j, sorted[i] > sorted[j]);
            EXPECT_EQ(i != j, sorted[i] != sorted[j]);
            EXPECT_EQ(i < j, sorted[i].toString() < sorted[j].toString());
        }
    }
    std::map<Uuid, int> byId;
    // Filled from the back, so the map has to do the sorting itself. Testing before decrementing
    // lets the unsigned index reach 0 without wrapping.
    for (size_t i = sorted.size(); i-- > 0;)
        byId[sorted[i]] = static_cast<int>(i);
    int expected = 0;
    for (const auto& entry : byId)
        EXPECT_EQ(expected++, entry.second);
}

TEST(Uuid, CreateGivesDistinctVersion4Identifiers)
{
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid uuid = Uuid::createUuid();
        Uuid_t bytes;
        uuid.toRawBytes(bytes);
        EXPECT_EQ(0x40, bytes[6] & 0xF0) << "version 4 in time_hi_and_version";
        // Only the top two bits are fixed, as binary 10; the other six may be anything.
        EXPECT_EQ(0x80, bytes[8] & 0xC0) << "RFC 4122 variant in clock_seq_hi";
        const QString text = uuid.toString();
        EXPECT_TRUE(Uuid::isUuid(text));
        // Index 15 is the first digit of the third group: one brace, eight digits, a dash, four
        // digits and another dash come before it.
        EXPECT_EQ(QLatin1Char('4'), text[15]);
        EXPECT_EQ(uuid, Uuid(text));
        seen.insert(text);
    }
    // A repeated identifier would leave the set smaller than 200.
    EXPECT_EQ(200, seen.size());
}

TEST(Uuid, DataStreamCarriesTheRawBytes)
{
    const Uuid uuid("{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}");
    QByteArray data;
    {
        QDataStream out(&data, QIODevice::WriteOnly);
        out << uuid;
    }
    // The stream holds just the 16 bytes, with no length or marker in front, so adding one would
    // break data already stored.
    EXPECT_EQ(QByteArray::fromHex("0123abcd456789ef0a1b2c3d4e5f6789"), data);
    Uuid back;
    QDataStream in(data);
    in >> back;
    EXPECT_EQ(uuid, back);

    // Starting from a valid value shows that a read cut off after 5 of 16 bytes resets the target
    // to null instead of leaving the old identifier or a partly filled one.
    Uuid shortRead = uuid;
    QDataStream truncated(data.left(5));
    truncated >> shortRead;
    EXPECT_TRUE(shortRead.isNull());
}

} // namespace
