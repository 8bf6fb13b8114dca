// lqx_browse_client: asks LqxBrowseHelper (started on demand) about the archives
// and prints the answers.
#include "browsehelper/BrowseHelperModule.h"
#include "browsehelper/BrowseIds.h"
#include "browsehelper/BrowseLibrary.h"
#include "browsehelper/IProvideBrowseInfo.h"
#include "browsehelper/ProvideBrowseInfo.h"
#include "platform/com/Activation.h"
#include "platform/com/LocalServer.h"
#include "platform/folders/Folders.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/registry/RegistryStore.h"
#include "platform/drivemap/NameText.h"
#include "platform/os/HexDigit.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace platform::com;
using browsehelper::IProvideBrowseInfo;

namespace {

const char* kUsage =
    "usage: lqx_browse_client COMMAND\n"
    "  archives                               list the archives\n"
    "  slices ARCHIVE                         list the slices of an archive\n"
    "  path ARCHIVE SLICE [PATH]              describe a path of a slice (default: its root)\n"
    "  open ARCHIVE SLICE FILE TEMPFILE       copy a file of a slice to TEMPFILE (in the temporary folder)\n"
    "  list                                   every archive, its slices and each slice's top folder\n"
    "Names are printed with \\\\, \\n, \\t, \\r and \\xHH for a backslash, a control character or a byte\n"
    "that is not UTF-8; ARCHIVE, SLICE, PATH and FILE are read in that form too.\n";

// A name as it is printed: UTF-8 that shows as itself, everything else escaped,
// so a name is always one line and two names never look the same.
std::string Printable(const std::string& bytes)
{
    std::string out;
    char hex[8];
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        size_t n = platform::Utf8SequenceAt(bytes, i, &cp);
        bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
        if (n && !control) {
            if (cp == '\\')
                out += "\\\\";
            else
                out.append(bytes, i, n);
            i += n;
            continue;
        }
        if (n == 1 && cp == '\n')
            out += "\\n";
        else if (n == 1 && cp == '\t')
            out += "\\t";
        else if (n == 1 && cp == '\r')
            out += "\\r";
        else
            for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
                std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(static_cast<unsigned char>(bytes[i + k])));
                out += hex;
            }
        i += std::max<size_t>(n, 1);
    }
    return out;
}

using platform::HexDigit;

// The bytes of a name given in the printed form; false for a backslash that
// starts none of its escapes.
bool FromPrintable(const std::string& text, std::string* bytes)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        char c = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\\' || c == 'n' || c == 't' || c == 'r') {
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : '\\';
            ++i;
        } else if (c == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
            out += char(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
        } else {
            return false;
        }
    }
    bytes->swap(out);
    return true;
}

// A BSTR holding the bytes of a name, stray bytes escaped as the library expects.
BSTR NameBstr(const std::string& bytes)
{
    std::u16string text = platform::NameToUtf16(bytes);
    return SysAllocStringLen(text.data(), uint32_t(text.size()));
}

std::string NameBytes(BSTR text)
{
    std::string bytes;
    std::u16string_view units(text ? text : u"", SysStringLen(text));
    return platform::NameFromUtf16(units, bytes) ? bytes : BstrToUtf8(text);
}

struct Failure {
    std::string path;  // below the row's item; empty for the item itself
    int error;         // errno of the shell library
};

struct Row {
    std::string text[4];
    uint32_t n32[2] = {0, 0};
    uint64_t n64[4] = {0, 0, 0, 0};
    std::vector<Failure> failures;  // what could not be read, from the fourth text
};

// The library's list of what it could not read: "ERRNO PATH" items, each ended by a NUL.
std::vector<Failure> Failures(const std::string& text)
{
    std::vector<Failure> failures;
    for (size_t i = 0; i < text.size();) {
        size_t end = text.find('\0', i);
        if (end == std::string::npos)
            end = text.size();
        size_t space = text.find(' ', i);
        const std::string number = space < end ? text.substr(i, space - i) : "";
        if (!number.empty() && number.size() < 6 && number.find_first_not_of("0123456789") == std::string::npos)
            failures.push_back({text.substr(space + 1, end - space - 1), std::atoi(number.c_str())});
        i = end + 1;
    }
    return failures;
}

