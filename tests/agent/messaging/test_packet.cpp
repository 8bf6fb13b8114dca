// Engine packets: the readers and builders byte for byte, and the checks
// that refuse malformed blocks before anything reads them.
#include "MessagingTestSupport.h"

using namespace Processor;
using namespace Processor::Network;
using kntest::Bytes;
using kntest::PacketBuilder;

namespace {

// Each case goes through all four text tags, so a reader that picks up a neighbouring field fails
// as well as one that misses its own.
TEST(PacketReaders, TextFieldsOfAMessage) {
  struct Case {
    const char* name;
    Bytes packet;
    std::u16string text, details, title, buttons;
  };
  // Three bytes make one UTF-16 unit and a half; the reader keeps the whole unit and gives "a".
  Bytes odd = PacketBuilder(1100, {1, 2, 3}).field(101, {'a', 0, 'b'}).done();
  std::vector<Case> cases = {
      {"no fields", PacketBuilder(1100, {1, 2, 3}).done(), u"", u"", u"", u""},
      {"all four", PacketBuilder(1100, {1, 2, 3}).text(101, u"Disk").text(102, u"full").text(103, u"T").text(104, u"OK").done(),
       u"Disk", u"full", u"T", u"OK"},
      {"empty field", PacketBuilder(1100, {1, 2, 3}).field(101, {}).done(), u"", u"", u"", u""},
      {"odd byte dropped", odd, u"a", u"", u"", u""},
      {"first of two wins", PacketBuilder(1100, {1, 2, 3}).text(101, u"one").text(101, u"two").done(), u"one", u"", u"", u""},
      {"unknown tag stepped over", PacketBuilder(1100, {1, 2, 3}).text(999, u"x").text(103, u"Title").done(), u"", u"", u"Title", u""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wellFormed(c.packet.data(), c.packet.size()));
    EXPECT_EQ(CorvathPacket::textField(c.packet.data(), 101), String(c.text.c_str()));
    EXPECT_EQ(CorvathPacket::textField(c.packet.data(), 102), String(c.details.c_str()));
    EXPECT_EQ(CorvathPacket::textField(c.packet.data(), 103), String(c.title.c_str()));
    EXPECT_EQ(CorvathPacket::textField(c.packet.data(), 104), String(c.buttons.c_str()));
    const char16_t* p = nullptr;
    // The pointer form answers a count of UTF-16 units, not bytes: 4 for "Disk", although the
    // field holds 8 bytes.
    EXPECT_EQ(CorvathPacket::messageText(c.packet.data(), p), c.text.size());
  }
  // An absent tag leaves the out-parameter alone.
  Bytes none = PacketBuilder(1100, {1, 2, 3}).text(102, u"d").done();
  const char16_t* untouched = u"sentinel";
  const char16_t* p = untouched;
  // The packet has only field 102 and the title is 103, so the result is 0. Callers must therefore
  // look at the count, or set the pointer beforehand, before they use it.
  EXPECT_EQ(CorvathPacket::title(none.data(), p), 0u);
  EXPECT_EQ(p, untouched);
}

// Unlike the text readers, the blob readers count bytes. The last check asks the same packet for
// field 301, which it lacks, and gets 0.
TEST(PacketReaders, BlobsAnswerTheirByteCount) {
  Bytes doc = {'<', 'm', '/', '>'};
  Bytes p = PacketBuilder(1200, {}).field(201, doc).done();
  const uint8_t* data = nullptr;
  ASSERT_EQ(CorvathPacket::documentBlob(p.data(), data), 4u);
  EXPECT_EQ(Bytes(data, data + 4), doc);
  EXPECT_EQ(CorvathPacket::responseBlob(p.data(), data), 0u);
}

// The 34 bytes are 16 of packet header, 8 of field header and 10 of document. The field's own
// length word is 18, because it counts its 8 header bytes too.
TEST(PacketBuilders, ResponseAnswerLayout) {
  Bytes doc(10, 'x');
  uint8_t* p = buildResponsePacket(doc.data(), 10);
  // The builder returns an array that the caller must free with delete[]. Its size is taken from
  // the length word at offset 4, and the bytes are copied out before the release.
  Bytes got(p, p + readWord(p + 4));
  delete[] p;
  ASSERT_EQ(got.size(), 34u);
  EXPECT_EQ(kntest::words(Bytes(got.begin(), got.begin() + 24)), (std::vector<uint32_t>{1202, 34, 1, 16, 301, 18}));
  EXPECT_EQ(Bytes(got.begin() + 24, got.end()), doc);

  // This builder allocates nothing: it fills a buffer of the caller's, which needs room for 16
  // bytes.
  uint8_t answer[16];
  buildMessageAnswer(answer, 9, 7);
  EXPECT_EQ(kntest::words(Bytes(answer, answer + 16)), (std::vector<uint32_t>{1102, 16, 9, 7}));
}

// The start block has no fields, and its first-field word, 16, already points at its end, where
// the first appended field will begin. Appending must leave that word alone and only raise the
// length and the count.
TEST(PacketBuilders, AppendFieldKeepsTheFirstFieldWord) {
  // The block has to be on the heap, allocated with new[], because the appends grow it beyond
  // these 16 bytes; p is read and freed as the grown block afterwards.
  auto* p = new uint8_t[16];
  Bytes start = kntest::bare({1202, 16, 0, 16});
  std::copy(start.begin(), start.end(), p);
  Bytes a = {1, 2, 3};
  CorvathPacket::appendResponseBlob(p, a.data(), 3);
  CorvathPacket::appendResponseBlob(p, a.data(), 0);
  // The three-byte field adds 8 + 3 = 11 bytes with no padding, and the empty one still adds its
  // 8-byte header, giving 35.
  EXPECT_EQ(readWord(p + 4), 16u + 11u + 8u);
  EXPECT_EQ(readWord(p + 8), 2u);
  EXPECT_EQ(readWord(p + 12), 16u);
  EXPECT_TRUE(wellFormed(p, readWord(p + 4)));
  delete[] p;
}

TEST(PacketObject, BufferAssemblesOnceFromKindLengthAndPayload) {
  Bytes payload = kntest::bare({5, 6});
  // The length counts the 8 bytes of kind and length, so 16 means a payload of 8 bytes, the two
  // words above.
  CorvathPacket packet(1102, 16, payload.data());
  const uint8_t* b = packet.buffer();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kntest::words(Bytes(b, b + 16)), (std::vector<uint32_t>{1102, 16, 5, 6}));
  // A copy shares the payload, never the assembled block.
  CorvathPacket copy(packet);
  EXPECT_NE(copy.buffer(), b);
  // The range is made from two calls of buffer(), which is valid only because the second call
  // returns the same block as the first.
  EXPECT_EQ(kntest::words(Bytes(copy.buffer(), copy.buffer() + 16)), (std::vector<uint32_t>{1102, 16, 5, 6}));
  // A length below the header builds nothing.
  CorvathPacket tiny(1102, 4, payload.data());
  EXPECT_EQ(tiny.buffer(), nullptr);
  CorvathPacket none(1102, 0, nullptr);
  EXPECT_EQ(none.buffer(), nullptr);
}

