/*
 * Serves the browse methods, called directly or by DISPID through Invoke, by forwarding them to
 * the shell library that each object loads when it is constructed. The three calls that answer
 * records share one template, which checks the library and the export, runs the call, converts the
 * records into a variant and frees them. Copying a file out first passes the target through a
 * check that it lies in the user's temporary folder, and only the resolved path reaches the
 * library. Library failures come back through errno, so it is cleared before each such call and
 * read right after it.
 */
#include "browsehelper/ProvideBrowseInfo.h"

#include "browsehelper/BrowseHelperModule.h"
#include "browsehelper/BrowseIds.h"
#include "platform/com/LocalServer.h"
#include "platform/folders/Folders.h"
#include "platform/drivemap/NameText.h"
#include "platform/lasterror/LastError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace browsehelper {

using namespace platform::com;

namespace {

// Invoke compares `inputs` with the number of arguments passed; it must not exceed the four slots
// of its `in` array.
struct Method {
    const char16_t* name;
    DISPID id;
    uint32_t inputs;  // [in] BSTR parameters
};

// GetIDsOfNames searches this table by name and Invoke by id. A new method needs a row here and
// its own case in Invoke, whose default branch runs CreateTmpFileForOpen.
const Method kMethods[] = {
    {u"GetArchivePathInfo", DISPID_GetArchivePathInfo, 3},
    {u"BeforeRelease", DISPID_BeforeRelease, 0},
    {u"GetLqxArchives", DISPID_GetLqxArchives, 0},
    {u"GetLqxArchiveSlices", DISPID_GetLqxArchiveSlices, 1},
    {u"CreateTmpFileForOpen", DISPID_CreateTmpFileForOpen, 4},
};

// Folds ASCII letters only; other characters must match exactly.
char16_t Lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

bool SameName(const char16_t* a, const char16_t* b)
{
    for (; *a && *b; ++a, ++b)
        if (Lower(*a) != Lower(*b))
            return false;
    // Equal only when both names end together. Without case, "GetLqxArchives" matches the start of
    // "GetLqxArchiveSlices" in full, and this test tells them apart.
    return *a == *b;
}

// A copy nobody waits for any more stops: its client has gone or its deadline passed.
int CallerGone()
{
    ServerModule* module = ServerModule::Current();
    return module && module->CallAbandoned() ? 1 : 0;
}

// realpath needs the whole path to exist. On failure the answer is empty and errno holds the
// reason, which ResolvedUserTempPath reads for the target's folder.
std::string Resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

} // namespace

// Only the folder part is resolved, because the file itself need not exist yet; its last name is
// then added back and looked at without following a link.
std::string ResolvedUserTempPath(const std::string& path, HRESULT* refusal)
{
    HRESULT ignored;
    HRESULT& why = refusal ? *refusal : ignored;
    why = E_ACCESSDENIED;
    if (path.empty() || path[0] != '/')
        return {};
    std::string temp = Resolved(platform::TempDir());
    if (temp.empty())
        return {};
    // The slash is part of the comparison: with "/tmp" as the temporary folder, "/tmp/a" is within
    // it and "/tmp2/a" is not. A temporary folder of "/" contains every absolute path.
    auto within = [&](const std::string& p) {
        return p == temp || temp == "/" || p.compare(0, temp.size() + 1, temp + "/") == 0;
    };
    auto folder = [](const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        // Only a folder is named so ("dir/", "dir/.."): said as such when it is one of the folder's.
        std::string whole = Resolved(path);
        if (!whole.empty() && within(whole) && folder(whole))
            why = E_IS_FOLDER;
        return {};
    }
    // A slash at position 0, as in "/file", would leave an empty folder text, so the root is named
    // outright.
    std::string dir = Resolved(slash == 0 ? "/" : path.substr(0, slash));
    if (dir.empty()) {
        // A folder on the way that is not there is said as such, not as a place refused.
        if (errno == ENOENT || errno == ENOTDIR)
            why = HRESULT_FROM_WIN32(platform::ERROR_PATH_NOT_FOUND);
        return {};
    }
    // The root adds no text of its own, which gives "/name" rather than "//name".
    std::string resolved = (dir == "/" ? "" : dir) + "/" + name;
    if (!within(dir)) {
        // The temporary folder's own parent lies outside it: for "/tmp", dir is "/" and resolved
        // is "/tmp". It is still reported as a folder, not as a place refused.
        if (resolved == temp && folder(resolved))
            why = E_IS_FOLDER;  // the temporary folder itself
        return {};
    }
    struct stat st;
    // A name that does not exist yet fails lstat and is accepted, as the copy will create it.
    if (::lstat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? E_IS_FOLDER : HRESULT_FROM_WIN32(platform::ERROR_NOT_SUPPORTED);
        return {};
    }
    return resolved;
}

