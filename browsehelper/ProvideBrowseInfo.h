#pragma once
// ProvideBrowseInfo: each object binds the shell library when it is made and
// forwards every call to it.
//
// Failures are errors, never S_FALSE: a missing library is
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), a missing export
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), no answer from the library E_FAIL,
// a failed conversion E_OUTOFMEMORY. When the library says why it answered
// nothing (errno), that reason is the result instead of E_FAIL, e.g.
// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) for a FIFO, a device or a socket. Out values are written on every path
// (an empty variant, a result of 0 when the call failed).
#include "browsehelper/BrowseLibrary.h"
#include "browsehelper/IProvideBrowseInfo.h"

#include <string>

namespace browsehelper {

inline constexpr HRESULT E_LIBRARY_NOT_FOUND = platform::com::HRESULT_FROM_WIN32(126);  // ERROR_MOD_NOT_FOUND
inline constexpr HRESULT E_EXPORT_NOT_FOUND = platform::com::HRESULT_FROM_WIN32(127);   // ERROR_PROC_NOT_FOUND
// A folder where a file is asked for (ERROR_DIRECTORY_NOT_SUPPORTED), not the
// access denied that the errno table gives every EISDIR.
inline constexpr HRESULT E_IS_FOLDER = platform::com::HRESULT_FROM_WIN32(336);
// The file to copy changed while it was copied (ERROR_FILE_INVALID: the opened
// file is no longer valid); nothing was made of it.
inline constexpr HRESULT E_FILE_CHANGED = platform::com::HRESULT_FROM_WIN32(1006);

// `path` with its folder resolved (no link left in it) when it names a file
// directly in, or below, the user's temporary folder (TempDir(), resolved too)
// and is not something other than a regular file (or a link, which the copy
// replaces) already; empty otherwise, with `refusal` set to the result to answer:
// E_IS_FOLDER for a folder of that folder (or the folder itself),
// ERROR_NOT_SUPPORTED for a FIFO, a device or a socket there, else E_ACCESSDENIED.
std::string ResolvedUserTempPath(const std::string& path, HRESULT* refusal = nullptr);

// The result a caller sees for the errno the shell library failed with
// (0, the library did not say: E_FAIL).
HRESULT LibraryFailure(int error);

class CProvideBrowseInfo : public IProvideBrowseInfo {
public:
    // Loads the library from its registered path.
    HRESULT FinalConstruct();
    // BeforeShutdown, then the library is freed.
    void FinalRelease();

    // For tests: the object bound to a library at `path` instead of the registered one.
    HRESULT FinalConstructFrom(const std::string& path);

    HRESULT QueryInterface(platform::com::REFIID iid, void** object) override;

    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetIDsOfNames(const platform::com::OLECHAR* name, platform::com::DISPID* dispid) override;
    HRESULT Invoke(platform::com::DISPID dispid, uint16_t flags, platform::com::DISPPARAMS* params,
                   VARIANT* result) override;

    HRESULT GetArchivePathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, VARIANT* info) override;
    HRESULT BeforeRelease() override;
    HRESULT GetLqxArchives(VARIANT* archives) override;
    HRESULT GetLqxArchiveSlices(BSTR archiveUri, VARIANT* slices) override;
    HRESULT CreateTmpFileForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath,
                                 int32_t* result) override;

protected:
    ~CProvideBrowseInfo() = default;

private:
    template <class Call>
    HRESULT Records(bool bound, VARIANT* out, Call call);

    CBrowseLibrary m_library;
};

} // namespace browsehelper
