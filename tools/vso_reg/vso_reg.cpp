// vso_reg: reads and writes the registry store from the command line, through
// the store itself, so that an installer or a person never writes a hive's text.
//
//   vso_reg query KEY [NAME]
//   vso_reg set KEY NAME DATA|--stdin [--type TYPE]
//   vso_reg delete KEY [NAME]
//   vso_reg set-password KEY NAME      (the password from standard input)
//   vso_reg encode-password            (standard input to standard output)
//
// The store is the one the programs use: $VSO_REGISTRY_DIR for HKLM, the
// user's configuration folder for HKCU.
#include "agent/core/String.h"
#include "agent/text/Converter.h"
#include "platform/drivemap/NameText.h"
#include "platform/os/HexDigit.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/os/TextFile.h"
#include "platform/registry/RegistryStore.h"
#include "report/foundation/LogText.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// Every failure at run time ends with 1 and every refusal of the command line, bad DATA included,
// with 2, so a script can tell the two apart. Both numbers are promised in kUsage below.
constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;
// A password longer than this is no password typed or piped by a person.
constexpr size_t kMaxPasswordBytes = 4096;

// Printed to standard output for --help and to standard error after a refusal. The REG_ names
// offered for --type must agree with the list main accepts, which is shorter than kTypes.
const char kUsage[] =
    "usage: vso_reg query KEY [NAME]\n"
    "       vso_reg set KEY NAME DATA|--stdin [--type REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_QWORD|REG_MULTI_SZ|REG_BINARY]\n"
    "       vso_reg delete KEY [NAME]\n"
    "       vso_reg set-password KEY NAME   (reads the password from standard input)\n"
    "       vso_reg encode-password         (prints the stored form of the password read from standard input)\n"
    "KEY starts with HKLM\\, HKCU\\, HKEY_LOCAL_MACHINE\\ or HKEY_CURRENT_USER\\ ('/' also separates).\n"
    "NAME \"\" is the key's default value. REG_DWORD and REG_QWORD take a decimal or 0x number,\n"
    "REG_BINARY hex digits (\"01ab\"), REG_MULTI_SZ its texts separated by \\0. --stdin takes DATA\n"
    "from standard input, every byte of it as it comes (at most the store's 16 MiB).\n"
    "query prints a line per value: name, TAB, type, TAB, data, every byte of a text shown\n"
    "(\\\\ for a backslash, \\0 for a NUL, \\n, \\t, \\xHH for a control character or a byte that\n"
    "is not UTF-8; a text's closing NUL, and a REG_MULTI_SZ's closing empty text, not shown).\n"
    "Exit code: 0 done, 1 failed (a missing key or value too), 2 bad command line.\n";

// Returns the exit code, so that a caller can refuse and leave in one statement: return
// Usage("..."). Without a reason only the help text is printed.
int Usage(const char* why = nullptr)
{
    if (why)
        std::fprintf(stderr, "vso_reg: %s\n", why);
    std::fputs(kUsage, stderr);
    return kBadCommandLine;
}

// What the store told of a hive it could not use, for the one line of a failure.
std::string g_hiveFile;
// StoreFailure prefers this text to the system's message for the error code, and Set reads an
// empty one as "the store reported no trouble with the hive".
std::string g_hiveReason;

// Called back by the store, once main has registered it. It prints nothing itself; StoreFailure
// later makes the one line out of what is kept here.
void NoteHiveFailure(const char* hiveFile, uint32_t, const char* reason)
{
    // The first reason is kept: later reports, which may only follow from it, do not overwrite it.
    if (g_hiveReason.empty()) {
        g_hiveFile = hiveFile ? hiveFile : "";
        g_hiveReason = reason ? reason : "";
    }
}

struct Key {
    RegistryRoot root = RegistryRoot::LocalMachine;
    std::string path;  // below the root, components joined by '\'
    // Keeps the user's own slashes and spelling of the root, while path is rebuilt from its
    // components.
    std::string shown; // as the user gave it, for messages
};

// Only text is folded to upper case, so prefix must be given in upper case already. The folding
// covers a to z alone and does not depend on the locale.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (a != prefix[i])
            return false;
    }
    return true;
}

