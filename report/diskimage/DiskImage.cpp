// The factory functions: image objects by type code, opening and creating them,
// and telling the type of an existing file.
#include "DiskImage.h"

#include "DiskImageComp.h"
#include "DiskImagePlain.h"
#include "DiskPartition.h"
#include "Logging.h"
#include "OrdinaryFile.h"
#include "RealHdd.h"
#include "platform/lasterror/LastError.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace {

constexpr const char* kCategory = "dimg";

// One case per image kind.
IDiskImage* NewImageObject(uint32_t type, VSO_RESULT* result)
{
    IDiskImage* image = nullptr;
    // The nothrow form turns a shortage of memory into a null pointer, which becomes
    // VSO_ERR_DISK_MEMORY_ERROR below instead of an exception.
    switch (type) {
    case DISK_TYPE_PLAIN: image = new (std::nothrow) CPlainImage(); break;
    case DISK_TYPE_PHYSICAL: image = new (std::nothrow) CPhysicalHdd(); break;
    case DISK_TYPE_PARTITION: image = new (std::nothrow) CDiskPartition(); break;
    case DISK_TYPE_COMPRESSED: image = new (std::nothrow) CCompImage(); break;
    // DISK_TYPE_DETECT ends up here too, so a caller must have replaced it by a real type code
    // first.
    default: *result = VSO_ERR_DISK_INVALID_PARAMETERS; return nullptr;
    }
    *result = image ? VSO_ERR_SUCCESS : VSO_ERR_DISK_MEMORY_ERROR;
    return image;
}

// 0 when the file starts with the expanding image's signature; a sharing
// violation when its holder shares no reading; another failure otherwise.
VSO_RESULT HasExpandingSignature(const QString& name)
{
    COrdinaryFile file;
    // The look shares reading and writing, so that a writer already holding the file does not
    // refuse it for the share mode asked here.
    if (file.Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0) == INVALID_HANDLE_VALUE)
        return file.GetErrorCode() == platform::ERROR_SHARING_VIOLATION ? VSO_ERR_DISK_SHARING_VIOLATION
                                                                         : VSO_ERR_DISK_FILE_OPEN_ERROR;
    char signature[sizeof(compimage::kSignature)] = {};
    uint32_t done = 0;
    const bool read = file.PRead(signature, sizeof(signature), &done, 0);
    file.Close();
    // A read that fails counts as a file without the signature, not as an error of its own.
    return read && std::memcmp(signature, compimage::kSignature, sizeof(signature)) == 0 ? VSO_ERR_SUCCESS
                                                                                          : VSO_ERR_DISK_INVALID_FORMAT;
}

void Store(VSO_RESULT* out, VSO_RESULT result)
{
    if (out)
        *out = result;
}

} // namespace

IDiskImage* IDiskImage::OpenImage(const QString& name, uint32_t flags, uint32_t type, uint32_t reserved,
                                  VSO_RESULT* result)
{
    VSO_RESULT code = VSO_ERR_SUCCESS;
    IDiskImage* image = nullptr;
    // The detected code replaces the parameter itself, so the repair test further down sees
    // DISK_TYPE_COMPRESSED whether the caller named the type or left it to be told.
    if (type == DISK_TYPE_DETECT)
        code = DetectImageType(name, &type);
    if (VSO_SUCCEEDED(code))
        image = NewImageObject(type, &code);
    if (image) {
        code = image->Open(name, flags, reserved);
        // The same object can be opened again because CCompImage::Open closes itself on failure
        // and starts each open from reset members.
        if (code == VSO_ERR_DISK_INCORRECTLY_CLOSED && type == DISK_TYPE_COMPRESSED && !(flags & DISK_OPEN_WRITE)) {
            // Opening for writing repairs an image that was left open; one that a
            // writer took meanwhile stays in use, unrepaired, and one whose table
            // can't be repaired is damaged.
            const VSO_RESULT repaired = image->Open(name, flags | DISK_OPEN_WRITE, reserved);
            if (VSO_FAILED(repaired)) {
                code = repaired == VSO_ERR_DISK_SHARING_VIOLATION || repaired == VSO_ERR_DISK_IMAGES_CORRUPTED
                           ? repaired
                           : VSO_ERR_DISK_INCORRECTLY_CLOSED;
            } else {
                // The repairing open had write access, which the caller did not ask for. Closing
                // clears the in-use marker and gives up the writer's claim, and the image is then
                // opened with the caller's own flags.
                image->Close();
                code = image->Open(name, flags, reserved);
            }
        }
    }
    if (VSO_SUCCEEDED(code)) {
        Store(result, code);
        return image;
    }
    VSO_LOG(kCategory, DBG_FATAL, "IDiskImage::OpenImage", "Error 0x%" PRIx32 " when opening the disk. Releasing image.",
            static_cast<uint32_t>(code));
    // The pointer is null here when the type was unknown, could not be detected or there was no
    // memory for the object.
    if (image)
        image->Release();
    Store(result, code);
    return nullptr;
}

