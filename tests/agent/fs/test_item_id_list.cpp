/*
 * Checks the byte layout of item id lists and the operations built on it: appending, taking the
 * parent or last item, parsing raw memory and comparing two lists. A list is a run of items that
 * each begin with their own size, closed by a zero size, and the empty list stands for the
 * desktop. ShellItem builds and reads the payload inside an item, while ItemIdList handles only
 * the framing around it.
 */
#include "agent/fs/ItemIdList.h"

#include <gtest/gtest.h>

using Processor::ItemIdList;
namespace ShellItem = Processor::ShellItem;

namespace {

ItemIdList path(std::initializer_list<const char16_t*> names) {
  ItemIdList list;
  // append() answers a new list, so the result has to be assigned back; with no names the
  // desktop's empty list is returned.
  for (auto n : names) list = list.append(ShellItem::make(ShellItem::kFolder, n));
  return list;
}

} // namespace

TEST(ItemIdList, EmptyListIsTheTerminatorAlone) {
  ItemIdList desktop;
  EXPECT_EQ(desktop.size(), 2u);
  EXPECT_EQ(desktop.count(), 0u);
  EXPECT_TRUE(desktop.empty());
  // The parent and the last item of the desktop are empty lists again, not errors.
  EXPECT_TRUE(desktop.parent().empty());
  EXPECT_TRUE(desktop.last().empty());
}

TEST(ItemIdList, ItemsCarryTheirOwnSizeAndTheListEndsWithZero) {
  ItemIdList list = path({u"home", u"joe"});
  // "home": 2 size + 1 type + 8 name bytes = 11; "joe": 2 + 1 + 6 = 9.
  ASSERT_EQ(list.size(), 11u + 9u + 2u);
  const uint8_t* b = list.data();
  // Sizes are 16-bit, low byte first, and count their own two bytes, so the second item starts at
  // offset 11 and the terminator at 11 + 9 = 20.
  EXPECT_EQ(b[0] | (b[1] << 8), 11);
  EXPECT_EQ(b[2], ShellItem::kFolder);
  EXPECT_EQ(b[11] | (b[12] << 8), 9);
  EXPECT_EQ(b[20], 0);
  EXPECT_EQ(b[21], 0);
  EXPECT_EQ(list.count(), 2u);
  EXPECT_EQ(list.parent(), path({u"home"}));
  EXPECT_EQ(list.last(), path({u"joe"}));
  uint8_t type = 0;
  std::u16string name;
  // The index counts from zero and the payload leaves out the size field, so it starts with the
  // type byte.
  ASSERT_TRUE(ShellItem::read(list.payload(1), type, name));
  EXPECT_EQ(name, u"joe");
}

TEST(ItemIdList, ParseRefusesListsThatRunPastTheirMemory) {
  ItemIdList good = path({u"a", u"bc"});
  ItemIdList out;
  ASSERT_TRUE(ItemIdList::parse(good.data(), good.size(), out));
  EXPECT_EQ(out, good);
  // Trailing bytes after the terminator are not part of the list.
  std::vector<uint8_t> longer(good.data(), good.data() + good.size());
  longer.push_back(0x7F);
  ASSERT_TRUE(ItemIdList::parse(longer.data(), longer.size(), out));
  EXPECT_EQ(out, good);

  // In the first case the item's size of 5 uses up all five bytes and leaves no room for the
  // terminator. A size of 2 would cover just the size field itself, without a type byte.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"no terminator", {5, 0, 0x31, 'a', 0}},
      {"item longer than memory", {40, 0, 0x31, 0, 0}},
      {"item size below three", {2, 0, 0, 0}},
      {"one byte", {0}},
  };
  for (const auto& c : cases) {
    // Starts as a valid list so that a refused parse that still wrote to its output would be
    // noticed.
    ItemIdList unchanged = good;
    EXPECT_FALSE(ItemIdList::parse(c.bytes.data(), c.bytes.size(), unchanged)) << c.what;
    EXPECT_EQ(unchanged, good) << c.what;
  }
  EXPECT_FALSE(ItemIdList::parse(nullptr, 10, out));
}

TEST(ItemIdList, RelationWalk) {
  // The answer is 0 for equal lists, 1 when outer is a true prefix of inner, and 2 for anything
  // else. The order of the arguments matters: a to a\b\c gives 1, but a\b to a gives 2.
  struct Case {
    ItemIdList outer, inner;
    int relation;
  } cases[] = {
      {ItemIdList(), path({u"a"}), 1},           // the desktop holds everything
      {ItemIdList(), ItemIdList(), 0},
      {path({u"a", u"b"}), path({u"a", u"b"}), 0},
      {path({u"a"}), path({u"a", u"b", u"c"}), 1},
      {path({u"a", u"b"}), path({u"a"}), 2},     // a child to its parent
      {path({u"a"}), path({u"x", u"b"}), 2},
      {path({u"a", u"b"}), path({u"a", u"c"}), 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Processor::itemIdListRelation(cases[i].outer, cases[i].inner), cases[i].relation) << "case " << i;
}

TEST(ItemIdList, ShellItemReadRefusesForeignPayloads) {
  uint8_t type;
  std::u16string name;
  // One byte after the type cannot hold a UTF-16 character. The literal is split so that the hex
  // escape does not swallow the letter a.
  EXPECT_FALSE(ShellItem::read(std::string("\x31" "a", 2), type, name));  // odd name length
  // The name length is even here, so it is the type byte 0x77 that is refused.
  EXPECT_FALSE(ShellItem::read(std::string("\x77" "a\0", 3), type, name));
  EXPECT_FALSE(ShellItem::read(std::string(), type, name));
}