// The rows of a VT_ARRAY|VT_VARIANT answer; false when its shape is not the expected one.
bool Rows(const VARIANT& answer, std::vector<Row>* rows)
{
    if (answer.vt != (VT_ARRAY | VT_VARIANT) || !answer.parray)
        return false;
    SAFEARRAY* outer = answer.parray;
    for (uint32_t i = 0; i < outer->rgsabound[0].cElements; ++i) {
        const VARIANT& r = static_cast<VARIANT*>(outer->pvData)[i];
        if (r.vt != (VT_ARRAY | VT_VARIANT) || !r.parray || r.parray->rgsabound[0].cElements != 10)
            return false;
        auto* cells = static_cast<VARIANT*>(r.parray->pvData);
        Row row;
        for (int t = 0; t < 4; ++t)
            row.text[t] = cells[t].vt == VT_BSTR ? NameBytes(cells[t].bstrVal) : "";
        for (int t = 0; t < 2; ++t)
            row.n32[t] = cells[4 + t].ulVal;
        for (int t = 0; t < 4; ++t)
            row.n64[t] = cells[6 + t].ullVal;
        row.failures = Failures(row.text[3]);
        rows->push_back(row);
    }
    return true;
}

std::string When(uint64_t ms)
{
    time_t seconds = time_t(ms / 1000);
    struct tm tm;
    char text[32];
    if (!gmtime_r(&seconds, &tm) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm))
        return "?";
    return text;
}

// What a failed call's result means, for the answers the library gives a reason for.
const char* Reason(HRESULT hr)
{
    switch (uint32_t(hr)) {
    case 0x80070002: return ": not found";
    case 0x80070003: return ": a folder on the way is missing or not a folder";
    case 0x80070005: return ": access denied";
    case 0x80070013: return ": the file system is read-only";
    case 0x80070032: return ": not a regular file or folder (a FIFO, a device or a socket is never opened)";
    case 0x80070050: return ": a file of that name exists";
    case 0x80070057: return ": not a valid name, or VSO_ARCHIVE_DIR is not an absolute path";
    case 0x80070070: return ": the disk is full";
    case 0x800700CE: return ": a name or path is too long";
    case 0x80070150: return ": is a folder (only a file is copied)";
    case 0x80070781: return ": a symbolic link, which is not followed";
    case 0x800703EE: return ": the archive file changed while it was copied";
    default: return "";
    }
}

struct HelperGone {};

// Why the helper has no shell library (0x8007007E): the registration the helper
// reads (it shares this client's store), or the library file; the helper's log
// holds the loader's own words.
std::string ShellLibraryProblem()
{
    std::string problem = browsehelper::CBrowseLibrary::RegistrationProblem();
    if (!problem.empty())
        return problem;
    const std::string path = browsehelper::CBrowseLibrary::RegisteredPath();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "the shell library " + Printable(path) + " cannot be loaded: " + std::strerror(errno);
    return "the shell library " + Printable(path) + " cannot be loaded (the helper's log "
           + Printable(browsehelper::CLqxBrowseHelperModule::LogPath()) + " says why)";
}

// The deadlines are the platform's settings: VSO_COM_START_TIMEOUT_MS for starting
// the helper, VSO_COM_CALL_TIMEOUT_MS for reaching a running one and for each call.
int NoAnswer(const char* what, int timeoutMs)
{
    std::fflush(stdout);
    std::fprintf(stderr, "lqx_browse_client: the helper did not answer within %g s (%s)\n", timeoutMs / 1000.0, what);
    return 1;
}

int Fail(const char* what, HRESULT hr)
{
    // Nothing more can be asked of a helper that does not answer or has gone: the
    // client ends with this one line, whatever it was going through.
    if (hr == RPC_E_TIMEOUT) {
        NoAnswer(what, CallTimeoutMs());
        throw HelperGone();
    }
    if (hr == RPC_E_CALL_CANCELED) {
        std::fflush(stdout);
        std::fprintf(stderr, "lqx_browse_client: the helper gave up its answer, unread for %d s (%s)\n",
                     kStalledAnswerMs / 1000, what);
        throw HelperGone();
    }
    if (hr == RPC_E_DISCONNECTED || hr == CO_E_SERVER_STOPPING) {
        std::fflush(stdout);
        std::fprintf(stderr, "lqx_browse_client: the helper %s before it answered (%s)\n",
                     hr == CO_E_SERVER_STOPPING ? "was stopped" : "ended", what);
        throw HelperGone();
    }
    std::fflush(stdout);  // the line stands after what was printed before it
    if (uint32_t(hr) == 0x8007007E) {
        std::fprintf(stderr, "lqx_browse_client: %s failed (0x%08X): %s\n", what, uint32_t(hr),
                     ShellLibraryProblem().c_str());
        return 1;
    }
    std::fprintf(stderr, "lqx_browse_client: %s failed (0x%08X)%s\n", what, uint32_t(hr), Reason(hr));
    return 1;
}

