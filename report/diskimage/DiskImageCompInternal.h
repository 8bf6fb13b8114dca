#pragma once
// Shared by the sources of the expanding image: its log call and small helpers.
#include "Logging.h"

#include <cstdint>
#include <cstring>

// Every line of the expanding image names its class's source, whichever file holds the code.
#define COMP_LOG(function, ...) \
    WriteLogEntry("DiskImageComp.cpp", __LINE__, function, "", "dimg", DBG_FATAL, __VA_ARGS__)

namespace compimage {

inline constexpr uint32_t kMiB = 0x100000;
inline constexpr uint32_t kPageBytes = 4096;
inline constexpr uint64_t kNoPage = ~uint64_t(0);

// A block of zeros only. Word by word, a page at a time: the inner loop has no
// early exit, so the compiler widens it.
inline bool IsNullBlock(const uint8_t* block, uint32_t bytes)
{
    constexpr uint32_t kStep = 4096;
    uint32_t at = 0;
    for (; at + kStep <= bytes; at += kStep) {
        uint64_t any = 0;
        for (uint32_t k = 0; k < kStep; k += sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, block + at + k, sizeof(word));
            any |= word;
        }
        if (any != 0)
            return false;
    }
    for (; at < bytes; ++at)
        if (block[at] != 0)
            return false;
    return true;
}

inline uint32_t EntryAt(const uint8_t* metadata, uint64_t entry)
{
    uint32_t value;
    std::memcpy(&value, metadata + kHeaderBytes + 4 * entry, sizeof(value));
    return value;
}

inline void SetEntryAt(uint8_t* metadata, uint64_t entry, uint32_t value)
{
    std::memcpy(metadata + kHeaderBytes + 4 * entry, &value, sizeof(value));
}

// Progress in per mille, worked in 64 bits.
inline int PerMille(uint64_t done, uint64_t total)
{
    return total == 0 ? 0 : static_cast<int>(done * 1000 / total);
}

} // namespace compimage

// Holds an image's lock for a scope.
template <typename Image>
class ImageLock {
public:
    explicit ImageLock(Image* image) : m_pImage(image) { m_pImage->Lock(); }
    ~ImageLock() { m_pImage->Unlock(); }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;

private:
    Image* m_pImage;
};

// A name inside a message: the temporary lives until the end of the call.
#define NAME_ARG(name) (name).toUtf8().constData()
// The file-layer reference of the "not opened" messages, as a number.
#define FILE_REF(file) reinterpret_cast<uintptr_t>(file)
