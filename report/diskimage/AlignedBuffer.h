#pragma once
// A zeroed, page-aligned buffer that direct (O_DIRECT) transfers can use as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

class AlignedBuffer {
public:
    static constexpr size_t kPageSize = 4096;

    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t bytes) { Allocate(bytes); }

    // False (and no buffer) when the memory cannot be had; an old buffer is freed first.
    bool Allocate(size_t bytes) { return Reserve(bytes, true); }
    // The same without zeroing, for a buffer whose bytes are always written before they are read.
    bool AllocateUnzeroed(size_t bytes) { return Reserve(bytes, false); }
    void Free()
    {
        m_pData.reset();
        m_Size = 0;
    }

    uint8_t* Data() const { return m_pData.get(); }
    size_t Size() const { return m_Size; }
    bool Valid() const { return m_pData != nullptr; }

    void Swap(AlignedBuffer& other) noexcept
    {
        m_pData.swap(other.m_pData);
        std::swap(m_Size, other.m_Size);
    }

private:
    bool Reserve(size_t bytes, bool zero)
    {
        m_pData.reset();
        m_Size = 0;
        if (bytes == 0)
            return true;
        void* memory = nullptr;
        const size_t rounded = (bytes + kPageSize - 1) / kPageSize * kPageSize;
        if (rounded < bytes || posix_memalign(&memory, kPageSize, rounded) != 0)
            return false;
        if (zero)
            std::memset(memory, 0, rounded);
        m_pData.reset(static_cast<uint8_t*>(memory));
        m_Size = bytes;
        return true;
    }

    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, FreeDeleter> m_pData;
    size_t m_Size = 0;
};