HRESULT LibraryFailure(int error)
{
    if (error == EISDIR)
        return E_IS_FOLDER;
    return error ? HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(error)) : E_FAIL;
}

HRESULT CProvideBrowseInfo::FinalConstruct()
{
    std::string path = CBrowseLibrary::RegisteredPath();
    // Every call then answers that no library is loaded: the log says why.
    if (path.empty())
        CLqxBrowseHelperModule::Report("%s", CBrowseLibrary::RegistrationProblem().c_str());
    else if (!m_library.Load(path))
        CLqxBrowseHelperModule::Report("%s", m_library.LoadError().c_str());
    // Success even when nothing was loaded: the client gets its object, and the record and copy
    // calls then answer E_LIBRARY_NOT_FOUND.
    return S_OK;
}

// Unlike FinalConstruct, a failed load is not reported to the log; it shows only in the results of
// later calls.
HRESULT CProvideBrowseInfo::FinalConstructFrom(const std::string& path)
{
    m_library.Load(path);
    return S_OK;
}

void CProvideBrowseInfo::FinalRelease()
{
    m_library.Unload();
}

HRESULT CProvideBrowseInfo::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IProvideBrowseInfo) {
        *object = static_cast<IProvideBrowseInfo*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT CProvideBrowseInfo::GetTypeInfoCount(uint32_t* count)
{
    if (!count)
        return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CProvideBrowseInfo::GetIDsOfNames(const OLECHAR* name, DISPID* dispid)
{
    if (!name || !dispid)
        return E_POINTER;
    for (const Method& m : kMethods) {
        if (SameName(m.name, name)) {
            *dispid = m.id;
            return S_OK;
        }
    }
    *dispid = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

HRESULT CProvideBrowseInfo::Invoke(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result)
{
    // Done before the first return, so a refused call also leaves an empty variant. Earlier
    // contents are overwritten, not freed.
    if (result)
        VariantInit(result);
    const Method* method = nullptr;
    for (const Method& m : kMethods)
        if (m.id == dispid)
            method = &m;
    // A bit test, so DISPATCH_METHOD combined with other flags is accepted.
    if (!method || !(flags & DISPATCH_METHOD))
        return DISP_E_MEMBERNOTFOUND;
    uint32_t count = params ? params->cArgs : 0;
    if (count != method->inputs)
        return DISP_E_BADPARAMCOUNT;
    BSTR in[4] = {nullptr, nullptr, nullptr, nullptr};
    for (uint32_t i = 0; i < count; ++i) {
        // Arguments arrive last to first: with three, rgvarg[2] becomes in[0]. The texts stay the
        // caller's and are not freed here.
        const VARIANT& arg = params->rgvarg[count - 1 - i];
        if (arg.vt == VT_BSTR)
            in[i] = arg.bstrVal;
        else if (arg.vt != VT_EMPTY)
            return DISP_E_TYPEMISMATCH;
    }
    VariantHolder value;
    HRESULT hr;
    switch (dispid) {
    case DISPID_GetArchivePathInfo: hr = GetArchivePathInfo(in[0], in[1], in[2], &value.v); break;
    case DISPID_BeforeRelease: hr = BeforeRelease(); break;
    case DISPID_GetLqxArchives: hr = GetLqxArchives(&value.v); break;
    case DISPID_GetLqxArchiveSlices: hr = GetLqxArchiveSlices(in[0], &value.v); break;
    // Only CreateTmpFileForOpen can get here, since ids not in the table were turned away above.
    // Its answer is set as VT_I4 even on failure, the type the client proxy looks for.
    default: {
        int32_t r = 0;
        hr = CreateTmpFileForOpen(in[0], in[1], in[2], in[3], &r);
        value.v.vt = VT_I4;
        value.v.lVal = r;
        break;
    }
    }
    if (result) {
        *result = value.v;
        // The contents now belong to the caller. The holder is emptied without freeing them,
        // otherwise both would own the same array.
        VariantInit(&value.v);
    }
    return hr;
}

// `call` runs only after both checks, so the lambdas may use their export pointer without testing
// it. `bound` must therefore be about the same export that the lambda calls.
template <class Call>
HRESULT CProvideBrowseInfo::Records(bool bound, VARIANT* out, Call call)
{
    if (!out)
        return E_POINTER;
    VariantInit(out);
    if (!m_library.Loaded())
        return E_LIBRARY_NOT_FOUND;
    if (!bound)
        return E_EXPORT_NOT_FOUND;
    uint32_t count = 0;
    // Without this, a library that answers null and sets no errno would be reported with some
    // earlier call's error instead of E_FAIL.
    errno = 0;
    knshell32::BrowseRecord* records = call(&count);
    if (!records)
        return LibraryFailure(errno);
    // A count beyond the array would read past its end.
    HRESULT hr = count <= knshell32::BrowseRecordCount(records) ? CBrowseLibrary::RecordsToVariant(records, count, out)
                                                                : E_FAIL;
    // Reached whether or not the conversion worked, so the records are released on both paths.
    knshell32::FreeBrowseRecords(records);
    return hr;
}

HRESULT CProvideBrowseInfo::GetLqxArchives(VARIANT* archives)
{
    return Records(m_library.m_getLqxArchives != nullptr, archives,
                   [&](uint32_t* count) { return m_library.m_getLqxArchives(count); });
}

HRESULT CProvideBrowseInfo::GetLqxArchiveSlices(BSTR archiveUri, VARIANT* slices)
{
    return Records(m_library.m_getLqxArchiveSlices != nullptr, slices,
                   [&](uint32_t* count) { return m_library.m_getLqxArchiveSlices(archiveUri, count); });
}

HRESULT CProvideBrowseInfo::GetArchivePathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, VARIANT* info)
{
    return Records(m_library.m_getArchivePathInfo != nullptr, info, [&](uint32_t* count) {
        return m_library.m_getArchivePathInfo(archiveUri, sliceID, path, count);
    });
}

HRESULT CProvideBrowseInfo::CreateTmpFileForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath,
                                                 int32_t* result)
{
    if (!result)
        return E_POINTER;
    *result = 0;
    if (!m_library.Loaded())
        return E_LIBRARY_NOT_FOUND;
    if (!m_library.m_createTmpFileForOpen)
        return E_EXPORT_NOT_FOUND;
    // The copy goes only where the user keeps temporary files, never where a caller points.
    // The library gets the resolved path and walks it without following links, so a
    // folder swapped for a link after this check makes the copy fail instead of escaping.
    std::string path;
    // A null BSTR has length 0 and is read as an empty text.
    if (!platform::NameFromUtf16(std::u16string_view(tempFilePath ? tempFilePath : u"", SysStringLen(tempFilePath)),
                                 path))
        return E_INVALIDARG;
    HRESULT refusal = E_ACCESSDENIED;
    std::string resolved = ResolvedUserTempPath(path, &refusal);
    if (resolved.empty())
        return refusal;
    std::u16string text = platform::NameToUtf16(resolved);
    BSTR target = SysAllocStringLen(text.data(), uint32_t(text.size()));
    if (!target)
        return E_OUTOFMEMORY;
    // The cancel check is optional. It is set for this one copy and taken off again as soon as the
    // call returns.
    if (m_library.m_setCancelCheck)
        m_library.m_setCancelCheck(&CallerGone);
    errno = 0;
    uint8_t answer = m_library.m_createTmpFileForOpen(archiveUri, sliceID, file, target);
    // Saved at once, because the clean-up calls below may change errno.
    int error = errno;
    if (m_library.m_setCancelCheck)
        m_library.m_setCancelCheck(nullptr);
    SysFreeString(target);
    *result = answer;
    // ESTALE is the library's sign that the source changed during the copy; it is caught before
    // the general errno table can turn it into something else.
    if (!answer && error == ESTALE)
        return E_FILE_CHANGED;
    return answer ? S_OK : LibraryFailure(error);
}

HRESULT CProvideBrowseInfo::BeforeRelease()
{
    if (m_library.Loaded() && m_library.m_beforeShutdown)
        m_library.m_beforeShutdown();
    // The same answer whether or not the export was there to call. S_FALSE is a success code, so
    // FAILED() does not catch it, and the library stays loaded.
    return S_FALSE;
}

} // namespace browsehelper