// Splits "hklm/Software/Acme" into the root LocalMachine and the path Software\Acme. A root alone,
// such as "HKCU", is accepted with an empty path, which Delete refuses later. After false the
// contents of key may be half filled and are not to be used.
bool ParseKey(std::string_view text, Key* key)
{
    std::string path(text);
    // Done first, so that the root's end and the components need to be looked for with one
    // separator only.
    for (char& c : path)
        if (c == '/')
            c = '\\';
    static const struct {
        const char* name;
        RegistryRoot root;
    } kRoots[] = {
        {"HKEY_LOCAL_MACHINE", RegistryRoot::LocalMachine},
        {"HKEY_CURRENT_USER", RegistryRoot::CurrentUser},
        {"HKLM", RegistryRoot::LocalMachine},
        {"HKCU", RegistryRoot::CurrentUser},
    };
    for (const auto& r : kRoots) {
        const size_t n = std::strlen(r.name);
        // The root's name must end where the text ends or a separator stands; otherwise
        // "HKLMX\Software" would pass as HKLM with a key X\Software.
        if (!StartsWithNoCase(path, r.name) || (path.size() > n && path[n] != '\\'))
            continue;
        key->root = r.root;
        key->path = path.substr(n);
        key->shown = std::string(text);
        std::vector<std::string> components;
        // A path the splitter refuses gives false as well, so main reports it with the same
        // message as an unknown root.
        if (!SplitRegistryPath(key->path, &components))
            return false;
        // Rebuilt from the components, so the store is given one form of the path: no separator in
        // front, a single one between two components.
        key->path.clear();
        for (const std::string& c : components)
            key->path += (key->path.empty() ? "" : "\\") + c;
        return true;
    }
    return false;
}

// For messages on standard error. Names, keys and data come from outside, and unescaped control
// characters in them could break the single line or act on the terminal.
std::string Escaped(std::string_view text) { return EscapeLogText(text); }

// Data and names as query prints them: the log's escaping, and a backslash and a
// NUL escaped too, so that the printed text reads back to the very bytes (the
// log's escaping alone prints a TAB and a backslash followed by t alike).
std::string Exact(std::string_view bytes)
{
    std::string out;
    while (!bytes.empty()) {
        // The length 2 is given because a string_view made from the literal alone would stop at
        // the NUL and search for the backslash only. Both bytes are ASCII and so never lie inside
        // a UTF-8 sequence: cutting the text at them splits no character.
        const size_t special = bytes.find_first_of(std::string_view("\\\0", 2));
        // The part before the special byte goes through the log's escaping. With npos, substr
        // takes all that is left, and the loop ends below.
        out += EscapeLogText(bytes.substr(0, special));
        if (special == std::string_view::npos)
            break;
        // A backslash is doubled, so a text holding backslash and t prints as \\t, while a real
        // TAB prints as \t.
        out += bytes[special] == '\\' ? "\\\\" : "\\0";
        bytes.remove_prefix(special + 1);
    }
    return out;
}

// The one line of a store failure: the hive and the reason.
int StoreFailure(const RegistryStore& store, const Key& key, bool writing, uint32_t rc)
{
    // The observer's file comes first, as it names the hive that really failed; the store's path
    // for the root is used when nothing was reported.
    std::string file = g_hiveFile.empty() ? store.HivePath(key.root) : g_hiveFile;
    std::string reason = g_hiveReason;
    // The reason is looked for in three places in turn: the store's report, the system's text for
    // rc, and last the bare number.
    if (reason.empty() && !SystemMessageText(rc, &reason))
        reason = "the store answered error " + std::to_string(rc);
    // Neither source knows a path, so the message speaks of the missing configuration folder and
    // not of a file.
    if (file.empty()) {
        std::fprintf(stderr, "vso_reg: %s has no registry hive: the user's configuration folder is unknown (error %" PRIu32 ")\n",
                     Escaped(key.shown).c_str(), rc);
        return kFailed;
    }
    // The verb is the command's: a write the store refuses for the hive, its folder
    // or its lock was not made, whichever step met the refusal.
    std::fprintf(stderr, "vso_reg: the registry hive %s cannot be %s: %s (error %" PRIu32 ")\n", Escaped(file).c_str(),
                 writing ? "written" : "read", Escaped(reason).c_str(), rc);
    return kFailed;
}

int MissingKey(const Key& key)
{
    std::fprintf(stderr, "vso_reg: the key %s does not exist\n", Escaped(key.shown).c_str());
    return kFailed;
}

