#include "Logging.h"

#include "LogText.h"

#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"
#include "platform/os/LineAppend.h"
#include "platform/os/TextFile.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/UniqueFd.h"
#include "platform/registry/StoreFolder.h"

#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kNoRuleThreshold = 1024;
constexpr size_t kLineBufferSize = 4096;
// Text before the line end; leaves room for "\n" and the terminator.
constexpr size_t kMaxLineText = kLineBufferSize - 2;

// The options file is a handful of rules.
constexpr size_t kMaxOptionsFileSize = 64 * 1024;

constexpr mode_t kSystemLogMode = 0644;
constexpr mode_t kUserLogMode = 0600;

Logger* g_pLogger = nullptr;
LogCallback g_pCallback = nullptr;

// What one call carries; the texts are the caller's and live until it returns.
struct LogEntry {
    const char* m_pszFile;
    int m_iLine;
    const char* m_pszFunction;
    int m_iThreshold;
    const char* m_pszPrefix;
    const char* m_pszCategory;
};

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

LocalTime GetLocalTime()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(ts.tv_nsec / 1000000)};
}

// Milliseconds since boot; 64 bits, so unlike the 32-bit Windows counter it never wraps.
uint64_t GetTickCount()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

// Linux has no debugger message channel that anyone listens to, so this sink drops the line.
void OutputDebugStringA(const char*) {}

