#pragma once
// The binding of one object to the shell library: the library handle and its
// five entry points, and the conversion of its record arrays into safe arrays.
#include "platform/com/OleAuto.h"
#include "platform/knshell32/BrowseRecord.h"

#include <string>

namespace browsehelper {

class CBrowseLibrary {
public:
    CBrowseLibrary() = default;
    ~CBrowseLibrary();  // calls nothing in the library; frees it
    CBrowseLibrary(const CBrowseLibrary&) = delete;
    CBrowseLibrary& operator=(const CBrowseLibrary&) = delete;

    // The registered absolute path of the library (HKLM\SOFTWARE\Kestrion\Shell,
    // LibraryPath); empty when it is missing or not absolute.
    static std::string RegisteredPath();
    // Why RegisteredPath() is empty, in one line that names the hive, the key
    // and the value, and how to set it; empty when a path is registered.
    static std::string RegistrationProblem();

    // Loads the library from an absolute path and binds the exports that it has.
    // A relative path is never searched for: false, nothing loaded.
    bool Load(const std::string& path);
    bool Loaded() const { return m_module != nullptr; }
    // After a failed Load: the library's path and the loader's reason.
    const std::string& LoadError() const { return m_loadError; }
    // BeforeShutdown when bound, then unloads.
    void Unload();

    // One outer VT_ARRAY|VT_VARIANT array holding a row per record. On failure
    // the out variant stays as it was and nothing is leaked.
    static platform::com::HRESULT RecordsToVariant(const knshell32::BrowseRecord* records, uint32_t count,
                                                   platform::com::VARIANT* out);
    // A 10-element VT_VARIANT array: texts 1-4 as VT_BSTR (null text: null BSTR),
    // the 32-bit numbers as VT_UI4, the 64-bit ones as VT_UI8.
    static platform::com::HRESULT MakeRow(const knshell32::BrowseRecord& record, platform::com::SAFEARRAY** row);

    void* m_module = nullptr;
    std::string m_loadError;
    knshell32::BeforeShutdownProc m_beforeShutdown = nullptr;
    knshell32::GetLqxArchivesProc m_getLqxArchives = nullptr;
    knshell32::GetLqxArchiveSlicesProc m_getLqxArchiveSlices = nullptr;
    knshell32::GetArchivePathInfoProc m_getArchivePathInfo = nullptr;
    knshell32::CreateTmpFileForOpenProc m_createTmpFileForOpen = nullptr;
    knshell32::SetCancelCheckProc m_setCancelCheck = nullptr;  // optional, beyond the five
};

} // namespace browsehelper
