/*
 * Finds the catalogue index of a file-layer error code by a linear search of a constant table;
 * 0x40002, for example, gives 1559.
 */
#include "agent/core/FileErrorTexts.h"

namespace Processor {

uint32_t fileErrorCatalogueIndex(uint32_t code) {
  struct Entry {
    uint32_t code;
    uint32_t index;
  };
  // 0x40018 has no row, so it yields 0 just as a code of another facility does.
  static constexpr Entry kTexts[] = {
      {0x40001, 1571}, {0x40002, 1559}, {0x40003, 1577}, {0x40004, 1558}, {0x40005, 1575}, {0x40006, 1569},
      {0x40007, 1568}, {0x40008, 1572}, {0x40009, 1573}, {0x4000A, 1556}, {0x4000B, 1566}, {0x4000C, 1570},
      {0x4000D, 1555}, {0x4000E, 1576}, {0x4000F, 1554}, {0x40010, 1557}, {0x40011, 1564}, {0x40012, 1565},
      {0x40013, 1552}, {0x40014, 1551}, {0x40015, 1561}, {0x40016, 1562}, {0x40017, 1560}, {0x40019, 1553},
      {0x4001A, 1574},
  };
  for (const Entry& e : kTexts)
    if (e.code == code) return e.index;
  return 0;
}

} // namespace Processor
