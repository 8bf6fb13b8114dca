// Preloaded into a program under test: writes the name of every exit handler a
// library registers (one per line) to the file named in EXIT_HANDLER_RECORD,
// then registers it as asked. A test reads which clean-ups the program's end runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
using Register = int (*)(void (*)(void*), void*, void*);

void record(void (*handler)(void*))
{
    const char* path = std::getenv("EXIT_HANDLER_RECORD");
    if (path == nullptr)
        return;
    Dl_info info{};
    const char* name = dladdr(reinterpret_cast<void*>(handler), &info) != 0 && info.dli_sname != nullptr
                           ? info.dli_sname
                           : "?";
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per line: a line is whole even if threads register at once.
    char line[512];
    size_t n = std::strlen(name);
    if (n > sizeof line - 1)
        n = sizeof line - 1;
    std::memcpy(line, name, n);
    line[n] = '\n';
    [[maybe_unused]] const ssize_t written = write(fd, line, n + 1);
    close(fd);
}
} // namespace

extern "C" int __cxa_atexit(void (*handler)(void*), void* arg, void* dso)
{
    static const Register next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    record(handler);
    return next(handler, arg, dso);
}