// Names on standard error each folder of a row that could not be read, with
// its error; `where` names the row's item. The number named.
int NameFailures(const std::string& where, const char* below, const Row& r)
{
    if (r.failures.empty())
        return 0;
    std::fflush(stdout);  // each line stands after the row it belongs to
    for (const Failure& f : r.failures) {
        HRESULT hr = browsehelper::LibraryFailure(f.error);
        std::string what = f.path.empty() ? where : where + ", " + below + Printable(f.path);
        std::fprintf(stderr, "lqx_browse_client: %s could not be read (0x%08X)%s\n", what.c_str(), uint32_t(hr),
                     Reason(hr));
    }
    return int(r.failures.size());
}

// What a row's totals leave out.
std::string Unread(const Row& r)
{
    return r.failures.empty() ? "" : "; " + std::to_string(r.failures.size()) + " folder(s) could not be read";
}

// An archive or slice that is a symbolic link: listed as one, nothing below it read.
bool IsLink(const Row& r)
{
    return (r.n64[3] & knshell32::kRowIsLink) != 0;
}

std::string ArchiveFolderProblem(HRESULT hr);

// With `name` set, what could not be read is named and makes the answer 1.
int Archives(IProvideBrowseInfo* browse, std::vector<Row>* out, bool name)
{
    VariantHolder answer;
    HRESULT hr = browse->GetLqxArchives(&answer.v);
    if (const std::string problem = FAILED(hr) ? ArchiveFolderProblem(hr) : ""; !problem.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "lqx_browse_client: GetLqxArchives failed (0x%08X): %s\n", uint32_t(hr), problem.c_str());
        return 1;
    }
    if (FAILED(hr))
        return Fail("GetLqxArchives", hr);
    if (!Rows(answer.v, out))
        return Fail("GetLqxArchives (answer)", RPC_E_INVALID_DATA);
    int failed = 0;
    for (const Row& r : *out) {
        if (IsLink(r)) {
            std::printf("archive %s: link, not followed, modified %s\n", Printable(r.text[0]).c_str(),
                        When(r.n64[1]).c_str());
            continue;
        }
        std::printf("archive %s: %" PRIu32 " slice(s), %" PRIu64 " file(s), %" PRIu64 " bytes, modified %s%s\n",
                    Printable(r.text[0]).c_str(), r.n32[0], r.n64[2], r.n64[0], When(r.n64[1]).c_str(),
                    Unread(r).c_str());
        if (name)
            failed += NameFailures("archive " + Printable(r.text[0]), "folder ", r);
    }
    return failed ? 1 : 0;
}

// Prints a slice and names what of it could not be read; the number named.
int PrintSlice(const std::string& archive, const Row& r, const char* indent)
{
    if (IsLink(r)) {
        std::printf("%sslice %s: link, not followed, modified %s\n", indent, Printable(r.text[0]).c_str(),
                    When(r.n64[1]).c_str());
        return 0;
    }
    std::printf("%sslice %s: %" PRIu64 " file(s), %" PRIu64 " bytes, modified %s%s\n", indent,
                Printable(r.text[0]).c_str(), r.n64[2], r.n64[0], When(r.n64[1]).c_str(), Unread(r).c_str());
    return NameFailures("archive " + Printable(archive) + ", slice " + Printable(r.text[0]), "folder ", r);
}

// Prints the slices unless `indent` is null; 1 when the call failed or a slice
// could not be read whole.
int Slices(IProvideBrowseInfo* browse, const std::string& archive, std::vector<Row>* out, const char* indent)
{
    VariantHolder answer;
    BstrHolder uri(NameBstr(archive));
    HRESULT hr = browse->GetLqxArchiveSlices(uri.Get(), &answer.v);
    if (FAILED(hr))
        return Fail("GetLqxArchiveSlices", hr);
    if (!Rows(answer.v, out))
        return Fail("GetLqxArchiveSlices (answer)", RPC_E_INVALID_DATA);
    int failed = 0;
    if (indent)
        for (const Row& r : *out)
            failed += PrintSlice(archive, r, indent);
    return failed ? 1 : 0;
}

