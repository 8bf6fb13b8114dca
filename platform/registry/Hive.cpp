/*
 * Stores a registry hive as a text file and replaces that file as a whole when it changes.
 * LoadHive opens the folder, reads the file and parses it into a RegistryKey tree without taking a
 * lock, since a rename shows readers either the old hive or the new one. UpdateHive holds the lock
 * file from before its read until after the rename, so changes by several processes follow one
 * another. ReadAt, UpdateAt and DeleteKeyAt build on these two and find the key of a Location in
 * the tree. Reasons why a hive cannot be used go to one process-wide observer.
 */
#include "platform/registry/Hive.h"

#include "platform/lasterror/LastError.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/os/HexDigit.h"
#include "platform/os/TextFile.h"
#include "platform/process/UniqueFd.h"
#include "platform/random/Random.h"
#include "platform/registry/StoreFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unordered_set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {
// Atomic, so an observer can be set while other threads read hives; null means nobody is told.
std::atomic<HiveFailureObserver> g_hiveObserver{nullptr};
} // namespace

void SetHiveFailureObserver(HiveFailureObserver observer) { g_hiveObserver.store(observer); }

} // namespace platform

namespace platform::registry_detail {

namespace {

HiveFailureObserver LoadObserver() { return g_hiveObserver.load(); }

constexpr std::string_view kHeader = "VESSORA-REGISTRY 1";
// Comes last in a whole hive. Without it ParseHive takes the file for cut off.
constexpr std::string_view kTrailer = "END";

// ---- text form ----

struct TypeWord {
    uint32_t type;
    std::string_view word;
};
// Read in both directions. A type without a word is written as its decimal number, so type 100
// becomes "100" and ParseType takes it back.
constexpr TypeWord kTypeWords[] = {
    {REG_NONE, "none"},         {REG_SZ, "sz"},     {REG_EXPAND_SZ, "expand_sz"}, {REG_BINARY, "binary"},
    {REG_DWORD, "dword"},       {REG_DWORD_BIG_ENDIAN, "dword_be"}, {REG_LINK, "link"},
    {REG_MULTI_SZ, "multi_sz"}, {REG_QWORD, "qword"},
};

bool IsStringType(uint32_t type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK || type == REG_MULTI_SZ;
}

void AppendHexByte(std::string& out, uint8_t b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
}

// Everything that could end a line or a quoted text, and every byte outside
// well-formed UTF-8, becomes %HH; the rest stays readable.
void AppendEscaped(std::string& out, std::string_view bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            // The percent sign and the quote are escaped because they start an escape and end a
            // text: 50% is written 50%25, and the closing NUL of a REG_SZ as %00.
            if (c < 0x20 || c == 0x7F || c == '%' || c == '"') {
                out += '%';
                AppendHexByte(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed sequence is copied whole. Otherwise one byte is escaped and the next is
        // judged afresh: C3 28 gives %C3(.
        size_t len = Utf8SequenceLength(bytes, i);
        if (len == 0) {
            out += '%';
            AppendHexByte(out, c);
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
}

std::string_view AsChars(const std::vector<uint8_t>& data)
{
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A REG_DWORD of 80 named Port becomes "Port" = dword 0x00000050. A number of unusual size, such
// as a REG_DWORD of three bytes, is written as hex bytes, so it keeps its length.
void AppendValueLine(std::string& out, const RegistryValue& v)
{
    out += '"';
    AppendEscaped(out, v.name);
    out += "\" = ";
    std::string_view word;
    for (const TypeWord& t : kTypeWords) {
        if (t.type == v.type)
            word = t.word;
    }
    if (word.empty())
        out += std::to_string(v.type);
    else
        out += word;
    out += ' ';

    if (IsStringType(v.type)) {
        out += '"';
        AppendEscaped(out, AsChars(v.data));
        out += '"';
    } else if ((v.type == REG_DWORD && v.data.size() == 4) || (v.type == REG_QWORD && v.data.size() == 8)) {
        uint64_t n = 0;
        for (size_t i = v.data.size(); i-- > 0;)
            n = (n << 8) | v.data[i];
        char buf[24];
        if (v.data.size() == 4)
            std::snprintf(buf, sizeof buf, "0x%08" PRIx32, static_cast<uint32_t>(n));
        else
            std::snprintf(buf, sizeof buf, "0x%016" PRIx64, n);
        out += buf;
    } else {
        out += "hex:";
        for (size_t i = 0; i < v.data.size(); ++i) {
            if (i)
                out += ' ';
            AppendHexByte(out, v.data[i]);
        }
    }
    out += '\n';
}

// A key's line and values come before its subkeys. `path` is already escaped, so just the name
// added to it is escaped here.
void AppendKey(std::string& out, const RegistryKey& key, const std::string& path, bool isRoot)
{
    // The root's line "[]" appears only when the root has values of its own, since ParseHive
    // refuses a value before a key line.
    if (!isRoot || !key.values.empty()) {
        out += '[';
        out += path;
        out += "]\n";
    }
    for (const RegistryValue& v : key.values)
        AppendValueLine(out, v);
    for (const RegistryKey& sub : key.subkeys) {
        std::string subPath = path;
        if (!isRoot)
            subPath += '\\';
        AppendEscaped(subPath, sub.name);
        AppendKey(out, sub, subPath, false);
    }
}

using platform::HexDigit;

// The reverse of AppendEscaped. A raw byte that the writer always escapes (a
// control byte, DEL, a quote, a byte outside well-formed UTF-8) is damage.
bool Unescape(std::string_view text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t len = Utf8SequenceLength(text, i);
            if (len == 0)
                return false;
            out->append(text.substr(i, len));
            i += len - 1;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '"')
            return false;
        if (c != '%') {
            *out += static_cast<char>(c);
            continue;
        }
        // Two characters must follow the percent sign; a text ending in %4 is refused.
        if (i + 2 >= text.size())
            return false;
        int hi = HexDigit(text[i + 1]);
        int lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The payload's form is told by its start, independent of the type word: a quoted text, 0x with
// digits, or hex: with bytes.
bool ParsePayload(std::string_view p, std::vector<uint8_t>* data)
{
    data->clear();
    if (!p.empty() && p.front() == '"') {
        if (p.size() < 2 || p.back() != '"')
            return false;
        std::string_view inner = p.substr(1, p.size() - 2);
        if (inner.find('"') != std::string_view::npos)
            return false;
        std::string bytes;
        if (!Unescape(inner, &bytes))
            return false;
        data->assign(bytes.begin(), bytes.end());
        return true;
    }
    if (p.substr(0, 2) == "0x") {
        std::string_view digits = p.substr(2);
        // The digit count fixes the data size, 8 digits for 4 bytes and 16 for 8. 0x00000050
        // becomes 50 00 00 00, lowest byte first.
        if (digits.size() != 8 && digits.size() != 16)
            return false;
        uint64_t n = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0)
                return false;
            n = (n << 4) | static_cast<uint64_t>(d);
        }
        for (size_t i = 0; i < digits.size() / 2; ++i)
            data->push_back(static_cast<uint8_t>(n >> (8 * i)));
        return true;
    }
    if (p.substr(0, 4) == "hex:") {
        std::string_view bytes = p.substr(4);
        // Two digits and a space per byte, the last without the space: in "01 FF" i is 0 and then
        // 3. Nothing after the colon means empty data.
        for (size_t i = 0; i < bytes.size(); i += 3) {
            if (i + 2 > bytes.size())
                return false;
            int hi = HexDigit(bytes[i]);
            int lo = HexDigit(bytes[i + 1]);
            if (hi < 0 || lo < 0 || (i + 2 < bytes.size() && bytes[i + 2] != ' '))
                return false;
            data->push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        // The loop accepts "01 " because the space at index 2 looks like a separator; the check
        // here refuses it.
        return bytes.empty() || bytes.back() != ' ';
    }
    return false;
}

bool ParseType(std::string_view word, uint32_t* type)
{
    for (const TypeWord& t : kTypeWords) {
        if (t.word == word) {
            *type = t.type;
            return true;
        }
    }
    // Ten digits are enough for 4294967295, the largest type, and keep n far from overflowing
    // before the comparison.
    if (word.empty() || word.size() > 10)
        return false;
    uint64_t n = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > UINT32_MAX)
        return false;
    *type = static_cast<uint32_t>(n);
    return true;
}

// `"name" = type payload`
bool ParseValueLine(std::string_view line, RegistryValue* v)
{
    // A quote inside the name is escaped as %22, so the next raw quote closes it.
    size_t close = line.find('"', 1);
    if (close == std::string_view::npos || !Unescape(line.substr(1, close - 1), &v->name))
        return false;
    if (v->name.find('\0') != std::string::npos)
        return false;
    std::string_view rest = line.substr(close + 1);
    if (rest.substr(0, 3) != " = ")
        return false;
    rest.remove_prefix(3);
    size_t space = rest.find(' ');
    if (space == std::string_view::npos || !ParseType(rest.substr(0, space), &v->type))
        return false;
    return ParsePayload(rest.substr(space + 1), &v->data);
}

// `[path]`; the components of the path, none empty ("[]" is the root). A path
// deeper or a name longer than Windows allows makes the hive damaged.
bool ParseKeyLine(std::string_view line, std::vector<std::string>* components)
{
    components->clear();
    if (line.size() < 2 || line.back() != ']')
        return false;
    std::string_view path = line.substr(1, line.size() - 2);
    if (path.empty())
        return true;
    size_t start = 0;
    for (;;) {
        if (components->size() >= kMaxRegistryKeyDepth)
            return false;
        // Split before unescaping. A %5C would decode to a separator inside a name, so it is
        // refused below, as is an empty name from a doubled or trailing separator.
        size_t sep = path.find('\\', start);
        std::string name;
        if (!Unescape(path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start),
                      &name))
            return false;
        if (name.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos
            || RegistryNameLength(name) > kMaxRegistryKeyNameLength)
            return false;
        components->push_back(std::move(name));
        if (sep == std::string_view::npos)
            return true;
        start = sep + 1;
    }
}

std::string FileName(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Tells the observer of a hive that is there but cannot be used.
uint32_t Unusable(const std::string& file, uint32_t error, const std::string& reason)
{
    LastErrorKeeper keep;
    // Loaded once, so an observer taken away by another thread in between cannot be called as
    // null.
    if (HiveFailureObserver observer = LoadObserver())
        observer(file.c_str(), error, reason.c_str());
    return error;
}

// The system's words for a failed open or read.
std::string SystemReason(uint32_t error)
{
    std::string text;
    return SystemMessageText(error, &text) ? text : "system error";
}

// A hive decides where reports go and which certificates are trusted, so it is
// used only when nobody but root or the running user can have written it; and it
// is read without blocking, only as a regular file of bounded size.
uint32_t ReadWholeFile(int folder, const std::string& file, std::string* text, bool* exists)
{
    *exists = false;
    text->clear();
    struct stat st {};
    // A link is refused, as for the lock file: a write would replace the link, not
    // update what it names.
    UniqueFd fd;
    std::string why;
    const uint32_t opened = OpenTrustedFile(folder, FileName(file), file, &fd, &st, &why);
    if (opened == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (opened == ERROR_PATH_NOT_FOUND && why.empty())
        return opened;  // a folder of its path is no folder: no hive there
    if (opened != ERROR_SUCCESS)
        return Unusable(file, opened, why);
    // One allocation for the text rather than a doubling string.
    text->reserve(std::min(static_cast<size_t>(st.st_size), kMaxSettingsFileSize) + 1);
    if (!ReadOpenFile(fd.Get(), file, kMaxSettingsFileSize, text)) {
        const uint32_t rc = GetLastError();
        text->clear();
        if (rc == ERROR_FILE_TOO_LARGE)
            return Unusable(file, rc, "it is larger than the store reads (" + std::to_string(kMaxSettingsFileSize)
                                          + " bytes)");
        return Unusable(file, rc, SystemReason(rc));
    }
    *exists = true;
    return ERROR_SUCCESS;
}

// The parsed hive, or ERROR_REGISTRY_CORRUPT told to the observer.
uint32_t ParseOrTell(const std::string& file, std::string_view text, RegistryKey* root)
{
    std::string why;
    if (ParseHive(text, root, &why))
        return ERROR_SUCCESS;
    return Unusable(file, ERROR_REGISTRY_CORRUPT, "it is damaged: " + why);
}

std::string ParentDir(const std::string& file)
{
    size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

// The hive's folder, walked to from "/" (see StoreFolder.h); a refusal is told.
// ERROR_FILE_NOT_FOUND when it is not there and not made.
uint32_t OpenHiveFolder(const std::string& file, bool create, UniqueFd* folder)
{
    std::string reason;
    const uint32_t rc = OpenTrustedFolder(ParentDir(file), create, folder, &reason);
    if (rc != ERROR_SUCCESS && !reason.empty())
        return Unusable(file, rc, reason);
    return rc;
}

// A name "<hive>.tmp.XXXXXX", six letters or digits, as mkstemp makes them.
bool TemporaryName(const std::string& hiveName, std::string* name)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (!RandomBytes(bytes, sizeof bytes))
        return false;
    *name = hiveName + ".tmp.";
    // There are 62 letters, so byte 62 wraps round to A. The names need not be evenly spread: the
    // exclusive open settles a clash.
    for (unsigned char b : bytes)
        *name += kLetters[b % (sizeof kLetters - 1)];
    return true;
}

// Temp file in the same folder, fsync, rename over the hive, fsync of the folder.
// The temporary is made exclusively with the hive's mode, never looser.
uint32_t ReplaceFile(int folder, const std::string& file, const std::string& text)
{
    const std::string name = FileName(file);
    std::string tmp;
    UniqueFd fd;
    // A name already taken gives EEXIST and another try with a new name, 100 at most; other errors
    // end at once.
    for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
        if (!TemporaryName(name, &tmp))
            return GetLastError();
        fd.Reset(::openat(folder, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid() && errno != EEXIST)
            return Win32ErrorFromErrno(errno);
    }
    if (!fd.Valid())
        return ERROR_FILE_EXISTS;

    // Takes errno by value, before the close and unlink here can change it.
    auto fail = [&](int err) {
        fd.Reset();
        ::unlinkat(folder, tmp.c_str(), 0);
        return Win32ErrorFromErrno(err);
    };
    // The umask may have taken bits from the mode given to openat; fchmod sets it exactly.
    if (::fchmod(fd.Get(), 0600) != 0)
        return fail(errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    // Before the rename, or a power loss could leave the hive's name on a file whose contents
    // never reached the disk.
    if (::fsync(fd.Get()) != 0)
        return fail(errno);
    if (::close(fd.Release()) != 0) {  // a delayed write error shows here
        int err = errno;
        ::unlinkat(folder, tmp.c_str(), 0);
        return Win32ErrorFromErrno(err);
    }
    if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(folder, tmp.c_str(), 0);
        return Win32ErrorFromErrno(err);
    }
    // The new file is in place; a folder that cannot be synced only weakens
    // durability after a power loss, so it does not turn the write into a failure.
    UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());
    return ERROR_SUCCESS;
}

// Temporaries are made only under the hive's lock, so one found by the lock's
// holder is the remains of a writer that died before its rename.
void RemoveDeadTemporaries(int folder, const std::string& file)
{
    const std::string prefix = FileName(file) + ".tmp.";
    // A descriptor of its own, because fdopendir takes it over and closedir closes it; `folder`
    // stays the caller's. When fdopendir fails, it is still ours to close.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return;
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // The length test keeps the match to names of TemporaryName's shape, prefix and six
        // characters; the lock file does not match.
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

std::string ModeText(const struct stat& st)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
}

uint32_t LockExclusive(int folder, const std::string& file, UniqueFd* lock)
{
    // A separate lock file, because the rename replaces the hive's inode. Whoever may
    // open it may hold it, so it is only the user's: a regular file of theirs that
    // nobody else may open; and nobody holds it back for longer than kRegistryLockWait.
    const std::string lockPath = file + ".lock";
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
    // on something that is no regular file.
    UniqueFd fd(::openat(folder, (FileName(file) + ".lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.Get() < 0) {
        const int err = errno;
        if (err == ELOOP)
            return Unusable(file, ERROR_CANT_RESOLVE_FILENAME, "its lock file " + lockPath + " is a symbolic link");
        return Win32ErrorFromErrno(err);
    }
    struct stat st {};
    // Checked on the open descriptor rather than by name, so what is checked is what gets locked.
    if (::fstat(fd.Get(), &st) != 0)
        return Win32ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode))
        return Unusable(file, ERROR_BAD_FILE_TYPE, "its lock file " + lockPath + " is not a regular file");
    if (st.st_uid != ::geteuid())
        return Unusable(file, ERROR_ACCESS_DENIED,
                        "its lock file " + lockPath + " is owned by user " + std::to_string(st.st_uid)
                            + ", not the running user");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return Unusable(file, ERROR_ACCESS_DENIED,
                        "others than its owner may open its lock file " + lockPath + " (mode " + ModeText(st) + ")");
    // Writers queued behind each other each replace the hive: the wait is bounded
    // from the last change seen, so that only a holder that changes nothing runs out.
    auto hiveNow = [&] {
        // Inode, modification time and size together tell one hive from the next. A missing hive
        // gives an empty text, so its creation by another writer counts as a change too.
        struct stat hive {};
        if (::fstatat(folder, FileName(file).c_str(), &hive, AT_SYMLINK_NOFOLLOW) != 0)
            return std::string();
        return std::to_string(hive.st_ino) + ":" + std::to_string(hive.st_mtim.tv_sec) + "."
               + std::to_string(hive.st_mtim.tv_nsec) + ":" + std::to_string(hive.st_size);
    };
    std::string seen = hiveNow();
    auto deadline = std::chrono::steady_clock::now() + kRegistryLockWait;
    auto pause = std::chrono::milliseconds(1);
    // Asked without blocking and in a loop, because a blocking flock has no time limit.
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Win32ErrorFromErrno(errno);
        const auto now = std::chrono::steady_clock::now();
        if (std::string state = hiveNow(); state != seen) {
            seen = std::move(state);
            deadline = now + kRegistryLockWait;
        }
        if (now >= deadline)
            return Unusable(file, ERROR_TIMEOUT,
                            "another process has held its lock file " + lockPath + " for "
                                + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRegistryLockWait).count())
                                + " s without changing the hive, the longest a change waits for it");
        // Sleeps 1, 2, 4, 8 and then 16 ms at a time, cut short at the deadline. The deadline was
        // still ahead at `now`, so the time is above zero.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    *lock = std::move(fd);
    return ERROR_SUCCESS;
}

} // namespace

uint32_t TellUnusable(const std::string& file, uint32_t error, const std::string& reason)
{
    return Unusable(file, error, reason);
}

// Length of the well-formed UTF-8 sequence that starts at `i`, or 0 when there is none or `i` is
// past the end. C3 A9 gives 2; C3 alone gives 0.
size_t Utf8SequenceLength(std::string_view s, size_t i)
{
    auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = at(i);
    if (c < 0x80)
        return i < s.size() ? 1 : 0;
    auto cont = [&](size_t k, unsigned lo, unsigned hi) {
        unsigned b = at(k);
        return k < s.size() && b >= lo && b <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte has a narrower range after some lead bytes: after E0 to refuse forms
        // longer than needed, after ED to refuse surrogates. ED A0 80, which would be U+D800,
        // gives 0.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 followed by less than 90 would be too long a form, F4 followed by more than 8F would
        // pass U+10FFFF.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The same tree gives the same text, which UpdateHive relies on to see whether a change altered
// something. An empty tree is the header and the END line.
std::string SerializeHive(const RegistryKey& root)
{
    std::string out(kHeader);
    out += '\n';
    AppendKey(out, root, std::string(), true);
    out += kTrailer;
    out += '\n';
    return out;
}

namespace {

// Values of one key by their place in it, hashed and compared as names are.
struct ValueByName {
    // A pointer to ParseHive's pointer, since the current key changes while the set lives on.
    // Places are stored rather than addresses, which would go stale as the vector grows.
    RegistryKey* const* key;
    size_t operator()(size_t i) const { return HashName((*key)->values[i].name); }
    bool operator()(size_t a, size_t b) const
    {
        return RegistryNamesEqual((*key)->values[a].name, (*key)->values[b].name);
    }
};

} // namespace

// Reads line by line and stops at the first damage, with its line number in `why`. After false,
// `root` may hold part of the tree and must not be used.
bool ParseHive(std::string_view text, RegistryKey* root, std::string* why)
{
    *root = RegistryKey();
    size_t lineNumber = 0;
    auto damaged = [&](const char* what) {
        if (why)
            *why = "line " + std::to_string(lineNumber) + " " + what;
        return false;
    };
    // Names as compared, hashed: the keys seen so far, and the values of the
    // current key (a key appears once, so its values come in one run).
    std::unordered_set<std::u32string> declared;
    std::vector<std::string> components;
    RegistryKey* current = nullptr;
    std::unordered_set<size_t, ValueByName, ValueByName> valueNames(0, ValueByName{&current}, ValueByName{&current});
    bool headerSeen = false;
    bool ended = false;

    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        ++lineNumber;
        // A carriage return at the end of a line is dropped, and the last line may lack its
        // newline.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (!headerSeen) {
            if (line != kHeader)
                return damaged("is not the header \"VESSORA-REGISTRY 1\"");
            headerSeen = true;
            continue;
        }
        // Blank lines and # lines are allowed even after END. They are not kept in the tree, so
        // the next rewrite loses them.
        if (line.empty() || line.front() == '#')
            continue;
        if (ended)
            return damaged("follows the END line");
        if (line == kTrailer) {
            ended = true;
            continue;
        }
        if (line.front() == '[') {
            if (!ParseKeyLine(line, &components))
                return damaged("is not a key line the store writes");
            // The folded names joined by a separator that no name can hold, so two spellings of
            // one path are caught as one key. The root gives the empty text.
            std::u32string folded;
            folded.reserve(line.size());
            for (const std::string& c : components) {
                AppendFoldedName(c, &folded);
                folded += U'\\';
            }
            if (!declared.insert(std::move(folded)).second)
                return damaged("names a key a second time");
            // The places in the set belong to the key before; they would mean other values once
            // `current` moves.
            valueNames.clear();
            current = root;
            // Walked from the root, so a parent without a line of its own comes into being on the
            // way.
            for (const std::string& c : components)
                current = &current->AddSubkey(c);
            continue;
        }
        if (line.front() == '"') {
            RegistryValue v;
            if (!current)
                return damaged("holds a value outside any key");
            if (!ParseValueLine(line, &v))
                return damaged("is not a value line the store writes");
            current->values.push_back(std::move(v));
            // The value goes into the vector first, because hashing its place reads its name from
            // there.
            if (!valueNames.insert(current->values.size() - 1).second)
                return damaged("names a value of its key a second time");
            continue;
        }
        return damaged("is not a line the store writes");
    }
    if (!headerSeen || !ended) {
        if (why)
            *why = headerSeen ? "it ends without its END line" : "it is empty";
        return false;
    }
    return true;
}

uint32_t LoadHive(const std::string& file, RegistryKey* root)
{
    std::string text;
    bool exists = false;
    UniqueFd folder;
    uint32_t rc = OpenHiveFolder(file, false, &folder);
    if (rc == ERROR_FILE_NOT_FOUND) {
        *root = RegistryKey();
        return ERROR_SUCCESS;  // no folder yet: an empty hive
    }
    if (rc == ERROR_SUCCESS)
        rc = ReadWholeFile(folder.Get(), file, &text, &exists);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!exists) {
        *root = RegistryKey();
        return ERROR_SUCCESS;
    }
    return ParseOrTell(file, text, root);
}

