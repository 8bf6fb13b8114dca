// Temporary minimal logger; replaced by the full implementation.
#include "Logging.h"

#include "platform/lasterror/LastError.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void WriteLogEntry(const char*, int, const char*, const char*, const char* category, int, const char* format, ...)
{
    platform::LastErrorKeeper keep;
    va_list ap;
    va_start(ap, format);
    std::printf("%s: ", category);
    std::vprintf(format, ap);
    std::printf("\n");
    va_end(ap);
}

void WriteLogEntryNoSource(const char*, const char*, int, const char*, ...) {}
void OutputLogLine(const char* line, LogCallback) { std::fputs(line, stdout); }
void SetLogCallback(LogCallback) {}
void WriteLogHeader() {}

void VsoAssertFailed(const char* expr, const char* file, int line, const char* function)
{
    WriteLogEntry(file, line, function, "", "vso_report", DBG_FATAL, "ASSERT( %s ) occured in %s:%d [%s]", expr, file,
                  line, function);
    std::abort();
}