// Prints what the path holds; 1 when the call failed. Entries that could not be
// looked at are named and counted in `named`.
int Path(IProvideBrowseInfo* browse, const std::string& archive, const std::string& slice, const std::string& path,
         const char* indent, int* named)
{
    VariantHolder answer;
    BstrHolder a(NameBstr(archive)), s(NameBstr(slice)), p(NameBstr(path));
    HRESULT hr = browse->GetArchivePathInfo(a.Get(), s.Get(), p.Get(), &answer.v);
    if (FAILED(hr))
        return Fail("GetArchivePathInfo", hr);
    std::vector<Row> rows;
    if (!Rows(answer.v, &rows))
        return Fail("GetArchivePathInfo (answer)", RPC_E_INVALID_DATA);
    for (const Row& r : rows) {
        if (!r.failures.empty()) {
            // An entry that could not be looked at: listed by name, then named with its error.
            std::printf("%s%-9s %s\n", indent, r.text[2].c_str(), Printable(r.text[1]).c_str());
            *named += NameFailures("archive " + Printable(archive) + ", slice " + Printable(slice) + ", " +
                                       Printable(r.text[1]),
                                   "", r);
        } else if (r.n32[0]) {
            std::printf("%s%-9s %s/\n", indent, r.text[2].c_str(), Printable(r.text[1]).c_str());
        } else if (r.text[2] == "link") {
            std::printf("%s%-9s %s\n", indent, r.text[2].c_str(), Printable(r.text[1]).c_str());
        } else {
            std::printf("%s%-9s %s (%" PRIu64 " bytes)\n", indent, r.text[2].c_str(), Printable(r.text[1]).c_str(),
                        r.n64[0]);
        }
    }
    return 0;
}

// True when the words are one of the commands of the usage text.
bool KnownCommand(const std::vector<std::string>& a)
{
    if (a.size() < 2)
        return false;
    const std::string& c = a[1];
    return (c == "archives" && a.size() == 2) || (c == "list" && a.size() == 2) || (c == "slices" && a.size() == 3) ||
           (c == "path" && (a.size() == 4 || a.size() == 5)) || (c == "open" && a.size() == 6);
}

// A path as a word of a shell's command line.
std::string ShellWord(const std::string& path)
{
    if (!path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@%=")
                             == std::string::npos)
        return path;
    std::string quoted = "'";
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// This client's folder ("" when it cannot be told).
std::string OwnFolder()
{
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    std::string self(path, size_t(n));
    return self.substr(0, self.rfind('/'));
}

// A program of this installation: the one beside this client when there is one.
std::string Beside(const char* program)
{
    const std::string folder = OwnFolder();
    const std::string path = folder + "/" + program;
    return !folder.empty() && ::access(path.c_str(), X_OK) == 0 ? ShellWord(path) : std::string(program);
}

// How to register the helper.
std::string RegisterCommand()
{
    return Beside("LqxBrowseHelper") + " /RegServer";
}

// A registry folder this user cannot write (root's, beside a root installation):
// the whole way to a store of the user's own, as commands to run in this order.
// Empty when the store is this user's to write (or root's to make).
std::string OwnStoreAdvice()
{
    const std::string dir = platform::RegistryStore().SystemDir();
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT && ::geteuid() == 0)
        return {};
    // The installation's own shell library, beside its programs' folder.
    std::string library = "/path/to/libknshell32.so";
    const std::string folder = OwnFolder();
    char resolved[PATH_MAX];
    if (!folder.empty() && ::realpath((folder + "/../lib/libknshell32.so").c_str(), resolved))
        library = ShellWord(resolved);
    return "; the registry store " + Printable(dir)
           + " is not this user's: set up one of the user's own with: export "
             "VSO_REGISTRY_DIR=\"$HOME/.local/share/vessora/registry\" && "
           + Beside("vso_reg") + " set 'HKLM\\SOFTWARE\\Kestrion\\Shell' LibraryPath " + library + " && "
           + RegisterCommand();
}

// What the store told of the hive it could not use while the class was looked
// up: its own reason (a folder's owner or mode, a link), which the code does not carry.
std::string g_hiveReason;

void NoteHive(const char*, uint32_t, const char* reason)
{
    if (g_hiveReason.empty() && reason)
        g_hiveReason = reason;
}