int MissingValue(const Key& key, std::string_view name)
{
    std::fprintf(stderr, "vso_reg: the key %s has no value \"%s\"\n", Escaped(key.shown).c_str(),
                 Escaped(name).c_str());
    return kFailed;
}

// Used to print types and to match --type. It also holds types that set does not take, as a hive
// may contain them and query must name them.
const struct {
    const char* name;
    uint32_t type;
} kTypes[] = {
    {"REG_NONE", REG_NONE},
    {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},
    {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},
    {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

std::string TypeName(uint32_t type)
{
    for (const auto& t : kTypes)
        if (t.type == type)
            return t.name;
    // A type without a name is still printed with its number, for instance REG_99, so that query
    // leaves no value out.
    return "REG_" + std::to_string(type);
}

// Two lower case digits a byte, the high half first: the bytes 01 AB give "01ab", which ParseHex
// reads back.
std::string Hex(const std::vector<uint8_t>& data)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// Walks from the last byte, the most significant, to the first: 10 27 00 00 gives 0x2710, which is
// 10000. The caller checks the size; more than 8 bytes would shift the upper ones out.
uint64_t LittleEndian(const std::vector<uint8_t>& data)
{
    uint64_t v = 0;
    for (size_t i = data.size(); i > 0; --i)
        v = v << 8 | data[i - 1];
    return v;
}

// A text value without its closing NULs: one for a text, two (the empty text
// that ends the list) for a REG_MULTI_SZ. What lies before them is all shown.
std::string_view Unterminated(const std::vector<uint8_t>& data, size_t terminators)
{
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Takes away at most the given number of NULs, and only those present, since a value may be
    // stored without a terminator, as SetPassword does. Of "ab" with three NULs and terminators 2,
    // one NUL stays and is shown.
    for (size_t i = 0; i < terminators && !text.empty() && text.back() == '\0'; ++i)
        text.remove_suffix(1);
    return text;
}

// Chooses the form by the type, but only where the data fit it. A REG_DWORD of 3 bytes leaves the
// switch and is shown as hex digits, as are REG_BINARY and every type not listed.
std::string DataText(const RegistryValue& v)
{
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
        return Exact(Unterminated(v.data, 1));
    case REG_DWORD:
        if (v.data.size() == 4)
            return std::to_string(LittleEndian(v.data));
        break;
    case REG_QWORD:
        if (v.data.size() == 8)
            return std::to_string(LittleEndian(v.data));
        break;
    case REG_MULTI_SZ:
        // Its texts separated by \0, as set takes them; an empty text inside shows as \0\0.
        return Exact(Unterminated(v.data, 2));
    default:
        break;
    }
    return Hex(v.data);
}

// One line a value with TAB between the three fields. Name and data pass through Exact or are
// digits, so a TAB or line feed inside them cannot be taken for a separator.
void PrintValue(const RegistryValue& v)
{
    std::printf("%s\t%s\t%s\n", Exact(v.name).c_str(), TypeName(v.type).c_str(), DataText(v).c_str());
}

// 0 when the key exists; otherwise the exit code, its line written (for a
// command that `writing`).
int KeyMustExist(const RegistryStore& store, const Key& key, bool writing)
{
    uint32_t rc = store.KeyExists(key.root, key.path);
    // Not found is an ordinary answer about the key, not trouble with the hive, and so has a
    // message of its own.
    if (rc == ERROR_FILE_NOT_FOUND)
        return MissingKey(key);
    return rc == ERROR_SUCCESS ? 0 : StoreFailure(store, key, writing, rc);
}

// With a name it prints that value alone, without one each value of the key. A key that exists but
// has no values prints nothing and still gives 0.
int Query(const RegistryStore& store, const Key& key, const std::string* name)
{
    // Asked first so that a later "not found" for a named value can be blamed on the value;
    // otherwise a missing key would be reported as a missing value.
    if (int failed = KeyMustExist(store, key, false))
        return failed;
    uint32_t rc = ERROR_SUCCESS;
    if (name) {
        RegistryValue v;
        rc = store.QueryValue(key.root, key.path, *name, &v);
        if (rc == ERROR_FILE_NOT_FOUND)
            return MissingValue(key, *name);
        if (rc != ERROR_SUCCESS)
            return StoreFailure(store, key, false, rc);
        PrintValue(v);
        return 0;
    }
    std::vector<RegistryValue> values;
    rc = store.EnumValues(key.root, key.path, &values);
    // The key was there a moment ago, but this is a second call to the store, so the answer is
    // handled again.
    if (rc == ERROR_FILE_NOT_FOUND)
        return MissingKey(key);
    if (rc != ERROR_SUCCESS)
        return StoreFailure(store, key, false, rc);
    for (const RegistryValue& v : values)
        PrintValue(v);
    return 0;
}

// Digits only: strtoull alone would take white space, a sign (and wrap "-1"
// round to the largest number) before the digits.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* out)
{
    // More than two characters are needed: a bare "0x" counts as decimal and then fails at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = std::string_view(text).substr(hex ? 2 : 0);
    if (digits.empty())
        return false;
    // Every character is checked before the conversion, so strtoull cannot stop halfway: "12ab" is
    // refused and not read as 12. A second prefix, as in "0x0x1", fails here too.
    for (char c : digits)
        if (hex ? platform::HexDigit(c) < 0 : (c < '0' || c > '9'))
            return false;
    // strtoull reports overflow through errno and returns the largest number, which is itself
    // valid for a REG_QWORD. For 18446744073709551616 only errno shows the error, as the
    // comparison with a limit of UINT64_MAX cannot.
    errno = 0;
    // digits is the tail of a std::string, so the NUL that strtoull needs follows it. The base is
    // given explicitly: "010" is ten, not octal eight.
    const unsigned long long v = std::strtoull(digits.data(), nullptr, hex ? 16 : 10);
    if (errno != 0 || v > limit)
        return false;
    *out = v;
    return true;
}

// Takes digits in pairs without spaces or a prefix. An empty text is valid and gives no bytes. On
// a bad digit, out keeps the bytes read so far, which the caller drops.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    // An odd count would leave half a byte, and the loop below reads text[i + 1] without a check
    // of its own.
    if (text.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = platform::HexDigit(text[i]), lo = platform::HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// The key is made when missing; its parents too.
int Set(RegistryStore& store, const Key& key, const std::string& name, const std::string& data, uint32_t type)
{
    uint32_t rc = ERROR_SUCCESS;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        // This can only come from --stdin, as an argument of the command line ends at its first
        // NUL.
        if (data.find('\0') != std::string::npos)
            return Usage(("a " + TypeName(type) + " text holds no NUL byte (the programs read a text up to its first NUL)").c_str());
        rc = store.SetString(key.root, key.path, name, data, type);
        break;
    case REG_DWORD:
    case REG_QWORD: {
        uint64_t v = 0;
        // The limit depends on the type: 4294967296 is refused for REG_DWORD, which makes the cast
        // below lossless, and accepted for REG_QWORD. With --stdin a line feed at the end counts
        // as part of DATA, so "5" followed by one is refused.
        if (!ParseNumber(data, type == REG_DWORD ? UINT32_MAX : UINT64_MAX, &v))
            return Usage(("DATA is not a " + TypeName(type) + " number (decimal or 0x hex): " + Escaped(data)).c_str());
        rc = type == REG_DWORD ? store.SetDword(key.root, key.path, name, static_cast<uint32_t>(v))
                               : store.SetQword(key.root, key.path, name, v);
        break;
    }
    case REG_MULTI_SZ: {
        std::vector<std::string> texts;
        size_t start = 0;
        while (true) {
            // Looks for the two characters backslash and 0 as typed, not for a NUL byte. DATA a\0b
            // gives the texts "a" and "b"; a\0 gives "a" and an empty text, refused below.
            const size_t sep = data.find("\\0", start);
            texts.push_back(data.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
            if (sep == std::string::npos)
                break;
            start = sep + 2;
        }
        // Empty DATA leaves the loop above with one empty text. It means a list without texts, so
        // it is cleared before the check for empty ones.
        if (data.empty())
            texts.clear();
        // In the stored form an empty text marks the end of the list, so one in the middle would
        // hide the texts after it from a reader.
        for (const std::string& t : texts)
            if (t.empty())
                return Usage("REG_MULTI_SZ holds no empty text (\\0 at the start, at the end or twice)");
        rc = store.SetMultiString(key.root, key.path, name, texts);
        break;
    }
    case REG_BINARY: {
        std::vector<uint8_t> bytes;
        if (!ParseHex(data, &bytes))
            return Usage(("DATA is not REG_BINARY hex digits (two a byte): " + Escaped(data)).c_str());
        rc = store.SetBinary(key.root, key.path, name, bytes);
        break;
    }
    default:
        return Usage();
    }
    // These two codes get a clearer message only when the observer noted nothing. With a reason
    // noted, the trouble lies with the hive and StoreFailure tells it.
    if (rc == ERROR_NOT_ENOUGH_QUOTA && g_hiveReason.empty()) {
        std::fprintf(stderr,
                     "vso_reg: the registry hive %s cannot be written: with \"%s\" it would be larger than the %zu bytes "
                     "(16 MiB) the store reads (error %" PRIu32 ")\n",
                     Escaped(store.HivePath(key.root)).c_str(), Escaped(name).c_str(), kMaxSettingsFileSize, rc);
        return kFailed;
    }
    if (rc == ERROR_INVALID_PARAMETER && g_hiveReason.empty()) {
        std::fprintf(stderr, "vso_reg: the store refuses %s \"%s\": a name or key past its limits (error %" PRIu32 ")\n",
                     Escaped(key.shown).c_str(), Escaped(name).c_str(), rc);
        return kFailed;
    }
    return rc == ERROR_SUCCESS ? 0 : StoreFailure(store, key, true, rc);
}

// With a name it removes that value alone; without one, the key and the whole tree below it.
int Delete(RegistryStore& store, const Key& key, const std::string* name)
{
    // The key is asked for with writing set, so a hive that cannot be used is reported as "cannot
    // be written", which is what the command was about to do.
    if (int failed = KeyMustExist(store, key, true))
        return failed;
    uint32_t rc = ERROR_SUCCESS;
    if (name) {
        rc = store.DeleteValue(key.root, key.path, *name);
        if (rc == ERROR_FILE_NOT_FOUND)
            return MissingValue(key, *name);
    } else {
        // An empty path stands for the root itself, and DeleteTree on it would mean the whole
        // hive. The check is in this branch only: a value directly under the root may be deleted.
        if (key.path.empty())
            return Usage("a hive's root cannot be deleted: name a key below it");
        rc = store.DeleteTree(key.root, key.path);
        if (rc == ERROR_FILE_NOT_FOUND)
            return MissingKey(key);
    }
    return rc == ERROR_SUCCESS ? 0 : StoreFailure(store, key, true, rc);
}

// The terminal as it was before the prompt, for a signal that ends the program there.
termios g_savedTerminal {};
// The constructor, the destructor and the size of previous_ all follow this list, so a signal is
// added here alone.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the echo back, then ends as the signal would have ended the program.
extern "C" void RestoreTerminalAndDie(int sig)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    // write and not stdio: a signal handler may call only async-signal-safe functions, and the
    // signal may have arrived inside a stdio call.
    const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Echo off while a person types; restored whatever happens next, a signal too.
class HiddenInput {
public:
    HiddenInput()
    {
        // With piped input nothing is changed and no prompt appears. The terminal's state is saved
        // before a handler is installed, since the handler writes it back.
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0)
            return;
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&restore.sa_mask);
        // The signals of the list block one another while the handler runs, so a second one cannot
        // interrupt the restoring.
        for (int sig : kPromptSignals)
            sigaddset(&restore.sa_mask, sig);
        // The handlers go in before the echo goes off. The other way round, a signal between the
        // two steps would leave the user's terminal without echo.
        for (size_t i = 0; i < std::size(kPromptSignals); ++i)
            ::sigaction(kPromptSignals[i], &restore, &previous_[i]);
        handlers_ = true;
        termios quiet = g_savedTerminal;
        // Only the echo is cleared. The terminal still delivers whole lines, so erasing a mistyped
        // character keeps working.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops what was typed before the prompt, which would otherwise become the
        // start of the password.
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (active_)
            std::fputs("Password: ", stderr);
    }
    ~HiddenInput()
    {
        // The echo returns before the old handlers do, the reverse of the constructor's order, so
        // a signal in between still finds a handler that restores the terminal.
        if (active_) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
            // The user's own Enter was not echoed, so the cursor still stands on the prompt's
            // line.
            std::fputs("\n", stderr);
        }
        if (handlers_)
            for (size_t i = 0; i < std::size(kPromptSignals); ++i)
                ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
    }
    // A copy would restore the terminal and the handlers a second time, perhaps while the original
    // still needs them.
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    struct sigaction previous_[std::size(kPromptSignals)] {};
    // Kept apart from active_, since the handlers may be installed and switching the echo off may
    // still fail; then only the handlers are put back.
    bool handlers_ = false;
    bool active_ = false;
};