TEST(PacketCheck, MalformedBlocksAreRefused) {
  // The block is taken by value, so each case damages its own copy and the good one stays intact
  // for the next.
  auto withWord = [](Bytes b, size_t at, uint32_t v) {
    writeWord(b.data() + at, v);
    return b;
  };
  // The offsets used below are: length at 4, field count at 8, first field at 12, the fixed words
  // from 16 to 27, the field's tag at 28 and its length at 32.
  Bytes good = PacketBuilder(1100, {1, 2, 3}).text(101, u"hi").done();  // 28 + 12 = 40 bytes
  // The length word still says 40 while only 39 bytes are there.
  Bytes truncated(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    Bytes block;
    PacketFault fault;
  };
  // Most cases miss a limit narrowly. A field length of 13 ends at 28 + 13 = 41, one past the
  // packet, and a count of 2 puts the second field at 40, where nothing is left. The length
  // 0xFFFFFFF8 added to 28 in 32 bits wraps to 20, which would look as if it were inside, so the
  // check must not rely on such a sum.
  std::vector<Case> cases = {
      {"good", good, PacketFault::None},
      {"fewer than 8 bytes", Bytes{1, 2, 3}, PacketFault::ShortHeader},
      {"length beyond the block", truncated, PacketFault::LengthBeyondBlock},
      {"length below the header", withWord(good, 4, 4), PacketFault::LengthTooSmall},
      {"message shorter than its fixed words", kntest::bare({1100, 20, 0, 16, 0}), PacketFault::LengthTooSmall},
      {"answer shorter than 16", kntest::bare({1102, 12, 5}), PacketFault::LengthTooSmall},
      {"first field inside the fixed part", withWord(good, 12, 16), PacketFault::FirstFieldOutside},
      {"first field past the end", withWord(good, 12, 41), PacketFault::FirstFieldOutside},
      {"field count beyond the fields", withWord(good, 8, 2), PacketFault::FieldOutside},
      {"field count huge", withWord(good, 8, 0xFFFFFFFF), PacketFault::FieldOutside},
      {"field length below 8", withWord(good, 32, 4), PacketFault::FieldTooShort},
      {"field length past the end", withWord(good, 32, 13), PacketFault::FieldOutside},
      {"field length wraps", withWord(good, 32, 0xFFFFFFF8), PacketFault::FieldOutside},
      {"progress shorter than its fixed part", PacketBuilder(40003, {1, 2, 3}).done(), PacketFault::LengthTooSmall},
      {"unknown kind needs only a header", kntest::bare({77, 8}), PacketFault::None},
      {"commit request of 12 bytes", kntest::bare({20002, 12, 1}), PacketFault::None},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkPacket(c.block.data(), c.block.size()), c.fault) << packetFaultText(checkPacket(c.block.data(), c.block.size()));
  }
}

