#pragma once
// The calling contract of the resource library (libknresource.so): the
// product's settings table and the files of the ZIP archive appended to an
// executable. Handles are pointer-sized opaque values, 0 for none; boolean
// results are tested on their low 8 bits. Texts the library hands out stay
// its own: a setting until its loader is freed, an error blob until the next
// call on that file.
#include <cstdint>

namespace knresource {

using Handle = uintptr_t;

// The archive member that holds the settings table, and the limits the
// library holds every archive member to.
inline constexpr const char* kSettingsTableName = "kn_notify.xml";
inline constexpr uint64_t kMaxTableSize = 16u << 20;

extern "C" {
using InitResourceDataFileFn = Handle (*)();
using CloseResourceDataFileFn = void (*)(Handle dataFile);
using CreateResourceLoaderFn = void (*)(Handle* loader, const char16_t* executable, const char* table,
                                        Handle dataFile);
using ValidResourceLoaderFn = int (*)(Handle loader);
using StringResourceLoaderFn = const char16_t* (*)(Handle loader, const char* name);
using FreeResourceLoaderFn = void (*)(Handle loader);
// Ext matches the member name without case (as the product's file names
// are); Zip matches it exactly.
using OpenResourceFileFn = void (*)(Handle* file, const char16_t* executable, const char* name, Handle dataFile);
using CloseResourceFileFn = void (*)(Handle file);
using RewindResourceFileFn = int (*)(Handle file);
using SizeResourceFileFn = int (*)(Handle file, uint64_t* size);
using ReadResourceFileFn = int (*)(Handle file, void* destination, uint32_t length, uint32_t* count);
// The blob: the byte-coded error description (version 1, records of code,
// kind, UTF-8 text and named fields).
using GetResourceFileErrorFn = int (*)(Handle file, const uint8_t** blob);
}

} // namespace knresource