void Wipe(std::string& secret)
{
    // Through a volatile pointer the zeros must really be written; plain writes to a string
    // cleared right after could be left out as having no effect.
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

// The password: the first line of standard input, without its line end.
bool ReadPassword(std::string* password)
{
    // Lives until the function returns, so every return below, the failures too, restores the
    // echo.
    HiddenInput hidden;
    password->clear();
    int c;
    // c is an int so that EOF differs from the byte 0xFF. The end of input closes the line like a
    // line feed, so a password piped without one is accepted.
    while ((c = std::getchar()) != EOF && c != '\n') {
        // Checked before the byte is added: 4096 bytes pass and the next one ends the reading. A
        // password that is too long is refused, not cut, since a cut one would be stored as if it
        // were right.
        if (password->size() >= kMaxPasswordBytes) {
            Wipe(*password);
            std::fprintf(stderr, "vso_reg: the password is longer than %zu bytes\n", kMaxPasswordBytes);
            return false;
        }
        password->push_back(static_cast<char>(c));
    }
    // A line from a file with CR LF ends would otherwise carry the CR into the check below and be
    // refused as a control character.
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    // getchar returns EOF for an error as well as for the end. Without this test the part read
    // before an error would be stored as the password.
    if (std::ferror(stdin)) {
        Wipe(*password);
        std::fprintf(stderr, "vso_reg: standard input cannot be read: %s\n", std::strerror(errno));
        return false;
    }
    if (password->empty()) {
        std::fprintf(stderr, "vso_reg: no password on standard input (the settings take no empty password)\n");
        return false;
    }
    // Steps from one UTF-8 sequence to the next, n bytes at a time. A length of 0 marks a byte
    // that starts no valid sequence and must end the loop, as i would not move on.
    for (size_t i = 0; i < password->size();) {
        uint32_t cp = 0;
        const size_t n = Utf8SequenceAt(*password, i, &cp);
        if (n == 0 || cp < 0x20 || cp == 0x7F) {
            Wipe(*password);
            std::fprintf(stderr, "vso_reg: the password holds a control character or a byte that is not UTF-8\n");
            return false;
        }
        i += n;
    }
    return true;
}

// The stored form the agent reads back (its converter of stored settings).
bool StoredForm(const std::string& password, std::string* stored)
{
    std::unique_ptr<Processor::Converter> encoder(Processor::createConverter(4, false));
    if (!encoder) {
        std::fprintf(stderr, "vso_reg: the converter of stored settings cannot be made\n");
        return false;
    }
    Processor::String text = Processor::String::fromUtf8(password);
    // Room for the longest possible result is made first, then the string is cut to the number of
    // bytes the converter wrote.
    stored->assign(static_cast<size_t>(encoder->maxBytes(text.length())), '\0');
    stored->resize(static_cast<size_t>(
        encoder->fromUnicode(stored->data(), static_cast<int32_t>(stored->size()), text.getBuffer(), text.length())));
    return true;
}

// DATA of set --stdin: every byte of standard input, at most what a hive holds.
bool ReadData(std::string* data)
{
    data->clear();
    char buffer[65536];
    size_t n;
    // fread may return less than a full buffer; only 0 ends the loop, for the end of input and for
    // an error alike, which ferror then tells apart.
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        // Tested before appending, so data never grows past the limit, however long the input is.
        if (data->size() + n > kMaxSettingsFileSize) {
            std::fprintf(stderr, "vso_reg: the data on standard input is larger than the %zu bytes (16 MiB) a registry hive holds\n",
                         kMaxSettingsFileSize);
            return false;
        }
        data->append(buffer, n);
    }
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "vso_reg: standard input cannot be read: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// Serves two commands. A null key means encode-password, which prints the stored form and leaves
// the store alone; otherwise both key and name must be given.
int SetPassword(RegistryStore& store, const Key* key, const std::string* name)
{
    std::string password;
    if (!ReadPassword(&password))
        return kFailed;
    std::string stored;
    const bool made = StoredForm(password, &stored);
    // Before the test of made, so the plain text is wiped whether or not the conversion worked.
    Wipe(password);
    if (!made)
        return kFailed;
    if (!key) {
        std::printf("%s\n", stored.c_str());
        // Output to a file or pipe is buffered, so a full disk may show only at the flush. Without
        // it a script could take a lost password for exit code 0.
        return std::fflush(stdout) == 0 ? 0 : kFailed;
    }
    // Stored as the agent itself stores it (its saveSettings): the text without a
    // terminator, which its reading of the value would keep.
    const uint32_t rc = store.SetValue(key->root, key->path, *name, REG_SZ, stored.data(), stored.size());
    return rc == ERROR_SUCCESS ? 0 : StoreFailure(store, *key, true, rc);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    uint32_t type = REG_SZ;
    bool typeGiven = false, fromStdin = false;
    std::vector<std::string> words;
    // Options may stand anywhere among the words. Only the exact texts --stdin and --type are
    // options, so DATA such as -5 reaches the command as a word.
    for (size_t i = 0; i < args.size(); ++i) {
        // Only the first --stdin is an option; a second one becomes a word and then counts as an
        // argument.
        if (args[i] == "--stdin" && !fromStdin) {
            fromStdin = true;
            continue;
        }
        if (args[i] != "--type") {
            words.push_back(args[i]);
            continue;
        }
        if (typeGiven || i + 1 >= args.size())
            return Usage(typeGiven ? "--type is given twice" : "--type needs a type");
        typeGiven = true;
        // Moves i past the type, so it is not also taken for a word. Whatever follows --type is
        // read as its type, even another option.
        const std::string& t = args[++i];
        bool known = false;
        for (uint32_t allowed : {REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_MULTI_SZ, REG_BINARY})
            if (t == TypeName(allowed)) {
                type = allowed;
                known = true;
            }
        if (!known)
            return Usage(("unknown type: " + Escaped(t)).c_str());
    }
    if (words.empty())
        return Usage();
    const std::string command = words[0];
    const size_t n = words.size() - 1;
    // Fixes the number of words for each command before one is read, which the uses of words[1] to
    // words[3] below rely on. With --stdin, set has one word fewer, as DATA comes from standard
    // input.
    const bool fits = (command == "query" && (n == 1 || n == 2)) || (command == "set" && n == (fromStdin ? 2u : 3u))
                      || (command == "delete" && (n == 1 || n == 2)) || (command == "set-password" && n == 2)
                      || (command == "encode-password" && n == 0);
    if (!fits)
        return Usage(command == "query" || command == "set" || command == "delete" || command == "set-password"
                             || command == "encode-password"
                         ? "wrong number of arguments"
                         : ("unknown command: " + Escaped(command)).c_str());
    if ((typeGiven || fromStdin) && command != "set")
        return Usage(typeGiven ? "--type goes with set only" : "--stdin goes with set only");

    // Registered before the store exists, so that its first trouble with a hive is noted too.
    SetHiveFailureObserver(NoteHiveFailure);
    RegistryStore store;
    if (command == "encode-password")
        return SetPassword(store, nullptr, nullptr);
    Key key;
    if (!ParseKey(words[1], &key))
        return Usage(("KEY does not start with HKLM\\, HKCU\\, HKEY_LOCAL_MACHINE\\ or HKEY_CURRENT_USER\\: "
                      + Escaped(words[1]))
                         .c_str());
    // Null when no name was given, which Query and Delete take as "the whole key". An empty NAME
    // is not null: it means the key's default value. words must not change from here on, as the
    // pointer leads into it.
    const std::string* name = n >= 2 ? &words[2] : nullptr;
    if (name && name->find('\0') != std::string::npos)
        return Usage();
    if (command == "query")
        return Query(store, key, name);
    if (command == "set") {
        std::string data;
        // Read only after the key was accepted, so a wrong key is refused without waiting for
        // input.
        if (fromStdin && !ReadData(&data))
            return kFailed;
        return Set(store, key, *name, fromStdin ? data : words[3], type);
    }
    if (command == "delete")
        return Delete(store, key, name);
    return SetPassword(store, &key, name);
}