TEST(PacketCheck, ReadersStayInsideTheLengthWordOnUncheckedPackets) {
  // A field that claims to run past the packet is not returned.
  Bytes p = PacketBuilder(1100, {1, 2, 3}).text(101, u"abc").done();
  // The field starts at 28 and would now reach 228 in a packet of 42 bytes. The reader gives
  // nothing at all rather than the part that fits.
  writeWord(p.data() + 32, 200);
  const uint8_t* data = nullptr;
  EXPECT_EQ(CorvathPacket::findField(p.data(), 101, data), 0u);
  EXPECT_EQ(CorvathPacket::textField(p.data(), 101), String());
}

// A first-field word past the length word points at bytes that are no part of
// the packet: a field planted there, inside the block, is never returned.
TEST(PacketCheck, ReadersIgnoreAFirstFieldPastTheLengthWord) {
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint32_t> fixed;
    uint32_t tag;
    uint32_t pastEnd;  // first field = length + pastEnd
  };
  const Case cases[] = {
      {"message, one byte past", 1100, {1, 2, 3}, 101, 1},
      {"message, a field's header past", 1100, {1, 2, 3}, 101, 8},
      {"document, far past", 1200, {}, 201, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The packet starts with a valid field holding "in"; the one planted later holds "ou", so a
    // wrong result would show which of them was read.
    Bytes block = PacketBuilder(c.kind, c.fixed).field(c.tag, {'i', 0, 'n', 0}).done();
    const uint32_t length = uint32_t(block.size());
    const uint32_t first = length + c.pastEnd;
    writeWord(block.data() + 12, first);
    // Zeros fill the gap up to the planted field. In the first case the length is 40, the field
    // starts at 41 and the block grows to 53 bytes, while the length word stays 40.
    block.resize(first, 0);
    kntest::put(block, c.tag);
    kntest::put(block, 12);
    for (uint8_t b : {uint8_t('o'), uint8_t(0), uint8_t('u'), uint8_t(0)}) block.push_back(b);
    ASSERT_EQ(readWord(block.data() + 4), length);
    // The block is larger than its length word says, which is allowed, so the fault reported is
    // the first-field word and not the length.
    EXPECT_EQ(checkPacket(block.data(), block.size()), PacketFault::FirstFieldOutside);

    const uint8_t* data = nullptr;
    EXPECT_EQ(CorvathPacket::findField(block.data(), c.tag, data), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(CorvathPacket::textField(block.data(), c.tag), String());
    const char16_t* text = nullptr;
    EXPECT_EQ(CorvathPacket::messageText(block.data(), text), 0u);
    EXPECT_EQ(CorvathPacket::documentBlob(block.data(), data), 0u);
    EXPECT_EQ(data, nullptr);
  }
}

} // namespace
