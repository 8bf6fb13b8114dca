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