uint32_t UpdateHive(const std::string& file, const std::function<uint32_t(RegistryKey& root)>& change)
{
    if (file.empty())
        return ERROR_PATH_NOT_FOUND;
    UniqueFd folder;
    uint32_t rc = OpenHiveFolder(file, true, &folder);
    if (rc != ERROR_SUCCESS)
        return rc;

    // Held until this function returns, when closing the descriptor lets the lock go. It is taken
    // before the read, or a change made by another writer in between would be lost.
    UniqueFd lock;
    rc = LockExclusive(folder.Get(), file, &lock);
    if (rc != ERROR_SUCCESS)
        return rc;
    RemoveDeadTemporaries(folder.Get(), file);

    std::string oldText;
    bool exists = false;
    rc = ReadWholeFile(folder.Get(), file, &oldText, &exists);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Stays empty for a hive that does not exist. A damaged one ends the update here, so it is not
    // overwritten with a fresh tree.
    RegistryKey root;
    if (exists && (rc = ParseOrTell(file, oldText, &root)) != ERROR_SUCCESS)
        return rc;

    // An error from the caller's change drops the whole tree; the file keeps its old text.
    rc = change(root);
    if (rc != ERROR_SUCCESS)
        return rc;

    std::string newText = SerializeHive(root);
    // No difference, no write: the file keeps its inode and time. For a hive that does not exist,
    // an unchanged empty tree makes no file.
    if (exists ? newText == oldText : newText == SerializeHive(RegistryKey()))
        return ERROR_SUCCESS;
    // Nothing is written that the next read would refuse: a hive past the read
    // cap, as a registry over its quota answers; a tree that would not read back
    // as it is (a name a caller's change left empty, too long, with a NUL, twice).
    if (newText.size() > kMaxSettingsFileSize)
        return ERROR_NOT_ENOUGH_QUOTA;
    RegistryKey check;
    if (!ParseHive(newText, &check) || !(check == root))
        return ERROR_INVALID_PARAMETER;
    return ReplaceFile(folder.Get(), file, newText);
}