// A registry store that cannot be read is named, never taken for a missing registration.
int StoreUnreadable(HRESULT hr)
{
    const platform::RegistryStore store;
    const std::string hive = store.HivePath(platform::RegistryRoot::ClassesRoot);
    std::string reason;
    if (!store.SystemDirRefusal().empty()) {
        std::fprintf(stderr, "lqx_browse_client: the registry store %s cannot be read (0x%08X): %s\n",
                     Printable(hive).c_str(), uint32_t(hr), Printable(store.SystemDirRefusal()).c_str());
        return 1;
    }
    if (!g_hiveReason.empty())
        reason = Printable(g_hiveReason);
    else if (uint32_t(hr) == 0x800703F7)
        reason = "it is damaged";
    else if (uint32_t(hr) == 0x80070005)
        reason = "access denied";
    else if (!platform::SystemMessageText(uint32_t(hr) & 0xFFFF, &reason))
        reason = "it cannot be read";
    std::fprintf(stderr, "lqx_browse_client: the registry store %s cannot be read (0x%08X): %s%s\n",
                 Printable(hive).c_str(), uint32_t(hr), reason.c_str(),
                 uint32_t(hr) == 0x80070005 ? OwnStoreAdvice().c_str() : "");
    return 1;
}

int NotRegistered(HRESULT hr)
{
    const std::string own = OwnStoreAdvice();
    if (!own.empty())
        std::fprintf(stderr, "lqx_browse_client: LqxBrowseHelper is not registered (0x%08X)%s\n", uint32_t(hr), own.c_str());
    else
        std::fprintf(stderr, "lqx_browse_client: LqxBrowseHelper is not registered (0x%08X); register it with: %s\n",
                     uint32_t(hr), RegisterCommand().c_str());
    return 1;
}

// Reads ARCHIVE, SLICE, PATH and FILE in their printed form (TEMPFILE is a path of
// the user's, bytes as they are; a relative one is taken against this working
// folder, which the server does not share) and refuses an archive folder setting
// the shell library would refuse, before any server is started for them.
int CheckNamesAndSettings(std::vector<std::string>* a)
{
    const char* dir = std::getenv("VSO_ARCHIVE_DIR");
    if (dir && dir[0] && dir[0] != '/') {
        std::fprintf(stderr, "lqx_browse_client: VSO_ARCHIVE_DIR is not an absolute path: %s\n",
                     Printable(dir).c_str());
        return 1;
    }
    if ((*a)[1] == "open" && (*a)[5][0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) {
            std::fprintf(stderr,
                         "lqx_browse_client: TEMPFILE is relative and the working folder cannot be read (%s): %s\n",
                         std::strerror(errno), Printable((*a)[5]).c_str());
            return 1;
        }
        (*a)[5] = std::string(cwd) + (cwd[1] ? "/" : "") + (*a)[5];
    }
    size_t names = (*a)[1] == "open" ? 5 : a->size();
    for (size_t i = 2; i < names; ++i) {
        if (!FromPrintable((*a)[i], &(*a)[i])) {
            std::fprintf(stderr,
                         "lqx_browse_client: not a name in the printed form (a backslash starts \\\\, \\n, \\t, "
                         "\\r or \\xHH): %s\n",
                         Printable((*a)[i]).c_str());
            return 2;
        }
    }
    return 0;
}

// Whether the "is a folder" of a copy is about TEMPFILE rather than FILE.
bool TempFileIsAFolder(const std::string& path)
{
    struct stat st;
    bool named = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
    return (named ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
}

// Whether TEMPFILE's folder is missing (a folder on its way not there or no folder).
bool MissingFolderOf(const std::string& tempFile)
{
    const std::string folder = tempFile.substr(0, std::max<size_t>(tempFile.rfind('/'), 1));
    struct stat st;
    return ::stat(folder.c_str(), &st) != 0 ? (errno == ENOENT || errno == ENOTDIR) : !S_ISDIR(st.st_mode);
}

// The archive folder as the shell library takes it.
std::string ArchiveRoot()
{
    const char* setting = std::getenv("VSO_ARCHIVE_DIR");
    return setting && setting[0] == '/' ? std::string(setting) : platform::CommonAppDataDir() + "/kestrion/hushvault";
}

// The folders the shell library passes to reach `folder` (entered only), then
// `folder` itself (opened for reading).
std::vector<std::pair<std::string, bool>> WayTo(const std::string& folder)
{
    std::vector<std::pair<std::string, bool>> way{{"/", false}};
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
        way.push_back({folder.substr(0, slash), false});
    way.push_back({folder, true});
    return way;
}

// The first folder of `way` that this user may not pass, said as the cause of
// not reaching `below`; empty when each is there and may be passed.
std::string FirstClosedFolder(const std::vector<std::pair<std::string, bool>>& way, const std::string& below)
{
    for (const auto& [path, read] : way) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return {};  // not there: the library's answer was about something else
        const char* cannot = nullptr;
        if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
            cannot = "cannot be entered";
        else if (read && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
            cannot = "cannot be read";
        if (cannot) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            return "the folder " + Printable(path) + " (mode " + mode + ", owner " + std::to_string(st.st_uid) + ") "
                   + cannot + " by this user: " + below;
        }
    }
    return {};
}

