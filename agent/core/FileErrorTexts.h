#pragma once
// Where the catalogue keeps the texts of the file layer's error codes
// (facility 4): one table for the file objects, the resource files and the
// error format.
#include <cstdint>

namespace Processor {

// The catalogue index of a file-layer error code, 0 for none.
uint32_t fileErrorCatalogueIndex(uint32_t code);

} // namespace Processor
