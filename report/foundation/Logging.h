#pragma once
// The one log call of the report program and the logger behind it.
//
// Each line goes to the system log, the per-user log, an optional callback,
// standard output and the debugger sink. Filter rules are read once at start-up
// from "<system log>.opts" or the environment variable VSO_LOGGING_OPTS.
// Logging never changes the caller's last system error (nor errno).

enum LogLevel {
    DBG_NONE = -1,
    DBG_FATAL = 0,
    DBG_WARNING = 1,
    DBG_INFO = 2,
    DBG_DEBUG = 3,
    DBG_TRACE = 4,
};

typedef void (*LogCallback)(const char* line);

#ifdef __cplusplus
#include <cstdint>
#include <string>
#include <vector>

// One filter rule: "kind:pattern=LEVEL;".
struct LogRule {
    int m_iKind = 0;          // 1 file, 2 target (category), 3 prefix, 4 function; 0 empty word, -1 unknown
    std::string m_sPattern;   // wildcard pattern ('*', '?')
    std::string m_sLevel;     // level name, turned into a number when the rule matches
};

// The process-wide logger: created on first use, never freed.
class Logger {
public:
    static Logger* Instance();

    void Init();
    bool LoadOptions();
    void SetLogLevel(int level);
    void SetConsoleOutput(int flag);
    // Full path of the per-user log (kind 1) or the system log (any other kind);
    // empty when that log has no usable place.
    const char* GetLogFilePath(int kind);
    // An empty directory, or one whose log path would not fit, means no log of that kind.
    void SetLogDir(int kind, const char* dir);
    int FindThreshold(const char* file, const char* category, const char* prefix, const char* function,
                      int fallback) const;

    int m_iGlobalLevel = -1;
    int m_iConsoleOutput = 1;
    uint32_t m_dwProcessId = 0;
    std::string m_sUserLogDir;
    std::string m_sSystemLogDir;
    char m_szUserLogPath[1024] = {};
    char m_szSystemLogPath[1024] = {};
    std::vector<LogRule> m_vecRules;
};

// Rule text parsing and matching, exposed for tests. `problems`, when given,
// receives one text per rule that does not work as written (an unknown kind or
// level, blanks around '=') and one for text that is no rule; `source` names
// where the text came from in them.
std::vector<LogRule> ParseLogOptions(const std::string& text);
std::vector<LogRule> ParseLogOptions(const std::string& text, const std::string& source,
                                     std::vector<std::string>* problems);
bool WildcardMatch(const char* subject, const char* pattern);
int ParseLogLevel(const std::string& name, int fallback);

// A once-per-period gate.
class LogThrottle {
public:
    explicit LogThrottle(int periodSeconds) : m_iPeriod(periodSeconds) {}
    bool Allow();
private:
    int m_iPeriod;
    int m_iLastPass = -1;
};
#endif

void WriteLogEntry(const char* file, int line, const char* function, const char* prefix,
                   const char* category, int level, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

void WriteLogEntryNoSource(const char* prefix, const char* category, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes one finished line to all outputs.
void OutputLogLine(const char* line, LogCallback callback);

// Registers the function that receives every finished line; null removes it.
void SetLogCallback(LogCallback callback);

// Appends the header block to both log files.
void WriteLogHeader();

// The usual call: source position filled in, empty prefix.
#define VSO_LOG(category, level, function, ...) \
    WriteLogEntry(__FILE__, __LINE__, function, "", category, level, __VA_ARGS__)

// Programming errors: logged at DBG_FATAL, then the program stops.
[[noreturn]] void VsoAssertFailed(const char* expr, const char* file, int line, const char* function);
#define VSO_ASSERT(expr, function) \
    do { if (!(expr)) VsoAssertFailed(#expr, __FILE__, __LINE__, function); } while (0)