// The first `fixedDepth` parts of a path count as present even when the file lacks them. With a
// depth of 1, a missing A gives the empty key and a missing A\B gives null.
const RegistryKey* FindKey(const RegistryKey& root, const Location& loc)
{
    static const RegistryKey kEmpty;
    const RegistryKey* key = &root;
    for (size_t i = 0; i < loc.path.size(); ++i) {
        key = key->FindSubkey(loc.path[i]);
        if (!key)
            return i < loc.fixedDepth && loc.path.size() <= loc.fixedDepth ? &kEmpty : nullptr;
    }
    return key;
}

RegistryKey* FindOrCreateKey(RegistryKey& root, const Location& loc, bool create, bool* created)
{
    if (created)
        *created = false;
    RegistryKey* key = &root;
    for (size_t i = 0; i < loc.path.size(); ++i) {
        RegistryKey* next = key->FindSubkey(loc.path[i]);
        if (!next) {
            // The fixed parts are made even without `create`: with a depth of 1, A is made for A\B
            // and the missing B then gives null.
            if (!create && i >= loc.fixedDepth)
                return nullptr;
            next = &key->AddSubkey(loc.path[i]);
            // Set for the last part alone; parents made on the way do not count.
            if (created && i + 1 == loc.path.size())
                *created = true;
        }
        key = next;
    }
    return key;
}

