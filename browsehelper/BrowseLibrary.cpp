/*
 * Finds the shell library through the registry, loads it and binds its entry points, and packs
 * browse records into nested variant arrays for COM. RegisteredPath yields a path for Load, or
 * nothing, in which case RegistrationProblem repeats the lookup to say why in words. Load and
 * Unload share the module handle and the bound pointers: one module is held at a time, and Unload
 * clears them all. RecordsToVariant builds the outer array and has MakeRow fill one row for each
 * record.
 */
#include "browsehelper/BrowseLibrary.h"

#include "browsehelper/BrowseIds.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/registry/RegistryStore.h"

#include <dlfcn.h>

namespace browsehelper {

using namespace platform::com;

namespace {

// Holds a reference to each text of a record copy for as long as the copy is used.
struct RecordCopy {
    knshell32::BrowseRecord record;
    explicit RecordCopy(const knshell32::BrowseRecord& r) : record(r)
    {
        for (auto* t : record.text)
            knshell32::AddRefSharedBstr(t);
    }
    ~RecordCopy()
    {
        // Runs from 3 down to 0, releasing in the reverse order of the constructor.
        for (int i = 4; i-- > 0;)
            knshell32::ReleaseSharedBstr(record.text[i]);
    }
    // A member-wise copy would take no references of its own, yet its destructor would release
    // them a second time.
    RecordCopy(const RecordCopy&) = delete;
    RecordCopy& operator=(const RecordCopy&) = delete;
};

template <class T>
T Bind(void* module, const char* name)
{
    return reinterpret_cast<T>(::dlsym(module, name));
}

} // namespace

// Only closes the module. The library's shutdown function is called by Unload, which also clears
// m_module so that the handle isn't closed twice.
CBrowseLibrary::~CBrowseLibrary()
{
    if (m_module)
        ::dlclose(m_module);
}

// An unreadable hive, a missing value and a path that isn't absolute all give an empty string
// here; RegistrationProblem tells them apart.
std::string CBrowseLibrary::RegisteredPath()
{
    platform::RegistryStore store;
    std::string path;
    if (store.GetString(platform::RegistryRoot::LocalMachine, kShellLibraryKey, kShellLibraryValue, &path) !=
        platform::ERROR_SUCCESS)
        return {};
    if (path.empty() || path[0] != '/')
        return {};
    return path;
}

namespace {

// What the store told of the hive it could not read, for RegistrationProblem.
std::string g_hiveReason;

// Keeps the first reason and ignores later ones until the string is cleared.
void NoteHive(const char*, uint32_t, const char* reason)
{
    if (g_hiveReason.empty() && reason)
        g_hiveReason = reason;
}

} // namespace

// Empty means the registration is usable, so its tests must stay in step with those of
// RegisteredPath. The hint on setting the value is added where that would help, not when the hive
// can't be read.
std::string CBrowseLibrary::RegistrationProblem()
{
    platform::RegistryStore store;
    const std::string hive = store.HivePath(platform::RegistryRoot::LocalMachine);
    const std::string where = std::string("HKEY_LOCAL_MACHINE\\") + kShellLibraryKey + " (" + hive + ")";
    const std::string setIt = std::string("; set it with: vso_reg set 'HKLM\\") + kShellLibraryKey + "' "
                              + kShellLibraryValue + " /path/to/libknshell32.so";
    // The reason is shared by the whole file, so it is cleared before the read and the observer is
    // removed right after it; otherwise another read's failure could be reported here.
    g_hiveReason.clear();
    platform::SetHiveFailureObserver(&NoteHive);
    std::string path;
    const uint32_t rc = store.GetString(platform::RegistryRoot::LocalMachine, kShellLibraryKey, kShellLibraryValue,
                                        &path);
    platform::SetHiveFailureObserver(nullptr);
    if (rc == platform::ERROR_FILE_NOT_FOUND)
        return std::string("no shell library is registered: ") + where + " has no value " + kShellLibraryValue + setIt;
    if (rc != platform::ERROR_SUCCESS) {
        std::string reason = g_hiveReason;
        if (reason.empty() && !platform::SystemMessageText(rc, &reason))
            reason = "error " + std::to_string(rc);
        return "the shell library's registration cannot be read: the registry hive " + hive + ": " + reason;
    }
    if (path.empty() || path[0] != '/')
        return std::string("the shell library's path is not absolute: ") + kShellLibraryValue + " = \"" + path
               + "\" under " + where + setIt;
    return {};
}

// A refused path or an already loaded module returns false without touching m_loadError, which is
// written only when dlopen fails.
bool CBrowseLibrary::Load(const std::string& path)
{
    if (m_module || path.empty() || path[0] != '/')
        return false;
    // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    m_module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_module) {
        const char* why = ::dlerror();
        m_loadError = "the shell library " + path + " cannot be loaded: " + (why ? why : "unknown reason");
        return false;
    }
    // A name the library doesn't export leaves its pointer null and Load still succeeds, so a
    // pointer has to be tested before it is called, as Unload does.
    m_beforeShutdown = Bind<knshell32::BeforeShutdownProc>(m_module, knshell32::kBeforeShutdown);
    m_getLqxArchives = Bind<knshell32::GetLqxArchivesProc>(m_module, knshell32::kGetLqxArchives);
    m_getLqxArchiveSlices = Bind<knshell32::GetLqxArchiveSlicesProc>(m_module, knshell32::kGetLqxArchiveSlices);
    m_getArchivePathInfo = Bind<knshell32::GetArchivePathInfoProc>(m_module, knshell32::kGetArchivePathInfo);
    m_createTmpFileForOpen = Bind<knshell32::CreateTmpFileForOpenProc>(m_module, knshell32::kCreateTmpFileForOpen);
    m_setCancelCheck = Bind<knshell32::SetCancelCheckProc>(m_module, knshell32::kSetCancelCheck);
    return true;
}