IDiskImage* IDiskImage::CreateImageObject(const QString& name, uint32_t type, const DiskParameters* params,
                                          ProgressCallback callback, uintptr_t user, VSO_RESULT* result)
{
    VSO_RESULT code = VSO_ERR_SUCCESS;
    IDiskImage* image = NewImageObject(type, &code);
    if (image) {
        code = image->Create(name, params, callback, user);
        // Stricter than OpenImage: a code other than VSO_ERR_SUCCESS drops the object, while
        // OpenImage keeps it for whatever VSO_SUCCEEDED accepts.
        if (code != VSO_ERR_SUCCESS) {
            image->Release();
            image = nullptr;
        }
    }
    Store(result, code);
    return image;
}

uint32_t IDiskImage::GetMetadataSize(uint32_t type, uint64_t sectors)
{
    if (type != DISK_TYPE_COMPRESSED)
        return 0;
    // Counts one 4-byte entry per 63 sectors after 64 bytes, then rounds up to whole sectors. For
    // 1,032,192 sectors that is 16,384 blocks, 64 + 65,536 = 65,600 bytes, rounded to 66,048.
    const uint32_t blocks = static_cast<uint32_t>(sectors / 63);
    const uint32_t bytes = 64 + 4 * blocks;
    return (bytes + 511) & ~511u;
}

VSO_RESULT IDiskImage::DetectImageType(const QString& name, uint32_t* type)
{
    // This value matches none of the type codes, so a failed detection can't be taken for a type.
    if (type)
        *type = 0x80000000u;
    VSO_RESULT code = VSO_ERR_SUCCESS;
    IDiskImage* probe = NewImageObject(DISK_TYPE_COMPRESSED, &code);
    if (probe) {
        // DISK_OPEN_DENY_WRITE_SHARE also switches off the expanding image's checks. An image with
        // a damaged table or a marker left by a crash is therefore still told by its type here,
        // and the later real open deals with its state.
        const VSO_RESULT opened = probe->Open(name, DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, 0);
        if (VSO_SUCCEEDED(opened)) {
            if (type)
                *type = DISK_TYPE_COMPRESSED;
            probe->Close();
            probe->Release();
            return VSO_ERR_SUCCESS;
        }
        probe->Release();
        // The probe shares no writing: a writer's image is told by its signature.
        if (opened == VSO_ERR_DISK_SHARING_VIOLATION) {
            const VSO_RESULT marked = HasExpandingSignature(name);
            if (marked == VSO_ERR_SUCCESS) {
                if (type)
                    *type = DISK_TYPE_COMPRESSED;
                return VSO_ERR_SUCCESS;
            }
            if (marked == VSO_ERR_DISK_SHARING_VIOLATION) {
                VSO_LOG(kCategory, DBG_FATAL, "IDiskImage::DetectImageType",
                        "Image %s is in use: its type can't be read", name.toUtf8().constData());
                // The flat probe must not run after this: a file whose signature can't be read
                // could be an expanding image and would be named flat.
                return marked;
            }
        }
    } else if (code == VSO_ERR_DISK_MEMORY_ERROR) {
        // Without memory for the first probe nothing is known about the file, so it must not pass
        // on to the flat probe either.
        return code;
    }
    probe = NewImageObject(DISK_TYPE_PLAIN, &code);
    if (!probe)
        return code;
    // Reached once the file has not been recognised as expanding; the result of this open then
    // decides between flat and an error.
    code = probe->Open(name, DISK_OPEN_READ, 0);
    if (VSO_SUCCEEDED(code)) {
        if (type)
            *type = DISK_TYPE_PLAIN;
        probe->Close();
    }
    probe->Release();
    return VSO_SUCCEEDED(code) ? VSO_ERR_SUCCESS : code;
}