uint32_t ReadAt(const Location& loc, const std::function<uint32_t(const RegistryKey& key)>& read,
                uint32_t missingKey)
{
    RegistryKey root;
    uint32_t rc = LoadHive(loc.hiveFile, &root);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The key lives in the local tree, so `read` must copy what it needs; the reference ends with
    // this call.
    const RegistryKey* key = FindKey(root, loc);
    return key ? read(*key) : missingKey;
}

uint32_t UpdateAt(const Location& loc, bool create, const std::function<uint32_t(RegistryKey& key)>& change,
                  uint32_t missingKey)
{
    // A `missingKey` other than ERROR_SUCCESS keeps UpdateHive from writing, even if fixed parts
    // were made on the way.
    return UpdateHive(loc.hiveFile, [&](RegistryKey& root) {
        RegistryKey* key = FindOrCreateKey(root, loc, create, nullptr);
        return key ? change(*key) : missingKey;
    });
}

uint32_t DeleteKeyAt(const Location& loc, bool withSubkeys)
{
    if (loc.path.size() <= loc.fixedDepth)
        return ERROR_ACCESS_DENIED;  // a root
    // The parent is what gets changed, and it is not created: without it there is nothing to
    // delete. `name` refers to `loc`, whose path keeps its last part.
    Location parent = loc;
    parent.path.pop_back();
    const std::string& name = loc.path.back();
    return UpdateAt(parent, false, [&](RegistryKey& key) {
        RegistryKey* victim = key.FindSubkey(name);
        if (!victim)
            return ERROR_FILE_NOT_FOUND;
        // Checked under the hive's lock together with the removal, so no subkey can appear in
        // between.
        if (!withSubkeys && !victim->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        key.RemoveSubkey(name);
        return ERROR_SUCCESS;
    });
}

bool Descend(const Location& base, std::string_view subPath, Location* out)
{
    std::vector<std::string> more;
    if (!SplitRegistryPath(subPath, &more))
        return false;
    *out = base;
    for (std::string& c : more)
        out->path.push_back(std::move(c));
    // Checked on the full path, base included. `out` is filled by then, so it is good only when
    // the result is true; a bad `subPath` leaves it alone.
    return WithinRegistryLimits(out->path);
}

} // namespace platform::registry_detail