// The first folder on the way to FILE that this user may not pass, said as the
// cause: the shell library (in the helper, which runs as this user, on the same
// settings) goes to the archive folder by its path, then opens it and each
// folder below it, down to FILE's own, for reading. Empty when none is.
std::string FolderInTheWay(const std::string& archive, const std::string& slice, const std::string& file)
{
    std::string folder = ArchiveRoot();
    std::vector<std::pair<std::string, bool>> way = WayTo(folder);
    for (const std::string& part : {archive, slice}) {
        folder += "/" + part;
        way.push_back({folder, true});
    }
    size_t begin = 0;
    while (begin < file.size()) {
        const size_t end = std::min(file.find('/', begin), file.size());
        if (end == file.size())
            break;  // the file itself
        if (end > begin) {
            folder += "/" + file.substr(begin, end - begin);
            way.push_back({folder, true});
        }
        begin = end + 1;
    }
    return FirstClosedFolder(way, "the archive file " + Printable(file) + " is below it");
}

// Why the archive folder could not be listed, naming it: not there, or behind
// (or itself) a folder this user may not pass. Empty for other failures.
std::string ArchiveFolderProblem(HRESULT hr)
{
    const std::string root = ArchiveRoot();
    const char* setting = std::getenv("VSO_ARCHIVE_DIR") && std::getenv("VSO_ARCHIVE_DIR")[0] ? " (VSO_ARCHIVE_DIR)" : "";
    struct stat st;
    if (uint32_t(hr) == 0x80070002 || uint32_t(hr) == 0x80070003) {
        if (::stat(root.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return "the archive folder " + Printable(root) + setting + " does not exist";
        if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return "the archive folder " + Printable(root) + setting + " is not a folder";
    }
    if (hr == E_ACCESSDENIED) {
        std::vector<std::pair<std::string, bool>> way = WayTo(root);
        way.pop_back();
        std::string closed = FirstClosedFolder(way, "the archive folder " + Printable(root) + setting + " is below it");
        if (closed.empty())
            closed = FirstClosedFolder({{root, true}}, std::string("it is the archive folder") + setting);
        if (!closed.empty())
            return "access denied: " + closed;
    }
    return {};
}

// Which refusal of a copy an access denied is: TEMPFILE outside the temporary
// folder (the helper's own check, made here on the same settings, which name the
// helper), its folder not writable for this user (or TEMPFILE another user's
// file in a shared folder, which cannot be replaced), else the archive file. The
// helper runs as this user, so what this user may do here is what it may do.
std::string AccessDeniedCause(const std::string& archive, const std::string& slice, const std::string& file,
                              const std::string& tempFile)
{
    std::string resolved = browsehelper::ResolvedUserTempPath(tempFile);
    if (resolved.empty())
        return "TEMPFILE is not in the temporary folder " + Printable(platform::TempDir()) + ": " + Printable(tempFile);
    const std::string folder = resolved.substr(0, std::max<size_t>(resolved.rfind('/'), 1));
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "the folder of TEMPFILE is not writable: " + Printable(folder);
    struct stat dir, existing;
    const uid_t self = ::geteuid();
    if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && self != 0 && dir.st_uid != self &&
        ::lstat(resolved.c_str(), &existing) == 0 && existing.st_uid != self)
        return "TEMPFILE is another user's file in a shared folder: " + Printable(resolved);
    const std::string inTheWay = FolderInTheWay(archive, slice, file);
    return inTheWay.empty() ? "the archive file is not readable: " + Printable(file) : inTheWay;
}

int Run(IProvideBrowseInfo* browse, const std::vector<std::string>& a)
{
    std::vector<Row> rows;
    if (a.size() == 2 && a[1] == "archives")
        return Archives(browse, &rows, true);
    if (a.size() == 3 && a[1] == "slices")
        return Slices(browse, a[2], &rows, "");
    if ((a.size() == 4 || a.size() == 5) && a[1] == "path") {
        int named = 0;
        int rc = Path(browse, a[2], a[3], a.size() == 5 ? a[4] : "", "", &named);
        return rc || named ? 1 : 0;
    }
    if (a.size() == 6 && a[1] == "open") {
        BstrHolder archive(NameBstr(a[2])), slice(NameBstr(a[3])), file(NameBstr(a[4])), temp(NameBstr(a[5]));
        int32_t result = 0;
        HRESULT hr = browse->CreateTmpFileForOpen(archive.Get(), slice.Get(), file.Get(), temp.Get(), &result);
        if (hr == browsehelper::E_IS_FOLDER && TempFileIsAFolder(a[5])) {
            std::fprintf(stderr,
                         "lqx_browse_client: CreateTmpFileForOpen failed (0x%08X): TEMPFILE is a folder (a copy is "
                         "made only to a file): %s\n",
                         uint32_t(hr), Printable(a[5]).c_str());
            return 1;
        }
        if (uint32_t(hr) == 0x80070003 && MissingFolderOf(a[5])) {
            const std::string& t = a[5];
            std::fprintf(stderr, "lqx_browse_client: CreateTmpFileForOpen failed (0x%08X): the folder of TEMPFILE does "
                         "not exist: %s\n", uint32_t(hr), Printable(t.substr(0, std::max<size_t>(t.rfind('/'), 1))).c_str());
            return 1;
        }
        if (hr == E_ACCESSDENIED) {
            std::fprintf(stderr, "lqx_browse_client: CreateTmpFileForOpen failed (0x%08X): access denied: %s\n",
                         uint32_t(hr), AccessDeniedCause(a[2], a[3], a[4], a[5]).c_str());
            return 1;
        }
        if (FAILED(hr))
            return Fail("CreateTmpFileForOpen", hr);
        std::printf("copied %s to %s\n", Printable(a[4]).c_str(), Printable(a[5]).c_str());
        return 0;
    }
    if (a.size() == 2 && a[1] == "list") {
        if (int rc = Archives(browse, &rows, false))
            return rc;
        // Nothing that cannot be read hides the rest: each archive, slice and
        // folder is named where it is met, and the end counts them.
        int failed = 0;
        for (const Row& archive : rows) {
            if (IsLink(archive))
                continue;  // listed as a link above
            std::vector<Row> slices;
            const std::string name = Printable(archive.text[0]);
            std::printf("%s:\n", name.c_str());
            if (Slices(browse, archive.text[0], &slices, nullptr)) {
                std::fprintf(stderr, "lqx_browse_client: archive %s: its slices could not be listed\n", name.c_str());
                ++failed;
                continue;
            }
            for (const Row& slice : slices) {
                failed += PrintSlice(archive.text[0], slice, "  ");
                if (IsLink(slice))
                    continue;
                bool unopened = std::any_of(slice.failures.begin(), slice.failures.end(),
                                            [](const Failure& f) { return f.path.empty(); });
                if (unopened)
                    continue;  // named already
                if (Path(browse, archive.text[0], slice.text[0], "", "    ", &failed)) {
                    std::fprintf(stderr, "lqx_browse_client: archive %s, slice %s: its top folder could not be listed\n",
                                 name.c_str(), Printable(slice.text[0]).c_str());
                    ++failed;
                }
            }
        }
        std::fflush(stdout);
        if (failed)
            std::fprintf(stderr, "lqx_browse_client: list: %d archive(s), slice(s) or folder(s) could not be read\n",
                         failed);
        return failed ? 1 : 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}

// Why the helper could not be started or reached: the registered program that
// is not there (moved after its registration), or a socket folder that is not
// the user's own of mode 0700. Empty when neither.
std::string ActivationProblem(HRESULT hr, REFCLSID clsid)
{
    if (uint32_t(hr) == 0x80080005) {
        // Another user's server under the class's name: neither reached nor replaced.
        if (const std::string dir = ComRuntimeDir(); !dir.empty())
            if (std::string foreign = ForeignServerAt(ClassEndpointPath(dir, clsid)); !foreign.empty())
                return Printable(foreign) + ": it is not used";
        std::string command;
        platform::RegistryStore().GetString(platform::RegistryRoot::ClassesRoot,
                                            std::string("CLSID\\") + browsehelper::kClsidText + "\\LocalServer32", "",
                                            &command);
        std::string program = command;
        if (program.size() >= 2 && program[0] == '"')
            program = program.substr(1, program.find('"', 1) - 1);
        else
            program = program.substr(0, program.find(' '));
        if (!program.empty() && ::access(program.c_str(), X_OK) != 0)
            return "the registered helper " + Printable(program) + " cannot be run (" + std::strerror(errno)
                   + "); register it again with: " + RegisterCommand();
        return {};
    }
    if (hr == E_ACCESSDENIED) {
        // The folder as the platform chooses it (ComRuntimeDir() answers nothing for a refused one).
        std::string dir;
        const char* own = std::getenv("VSO_COM_RUNTIME_DIR");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (own && own[0] == '/')
            dir = own;
        else if (runtime && runtime[0] == '/')
            dir = std::string(runtime) + "/vessora-com";
        else
            dir = platform::TempDir() + "/vessora-com-" + std::to_string(::geteuid());
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0)
            return {};
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
            return "access denied: the helper's socket folder " + Printable(dir) + " (mode " + mode + ", owner "
                   + std::to_string(st.st_uid) + ") must be a folder of this user's own of mode 0700 (chmod 700 it, or "
                   "set VSO_COM_RUNTIME_DIR to such a folder)";
    }
    return {};
}

// Finds and creates the helper's object and runs the command; a helper that does
// not answer or goes ends it with one line (HelperGone).
int Connect(const std::vector<std::string>& args)
{
    CLSID clsid;
    g_hiveReason.clear();
    platform::SetHiveFailureObserver(&NoteHive);
    HRESULT hr = CLSIDFromProgID(browsehelper::kVersionIndependentProgId, &clsid);
    platform::SetHiveFailureObserver(nullptr);
    if (hr == REGDB_E_CLASSNOTREG)
        return NotRegistered(hr);
    if (FAILED(hr) && (uint32_t(hr) >> 16) == 0x8007)
        return StoreUnreadable(hr);
    if (FAILED(hr))
        return Fail("finding LqxBrowseHelper.ProvideBrowseInfo", hr);
    ComPtr<IProvideBrowseInfo> browse;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, browsehelper::IID_IProvideBrowseInfo,
                          browse.PutVoid());
    if (hr == REGDB_E_CLASSNOTREG)
        return NotRegistered(hr);
    if (hr == HRESULT_FROM_WIN32(platform::ERROR_FILENAME_EXCED_RANGE)) {
        const std::string dir = ComRuntimeDir();
        const std::string socket = ClassEndpointPath(dir, clsid);
        std::fprintf(stderr,
                     "lqx_browse_client: the helper's socket path is too long for a socket (%zu bytes, at most %zu): "
                     "%s; set VSO_COM_RUNTIME_DIR to a shorter folder\n",
                     socket.size(), kMaxSocketPath, Printable(socket).c_str());
        return 1;
    }
    if (hr == CO_E_SERVER_START_TIMEOUT)
        return NoAnswer("start", ActivationTimeoutMs());
    if (std::string problem = ActivationProblem(hr, clsid); !problem.empty()) {
        std::fprintf(stderr, "lqx_browse_client: creating ProvideBrowseInfo failed (0x%08X): %s\n", uint32_t(hr),
                     problem.c_str());
        return 1;
    }
    // A running helper is waited for as a call is.
    if (hr == RPC_E_TIMEOUT)
        return NoAnswer("creating ProvideBrowseInfo", CallTimeoutMs());
    if (FAILED(hr))
        return Fail("creating ProvideBrowseInfo", hr);
    return Run(browse.Get(), args);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The command line is checked before any server is started for it.
    if (!KnownCommand(args)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (int rc = CheckNamesAndSettings(&args))
        return rc;
    if (std::string problem = DeadlineSettingsProblem(); !problem.empty()) {
        std::fprintf(stderr, "lqx_browse_client: %s\n", problem.c_str());
        return 2;
    }
    browsehelper::RegisterProvideBrowseInfoProxy();
    try {
        return Connect(args);
    } catch (const HelperGone&) {
        return 1;
    }
}
