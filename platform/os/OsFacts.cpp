/*
 * Collects facts about the kernel from uname and about the distribution from the os-release text.
 * GetKernelVersion copies the uname fields and has the release split into numbers, while
 * KernelBitness classifies the machine name. ReadOsRelease picks the file, then the parser cuts it
 * into lines and unquotes each value before storing the known keys. The calls share no state of
 * their own; failures are answered with false or 0 and the last error.
 */
#include "platform/os/OsFacts.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/os/TextFile.h"

#include <cerrno>
#include <charconv>
#include <string_view>
#include <sys/utsname.h>

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;

// The carriage return counts as a blank, so a file with CRLF line ends gives the same keys and
// values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value part of an os-release line, unquoted and unescaped the way the shell would.
std::string UnquotedValue(std::string_view raw)
{
    // Quotes switch the state and are not copied, so quoted and plain pieces join into one value:
    // "Foo "bar gives Foo bar. A quote left open simply runs to the end of the line.
    enum class State { Plain, Double, Single } state = State::Plain;
    std::string value;
    std::string pendingSpace;  // unquoted blanks count only when more follows
    size_t i = 0;
    while (i < raw.size() && IsSpace(raw[i]))
        ++i;
    for (; i < raw.size(); ++i) {
        char c = raw[i];
        switch (state) {
        case State::Plain:
            // Blanks are held back until another character follows, which keeps those between
            // words and drops those at the end of the line.
            if (IsSpace(c)) {
                pendingSpace += c;
                continue;
            }
            value += pendingSpace;
            pendingSpace.clear();
            if (c == '"') {
                state = State::Double;
            } else if (c == '\'') {
                state = State::Single;
            } else if (c == '\\') {
                // Outside quotes a backslash makes the next character literal, even a blank or a
                // quote. As the last character of the line it is dropped.
                if (i + 1 < raw.size())
                    value += raw[++i];
            } else {
                value += c;
            }
            break;
        case State::Double:
            if (c == '"') {
                state = State::Plain;
            } else if (c == '\\' && i + 1 < raw.size()) {
                // Inside double quotes only these four characters can be escaped: \$5 gives $5,
                // but \n stays a backslash and an n.
                char next = raw[i + 1];
                if (next == '"' || next == '\\' || next == '$' || next == '`') {
                    value += next;
                    ++i;
                } else {
                    value += c;  // other backslashes stay, as in the shell
                }
            } else {
                value += c;
            }
            break;
        case State::Single:
            if (c == '\'')
                state = State::Plain;
            else
                value += c;
            break;
        }
    }
    return value;
}

void ParseOsRelease(std::string_view text, OsRelease* out)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        // For a last line without a line end, eol is the text size, so pos moves past it and the
        // loop ends.
        pos = eol + 1;

        size_t b = 0;
        while (b < line.size() && IsSpace(line[b]))
            ++b;
        if (b == line.size() || line[b] == '#')
            continue;
        // Only the first equals sign splits the line; later ones belong to the value.
        size_t eq = line.find('=', b);
        if (eq == std::string_view::npos)
            continue;
        size_t e = eq;
        while (e > b && IsSpace(line[e - 1]))
            --e;
        std::string_view key = line.substr(b, e - b);
        std::string value = UnquotedValue(line.substr(eq + 1));
        // Keys match exactly and with case, unknown ones are ignored, and when a key is repeated
        // the last line wins.
        if (key == "ID")
            out->id = value;
        else if (key == "NAME")
            out->name = value;
        else if (key == "PRETTY_NAME")
            out->prettyName = value;
        else if (key == "VERSION")
            out->version = value;
        else if (key == "VERSION_ID")
            out->versionId = value;
    }
    // The test is for an empty value, so a key that is present with nothing after the equals sign
    // gets the default too.
    if (out->id.empty())
        out->id = "linux";
    if (out->name.empty())
        out->name = "Linux";
    if (out->prettyName.empty())
        out->prettyName = "Linux";
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

} // namespace

void ParseKernelRelease(const std::string& release, KernelVersion* out)
{
    uint32_t* parts[] = {&out->major, &out->minor, &out->patch};
    // All three are cleared first because the parse may stop after any part: "5.15-rc3" gives 5
    // and 15, and the patch stays 0.
    for (uint32_t* p : parts)
        *p = 0;
    const char* cur = release.data();
    const char* end = release.data() + release.size();
    for (size_t i = 0; i < 3; ++i) {
        // from_chars stops at the first character that is not a digit and accepts neither blanks
        // nor a plus sign. No digits, or a number beyond 32 bits, is an error that ends the parse
        // with the parts before it kept.
        auto [next, ec] = std::from_chars(cur, end, *parts[i]);
        if (ec != std::errc()) {
            *parts[i] = 0;
            return;
        }
        // The end is tested before the character is read, since next may point one past the text.
        if (next == end || *next != '.')
            return;
        cur = next + 1;
    }
}

bool GetKernelVersion(KernelVersion* out)
{
    if (!out) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *out = KernelVersion();
    utsname u;
    if (uname(&u) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    out->sysname = u.sysname;
    out->release = u.release;
    out->version = u.version;
    out->machine = u.machine;
    // The release passed in is a member of the same object; that works because the parser writes
    // only the three numbers.
    ParseKernelRelease(out->release, out);
    return true;
}

bool ReadOsRelease(OsRelease* out)
{
    if (!out) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *out = OsRelease();
    std::string text;
    // The second file is the vendor's copy, read only when the first does not exist.
    if (!ReadTextFile(HostPath("/etc/os-release"), &text, kMaxAttributeFileSize)) {
        // errno still describes the first read here and must be tested before the second one. A
        // first file that exists but cannot be read is a failure, not a reason to use the vendor's
        // copy.
        if (errno != ENOENT || !ReadTextFile(HostPath("/usr/lib/os-release"), &text, kMaxAttributeFileSize))
            return false;
    }
    // Defaults are filled in only by this call, so after a failure the caller's fields stay empty.
    ParseOsRelease(text, out);
    return true;
}

int BitnessOfMachine(const std::string& machine)
{
    static const char* const k64[] = {"x86_64", "aarch64", "arm64", "ppc64", "ppc64le", "s390x",
                                      "riscv64", "mips64", "sparc64", "loongarch64", "alpha", "ia64"};
    static const char* const k32[] = {"arm", "ppc", "s390", "mips", "riscv32", "sparc", "m68k"};
    // Names are compared whole, so "mips64" is found here and "mips" only in the 32-bit list. A
    // new architecture has to be added to a list, or the answer is 0.
    for (const char* m : k64) {
        if (machine == m)
            return 64;
    }
    // Covers i386 to i686: for "i686" the second character is within '3' to '6' and the last two
    // are "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
        machine.compare(2, 2, "86") == 0)
        return 32;
    if (StartsWith(machine, "armv"))  // armv7l, armv6l, armv8l (32-bit mode)
        return 32;
    for (const char* m : k32) {
        if (machine == m)
            return 32;
    }
    return 0;
}

// An unknown machine name and a failed uname both give 0; only the failure sets the last error.
int KernelBitness()
{
    utsname u;
    if (uname(&u) != 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    return BitnessOfMachine(u.machine);
}

} // namespace platform