const char* AfterLast(const char* text, const char* separators)
{
    const char* rest = text;
    for (const char* p = text; *p; ++p)
        if (std::strchr(separators, *p))
            rest = p + 1;
    return rest;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

// A bounded line: appends are cut at kMaxLineText, so the line end always fits.
class LineBuffer {
public:
    __attribute__((format(printf, 2, 3))) void Append(const char* format, ...)
    {
        va_list ap;
        va_start(ap, format);
        AppendV(format, ap);
        va_end(ap);
    }

    __attribute__((format(printf, 2, 0))) void AppendV(const char* format, va_list ap)
    {
        if (m_nLength >= kMaxLineText)
            return;
        const int n = std::vsnprintf(m_szText + m_nLength, kMaxLineText - m_nLength + 1, format, ap);
        if (n <= 0)
            return;
        if (m_nLength + static_cast<size_t>(n) <= kMaxLineText) {
            m_nLength += static_cast<size_t>(n);
            return;
        }
        // Cut: never inside a UTF-8 character, and marked, so that a reader knows text is missing.
        constexpr size_t kMark = sizeof platform::kCutLineMark - 1;
        m_nLength = Utf8CutPoint(m_szText, kMaxLineText - kMark);
        std::memcpy(m_szText + m_nLength, platform::kCutLineMark, kMark + 1);
        m_nLength += kMark;
    }

    const char* Finish()
    {
        m_szText[m_nLength] = '\n';
        m_szText[m_nLength + 1] = '\0';
        return m_szText;
    }

private:
    char m_szText[kLineBufferSize];
    size_t m_nLength = 0;
};

// Each log path that is there but no regular file (a FIFO, a device, a folder) is
// reported once, in the lines that go elsewhere.
bool g_bRefusedLogReported[2] = {false, false};

void ReportRefusedLog(int kind, const char* path)
{
    if (g_bRefusedLogReported[kind])
        return;
    g_bRefusedLogReported[kind] = true;
    WriteLogEntry(__FILE__, __LINE__, "Logger::OutputLogLine", "", "cmn_utils", DBG_FATAL,
                  "Log file '%s' is not a regular file; nothing is written to it.", EscapeLogText(std::string_view(path)).c_str());
}

// Each log that cannot be written (a full or read-only disk, a folder that cannot be
// made) is named once per run, in the outputs that still work and on standard error.
bool g_bUnwritableLogReported[2] = {false, false};

void ReportUnwritableLog(int kind, const char* path, const char* reason)
{
    if (g_bUnwritableLogReported[kind])
        return;
    g_bUnwritableLogReported[kind] = true;
    const std::string escaped = EscapeLogText(std::string_view(path));
    // Standard error first and whatever the logging rules say: it is the output that always works.
    std::fprintf(stderr, "Log file '%s' cannot be written: %s.\n", escaped.c_str(), reason);
    WriteLogEntry(__FILE__, __LINE__, "Logger::OutputLogLine", "", "cmn_utils", DBG_FATAL,
                  "Log file '%s' cannot be written: %s.", escaped.c_str(), reason);
}

// The per-user log folder that could not be made or is refused, and why; empty when it was.
std::string g_sUserLogDirFailure;
std::string g_sUserLogDirReason;

// One open, write and close per call. A symbolic link at the path is not followed:
// the log places may be shared with other users, and a planted link would redirect our writes.
// The folder is held to the registry store's rule, so that root's lines never go
// where another user chose (a folder of theirs, or one reached through their link).
// O_NONBLOCK and the type check: a FIFO or a device there must neither stall the
// program nor take its lines.
void AppendToFile(int kind, const char* path, const char* text, mode_t mode)
{
    if (!path || !*path)
        return;
    const std::string full = path;
    const size_t slash = full.rfind('/');
    const std::string dir = slash == 0 ? std::string("/") : full.substr(0, slash == std::string::npos ? 0 : slash);
    std::string refusal;
    // Read access too, to see whether the file ends in a part line; a file we may only write is appended to as it is.
    platform::UniqueFd fd;
    const uint32_t rc = platform::OpenTrustedAppend(dir, full.substr(slash + 1), false, mode, &fd, &refusal);
    if (!refusal.empty()) {
        ReportUnwritableLog(kind, path, refusal.c_str());
        return;
    }
    if (rc != platform::ERROR_SUCCESS) {
        const int error = errno;
        if (rc == platform::ERROR_FILE_NOT_FOUND || rc == platform::ERROR_PATH_NOT_FOUND || error == ENOENT
            || error == ENOTDIR)
            // A missing folder leaves that log out, and is said like any other reason.
            ReportUnwritableLog(kind, path, "its folder does not exist");
        else if (error == ENXIO || error == EISDIR)  // a FIFO without a reader, a device without its driver, a folder
            ReportRefusedLog(kind, path);
        else
            ReportUnwritableLog(kind, path, std::strerror(error));
        return;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        return;
    if (!S_ISREG(st.st_mode)) {
        fd.Reset();
        ReportRefusedLog(kind, path);
        return;
    }
    // A failed or short write leaves no part line for the next line to be glued to.
    const int error = platform::AppendWholeLines(fd.Get(), text, std::strlen(text));
    if (error != 0)
        ReportUnwritableLog(kind, path, std::strerror(error));
}

// The options file steers what gets logged, so it is read only when nobody but root
// or the running user can have put it there; without blocking, and only up to a cap.
// `why` says why a file that is there is not used; it stays empty for a missing one.
bool ReadTrustedFile(const std::string& path, std::string& text, std::string& why)
{
    text.clear();
    why.clear();
    // Its folder too: one another user may change lets them choose the file.
    const size_t slash = path.rfind('/');
    platform::UniqueFd folder;
    std::string refusal;
    if (slash == std::string::npos
        || platform::OpenTrustedFolder(slash == 0 ? "/" : path.substr(0, slash), false, &folder, &refusal)
               != platform::ERROR_SUCCESS) {
        // Named only when there is a file to pass over.
        struct stat there {};
        if (!refusal.empty() && ::lstat(path.c_str(), &there) == 0)
            why = "its folder is not trusted: " + refusal;
        return false;
    }
    struct stat st {};
    platform::UniqueFd fd = platform::OpenRegularFileAt(folder.Get(), path.c_str() + slash + 1, path, O_NOFOLLOW, &st);
    if (!fd.Valid()) {
        const int error = errno;
        const uint32_t code = platform::GetLastError();
        if (code == platform::ERROR_BAD_FILE_TYPE)
            why = "it is not a regular file";
        else if (code == platform::ERROR_CANT_RESOLVE_FILENAME)
            why = "it is a symbolic link";
        else if (error != ENOENT && error != ENOTDIR)
            why = std::string("it cannot be opened (") + std::strerror(error) + ")";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        why = "it is not trusted: it belongs to another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "it is not trusted: group or others may write it";
        return false;
    }
    if (!platform::ReadOpenFile(fd.Get(), path, kMaxOptionsFileSize, &text)) {
        const int error = errno;
        why = platform::GetLastError() == platform::ERROR_FILE_TOO_LARGE
                  ? "it is larger than " + std::to_string(kMaxOptionsFileSize) + " bytes"
                  : std::string("it cannot be read (") + std::strerror(error) + ")";
        return false;
    }
    return true;
}

// Files the platform layer refuses to read are named in the log.
void LogRefusedFile(const char* path, uint32_t error)
{
    const char* why = error == platform::ERROR_BAD_FILE_TYPE    ? "it is not a regular file"
                      : error == platform::ERROR_FILE_TOO_LARGE ? "it is larger than allowed for its kind"
                      : error == platform::ERROR_CANT_RESOLVE_FILENAME ? "it is a symbolic link"
                      : error == platform::ERROR_ACCESS_DENIED
                          ? "it is not trusted (owned by another user, or writable by group or others)"
                          : "it cannot be used";
    WriteLogEntry(__FILE__, __LINE__, "platform::OpenRegularFile", "", "cmn_utils", DBG_FATAL,
                  "File '%s' is skipped: %s.", EscapeLogText(std::string_view(OrEmpty(path))).c_str(), why);
}

int RuleKind(const std::string& word)
{
    if (word == "file" || word == "f")
        return 1;
    if (word == "target" || word == "t")
        return 2;
    if (word == "prefix" || word == "p")
        return 3;
    if (word == "function" || word == "func")
        return 4;
    return word.empty() ? 0 : -1;
}

// The message as one line of our own making, whoever made its text: its own final
// line ends go (the line gets ours), every other control character is escaped, so
// no text a caller passes on can split the line or reach the terminal raw. Escaping
// only lengthens a text, so what lies past a line's length of it is never shown.
__attribute__((format(printf, 1, 0))) std::string OneLine(const char* format, va_list ap)
{
    char text[kLineBufferSize];
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    if (n <= 0)
        return {};
    size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
    if (static_cast<size_t>(n) == length)
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
            --length;
    return EscapeLogText(std::string_view(text, length));
}

// `always`: the line is written whatever the threshold (the logger's notices about
// its own settings, which the rules must not hide).
__attribute__((format(printf, 7, 0))) void WriteLogEntryV(const char* file, int line, const char* function,
                                                          const char* prefix, const char* category, int level,
                                                          const char* format, va_list ap, bool always = false)
{
    LogEntry entry{file, line, function, kNoRuleThreshold, prefix, category};
    Logger* logger = Logger::Instance();
    const int qtMark = level / 10;
    const int levelProper = level % 10;

    const int threshold = always ? kNoRuleThreshold
                          : logger->m_iGlobalLevel != -1
                              ? logger->m_iGlobalLevel
                              : logger->FindThreshold(entry.m_pszFile, entry.m_pszCategory, entry.m_pszPrefix,
                                                      entry.m_pszFunction, entry.m_iThreshold);
    if (levelProper > threshold)
        return;

    LineBuffer buffer;
    const LocalTime now = GetLocalTime();
    buffer.Append("%02d:%02d:%02d.%03d ", now.hour, now.minute, now.second, now.millisecond);
    if (qtMark == 1)
        buffer.Append("QT: ");
    static const char* const kTags[] = {"F ", "W ", "I ", "D ", "T "};
    if (levelProper >= 0 && levelProper <= 4)
        buffer.Append("%s", kTags[levelProper]);
    else
        buffer.Append("O(%u) ", static_cast<unsigned>(levelProper));
    buffer.Append("%s /%s:%" PRIu32 ":%" PRIx32 "/ ", OrEmpty(entry.m_pszPrefix), OrEmpty(entry.m_pszCategory),
                  logger->m_dwProcessId, platform::GetCurrentThreadId());
    if (qtMark != 1 && entry.m_pszFile && entry.m_pszFunction)
        buffer.Append("{%s @ %s:%i} ", AfterLast(entry.m_pszFunction, ":"), AfterLast(entry.m_pszFile, "\\/"),
                      entry.m_iLine);
    buffer.Append("%s", OneLine(format, ap).c_str());
    OutputLogLine(buffer.Finish(), g_pCallback);
}

__attribute__((format(printf, 1, 2))) void WriteLogEntryAlways(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    WriteLogEntryV(__FILE__, __LINE__, "Logger::LoadOptions", "", "cmn_utils", DBG_FATAL, format, ap, true);
    va_end(ap);
}

// A setting of the logger's own that is not used as written: one line on standard
// error and in the log, whatever the rules say.
__attribute__((format(printf, 1, 2))) void SettingNotice(const char* format, ...)
{
    char text[kLineBufferSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", text);
    WriteLogEntryAlways("%s", text);
}

// Options are read at program start, before any thread exists.
[[maybe_unused]] Logger* const g_pLoggerAtStartup = Logger::Instance();

} // namespace

Logger* Logger::Instance()
{
    if (!g_pLogger) {
        g_pLogger = new Logger;
        g_pLogger->Init();
        platform::SetFileRefusalObserver(&LogRefusedFile);
    }
    return g_pLogger;
}

void Logger::Init()
{
    m_iGlobalLevel = -1;
    m_iConsoleOutput = 1;
    m_dwProcessId = platform::GetCurrentProcessId();
    m_szUserLogPath[0] = '\0';
    m_szSystemLogPath[0] = '\0';
    LoadOptions();
}

bool Logger::LoadOptions()
{
    std::string text;
    std::string source;
    std::string unused;  // the options file that is there and not used, and why
    const char* systemLog = GetLogFilePath(0);
    bool read = false;
    if (*systemLog) {
        const std::string path = std::string(systemLog) + ".opts";
        std::string why;
        read = ReadTrustedFile(path, text, why);
        source = "'" + EscapeLogText(std::string_view(path)) + "'";
        if (!why.empty())
            unused = "Log options file " + source + " is not used: " + why;
    }
    const char* env = read ? nullptr : std::getenv("VSO_LOGGING_OPTS");
    if (env) {
        text = env;
        source = "VSO_LOGGING_OPTS";
    }
    std::vector<std::string> problems;
    std::vector<LogRule> rules = ParseLogOptions(text, source, &problems);
    m_vecRules.insert(m_vecRules.end(), rules.begin(), rules.end());
    // Said once the rules stand, so that these lines find the logger whole.
    if (!unused.empty())
        SettingNotice("%s; %s.", unused.c_str(), env ? "the rules of VSO_LOGGING_OPTS apply" : "no rules apply");
    for (const std::string& problem : problems)
        SettingNotice("%s", problem.c_str());
    return !m_vecRules.empty();
}

void Logger::SetLogLevel(int level) { m_iGlobalLevel = level; }

void Logger::SetConsoleOutput(int flag) { m_iConsoleOutput = flag; }

const char* Logger::GetLogFilePath(int kind)
{
    if (kind == 1) {
        if (m_sUserLogDir.empty()) {
            // No usable folder means no per-user log for this line; the next line tries again.
            std::string dir = platform::UserAppDataDir();
            if (!dir.empty()) {
                dir += "/Vessora";
                // Made and checked by the same rule as the lines' writes.
                platform::UniqueFd folder;
                std::string refusal;
                errno = 0;
                if (platform::OpenTrustedFolder(dir, true, &folder, &refusal) != platform::ERROR_SUCCESS) {
                    const int error = errno;
                    g_sUserLogDirFailure = dir;
                    g_sUserLogDirReason = !refusal.empty() ? refusal
                                          : "its folder cannot be made ("
                                                + std::string(std::strerror(error != 0 ? error : ENOTDIR)) + ")";
                    dir.clear();
                }
            }
            SetLogDir(1, dir.c_str());
        }
        return m_szUserLogPath;
    }
    // The system log folder, not a temp folder: anyone could plant the log or its options file there.
    if (m_sSystemLogDir.empty())
        SetLogDir(0, platform::SystemLogDir().c_str());
    return m_szSystemLogPath;
}

void Logger::SetLogDir(int kind, const char* dir)
{
    std::string& storedDir = kind == 1 ? m_sUserLogDir : m_sSystemLogDir;
    char* path = kind == 1 ? m_szUserLogPath : m_szSystemLogPath;
    storedDir = OrEmpty(dir);
    path[0] = '\0';
    if (storedDir.empty())
        return;
    // A cut path would name some other file; better no log than a wrong one.
    const std::string full = storedDir + "/vessora.log";
    if (full.size() < sizeof m_szUserLogPath)
        std::memcpy(path, full.c_str(), full.size() + 1);
}

int Logger::FindThreshold(const char* file, const char* category, const char* prefix, const char* function,
                          int fallback) const
{
    for (const LogRule& rule : m_vecRules) {
        const char* subject = nullptr;
        switch (rule.m_iKind) {
        case 1: subject = file; break;
        case 2: subject = category; break;
        case 3: subject = prefix; break;
        case 4: subject = function; break;
        default: continue;
        }
        if (WildcardMatch(subject, rule.m_sPattern.c_str()))
            return ParseLogLevel(rule.m_sLevel, fallback);
    }
    return fallback;
}

std::vector<LogRule> ParseLogOptions(const std::string& text)
{
    return ParseLogOptions(text, std::string(), nullptr);
}

namespace {

bool IsBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// What makes a rule not work as written, as the matching then treats it; empty when it works.
std::string RuleProblems(const std::string& kind, const LogRule& rule)
{
    std::string problems;
    auto add = [&](const std::string& problem) { problems += (problems.empty() ? "" : "; ") + problem; };
    if (rule.m_iKind == 0)
        add("it has no kind, so it never matches");
    else if (rule.m_iKind < 0)
        add("its kind '" + EscapeLogText(std::string_view(kind)) +
            "' is none of file, f, target, t, prefix, p, function, func, so it never matches");
    const std::string& pattern = rule.m_sPattern;
    const std::string& level = rule.m_sLevel;
    const bool blanks = (!pattern.empty() && IsBlank(pattern.back())) || (!level.empty() && IsBlank(level.front())) ||
                        (!level.empty() && IsBlank(level.back()));
    if (blanks)
        add("blanks around '=' or before ';' belong to its pattern and level, so it does not match or set them as "
            "meant");
    size_t first = 0;
    size_t last = level.size();
    while (first < last && IsBlank(level[first]))
        ++first;
    while (last > first && IsBlank(level[last - 1]))
        --last;
    const std::string name = level.substr(first, last - first);
    if (ParseLogLevel(name, kNoRuleThreshold + 1) == kNoRuleThreshold + 1)
        add("its level '" + EscapeLogText(std::string_view(name)) +
            "' is none of DBG_FATAL, DBG_WARNING, DBG_INFO, DBG_DEBUG, DBG_TRACE, DBG_NONE, so entries it matches "
            "are all written");
    return problems;
}

} // namespace

std::vector<LogRule> ParseLogOptions(const std::string& text, const std::string& source,
                                     std::vector<std::string>* problems)
{
    std::vector<LogRule> rules;
    const std::string from = source.empty() ? std::string() : " (from " + source + ")";
    size_t pos = 0;
    const size_t end = text.size();
    for (;;) {
        while (pos < end && !std::isgraph(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (pos >= end)
            break;
        const size_t colon = text.find(':', pos);
        const size_t equals = colon == std::string::npos ? colon : text.find('=', colon + 1);
        if (colon == std::string::npos || colon + 1 >= end || equals == std::string::npos) {
            if (problems)
                problems->push_back("Log options text '" + EscapeLogText(std::string_view(text).substr(pos)) + "'" +
                                    from + " is no rule (kind:pattern=LEVEL;); it is not used.");
            break;
        }
        size_t semicolon = text.find(';', equals + 1);
        if (semicolon == std::string::npos)
            semicolon = end;

        LogRule rule;
        const std::string kind = text.substr(pos, colon - pos);
        rule.m_iKind = RuleKind(kind);
        rule.m_sPattern = text.substr(colon + 1, equals - colon - 1);
        rule.m_sLevel = text.substr(equals + 1, semicolon - equals - 1);
        if (problems) {
            const std::string problem = RuleProblems(kind, rule);
            if (!problem.empty())
                problems->push_back("Log rule '" + EscapeLogText(std::string_view(text).substr(pos, semicolon - pos)) +
                                    "'" + from + " does not work as written: " + problem + ".");
        }
        rules.push_back(std::move(rule));
        if (semicolon >= end)
            break;
        pos = semicolon + 1;
    }
    return rules;
}

bool WildcardMatch(const char* subject, const char* pattern)
{
    if (!subject || !pattern)
        return !subject && !pattern;
    const char* retryPattern = nullptr;
    const char* retrySubject = nullptr;
    while (*subject) {
        if (*pattern == '*') {
            retryPattern = ++pattern;
            retrySubject = subject;
        } else if (*pattern && (*pattern == '?' || *pattern == *subject)) {
            ++pattern;
            ++subject;
        } else if (retryPattern) {
            pattern = retryPattern;
            subject = ++retrySubject;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

int ParseLogLevel(const std::string& name, int fallback)
{
    static const struct {
        const char* name;
        int level;
    } kLevels[] = {
        {"DBG_FATAL", DBG_FATAL}, {"DBG_WARNING", DBG_WARNING}, {"DBG_INFO", DBG_INFO},
        {"DBG_DEBUG", DBG_DEBUG}, {"DBG_TRACE", DBG_TRACE},     {"DBG_NONE", DBG_NONE},
    };
    for (const auto& level : kLevels)
        if (name == level.name)
            return level.level;
    return fallback;
}

bool LogThrottle::Allow()
{
    platform::LastErrorKeeper keep;
    const int now = static_cast<int>(GetTickCount() / 1000);
    if (m_iLastPass == -1 || now - m_iLastPass > m_iPeriod) {
        m_iLastPass = now;
        return true;
    }
    return false;
}

void WriteLogEntry(const char* file, int line, const char* function, const char* prefix, const char* category,
                   int level, const char* format, ...)
{
    platform::LastErrorKeeper keep;
    va_list ap;
    va_start(ap, format);
    WriteLogEntryV(file, line, function, prefix, category, level, format, ap);
    va_end(ap);
}

void WriteLogEntryNoSource(const char* prefix, const char* category, int level, const char* format, ...)
{
    platform::LastErrorKeeper keep;
    va_list ap;
    va_start(ap, format);
    WriteLogEntryV(nullptr, 0, nullptr, prefix, category, level, format, ap);
    va_end(ap);
}

void OutputLogLine(const char* line, LogCallback callback)
{
    platform::LastErrorKeeper keep;
    Logger* logger = Logger::Instance();
    AppendToFile(0, logger->GetLogFilePath(0), line, kSystemLogMode);
    const char* userLog = logger->GetLogFilePath(1);
    if (!*userLog && !g_sUserLogDirFailure.empty())
        ReportUnwritableLog(1, (g_sUserLogDirFailure + "/vessora.log").c_str(), g_sUserLogDirReason.c_str());
    AppendToFile(1, userLog, line, kUserLogMode);
    if (callback)
        callback(line);
    if (logger->m_iConsoleOutput) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
    OutputDebugStringA(line);
}

void SetLogCallback(LogCallback callback) { g_pCallback = callback; }

void WriteLogHeader()
{
    platform::LastErrorKeeper keep;
    std::string stars;
    for (int i = 0; i < 34; ++i)
        stars += "* ";
    stars += "\n";

    const LocalTime now = GetLocalTime();
    char date[64];
    char time[64];
    std::snprintf(date, sizeof date, "* %02d-%02d-%d\n", now.day, now.month, now.year);
    std::snprintf(time, sizeof time, "* %02d:%02d:%02d.%03d\n", now.hour, now.minute, now.second,
                  now.millisecond);

    std::string header = stars;
    header += "* Vessora Virtualization System Log File\n";
    header += "*\n";
    header += "* Product information Vessora Hub/Station (runtime switch)\n";
    header += "* Build information 5.0.8516.423475 Wed, 08 Jul 2009 03:00:07\n";
    header += "*\n";
    header += date;
    header += time;
    header += "*\n";
    header += "* Operating System Windows\n";
    header += stars;
    header += "\n";

    Logger* logger = Logger::Instance();
    AppendToFile(0, logger->GetLogFilePath(0), header.c_str(), kSystemLogMode);
    AppendToFile(1, logger->GetLogFilePath(1), header.c_str(), kUserLogMode);
}

void VsoAssertFailed(const char* expr, const char* file, int line, const char* function)
{
    WriteLogEntry(file, line, function, "", "vso_report", DBG_FATAL, "ASSERT( %s ) occured in %s:%d [%s]", expr, file,
                  line, function);
    const std::string assertion = std::string("\"") + expr + "\" == NULL";
    qt_assert(assertion.c_str(), file, line);
}