// The shutdown function has to run while the library's code is still mapped. The pointers are
// cleared afterwards, since they would lead into unmapped code, and a null m_module lets Load run
// again.
void CBrowseLibrary::Unload()
{
    if (!m_module)
        return;
    if (m_beforeShutdown)
        m_beforeShutdown();
    ::dlclose(m_module);
    m_module = nullptr;
    m_beforeShutdown = nullptr;
    m_getLqxArchives = nullptr;
    m_getLqxArchiveSlices = nullptr;
    m_getArchivePathInfo = nullptr;
    m_createTmpFileForOpen = nullptr;
    m_setCancelCheck = nullptr;
}

HRESULT CBrowseLibrary::MakeRow(const knshell32::BrowseRecord& record, SAFEARRAY** row)
{
    *row = nullptr;
    // Ten cells from index 0: four texts in 0 to 3, two 32-bit numbers in 4 and 5, four 64-bit
    // numbers in 6 to 9.
    SAFEARRAYBOUND bound{10, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!array)
        return E_OUTOFMEMORY;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return E_FAIL;
    }
    auto* cells = static_cast<VARIANT*>(data);
    HRESULT hr = S_OK;
    for (int i = 0; i < 4; ++i) {
        cells[i].vt = VT_BSTR;
        // A null BSTR counts as an empty string, so a missing text stays valid and the array can
        // be destroyed even if an allocation below fails.
        cells[i].bstrVal = nullptr;
        knshell32::SharedBstr* text = record.text[i];
        if (text && text->text) {
            cells[i].bstrVal = SysAllocStringLen(text->text, SysStringLen(text->text));
            if (!cells[i].bstrVal)
                hr = E_OUTOFMEMORY;
        }
    }
    for (int i = 0; i < 2; ++i) {
        cells[4 + i].vt = VT_UI4;
        cells[4 + i].ulVal = record.number32[i];
    }
    for (int i = 0; i < 4; ++i) {
        cells[6 + i].vt = VT_UI8;
        cells[6 + i].ullVal = record.number64[i];
    }
    // Comes before the check of hr because a locked array cannot be destroyed.
    SafeArrayUnaccessData(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    *row = array;
    return S_OK;
}

HRESULT CBrowseLibrary::RecordsToVariant(const knshell32::BrowseRecord* records, uint32_t count, VARIANT* out)
{
    SAFEARRAYBOUND bound{count, 0};
    SAFEARRAY* outer = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!outer)
        return E_OUTOFMEMORY;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(outer, &data))) {
        SafeArrayDestroy(outer);
        return E_FAIL;
    }
    auto* elements = static_cast<VARIANT*>(data);
    for (uint32_t i = 0; i < count; ++i) {
        // Holds the record's texts while MakeRow copies them.
        RecordCopy copy(records[i]);
        SAFEARRAY* row = nullptr;
        HRESULT hr = MakeRow(copy.record, &row);
        if (FAILED(hr)) {
            // The rows made so far go with the outer array.
            SafeArrayUnaccessData(outer);
            SafeArrayDestroy(outer);
            return hr;
        }
        elements[i].vt = VT_ARRAY | VT_VARIANT;
        // The outer array owns the row from here on and frees it when destroyed.
        elements[i].parray = row;
    }
    SafeArrayUnaccessData(outer);
    // Reached only when all rows were made, so a failure leaves the caller's value as it was.
    // VariantClear reads the old type, so out must be an initialised VARIANT.
    VariantClear(out);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = outer;
    return S_OK;
}

} // namespace browsehelper
