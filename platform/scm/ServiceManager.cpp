/*
 * Offers the Windows service calls on top of systemd: a service is a unit file in SystemdUnitDir,
 * and actions on it are runs of systemctl. A caller opens the manager first, gets a service handle
 * from CreateService or OpenService, and frees both with CloseServiceHandle. A service handle
 * holds just the name, so each call works out the unit again and may find it gone. Failures are
 * reported through the last error, set here or by the helpers Systemctl and WriteFileAtomically.
 */
#include "platform/scm/ServiceManager.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

// One type serves both kinds of handle; isManager tells them apart, and calls made for one kind
// refuse the other.
struct platform::ServiceHandle {
    bool isManager = false;
    std::string serviceName;  // services only
};

namespace platform {

namespace {

// Holds for each run of systemctl, so a call that makes two runs may take up to a minute.
constexpr int kSystemctlTimeoutMs = 30000;

// Takes the environment's value only when it is an absolute path; a relative or empty one counts
// as not set.
std::string Setting(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : fallback;
}

std::string UnitPath(const std::string& serviceName)
{
    return SystemdUnitDir() + "/" + UnitNameForService(serviceName);
}

// Follows links, so a link to a regular file counts, while a broken link or a folder does not.
bool IsFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// systemctl with `args`; its output in `*output`. False with the last error
// set when it cannot run, overruns or fails.
bool Systemctl(const std::vector<std::string>& args, std::string* output = nullptr)
{
    const std::string path = SystemctlPath();
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result;
    if (!RunProcess(path, argv, kSystemctlTimeoutMs, &result)) {
        // A program that started but gave no result in time is told apart from one that could not
        // be run at all.
        SetLastError(result.started ? ERROR_SERVICE_REQUEST_TIMEOUT : RPC_S_SERVER_UNAVAILABLE);
        return false;
    }
    // Handed over before the exit code is judged, so the caller gets the output of a failed run
    // too.
    if (output)
        *output = result.output;
    if (result.exitCode != 0) {
        SetLastError(ERROR_SERVICE_SPECIFIC_ERROR);
        return false;
    }
    return true;
}

// Writes `text` to `path` so that a power failure leaves the old or the new file.
bool WriteFileAtomically(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    // Made in the same folder as the target, because rename replaces a file in one step only
    // within one file system.
    std::string temp = path + ".tmp.XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // mkstemp makes the file readable by its owner alone, so the usual mode of a unit file is set
    // here.
    bool ok = ::fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the text, so the loop goes on from there; a write of
        // nothing counts as failure and cannot loop for ever.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power failure could leave the new name
    // on an empty file.
    ok = ok && ::fsync(fd) == 0;
    // Kept because close may change errno; used below when an earlier step failed, while a failed
    // rename brings its own.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        SetLastErrorFromErrno(ok ? errno : saved);
        ::unlink(temp.c_str());
        return false;
    }
    // Flushing the folder makes the rename itself last. The new file is already in place by now,
    // so a failure here is not reported.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool ServiceArg(SC_HANDLE service)
{
    if (!service || service->isManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// One line of a unit setting: specifiers and line ends cannot slip in.
std::string UnitLineValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Systemd reads a percent sign as the start of a specifier and a doubled one as the sign
        // itself: "50%" is written as "50%%".
        if (c == '%')
            out += "%%";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// The program as the one quoted word of ExecStart.
std::string ExecStartWord(const std::string& path)
{
    // The quotes keep a path with spaces one word: /opt/my app/50% becomes "/opt/my app/50%%",
    // quotes included. Line breaks are not handled here; CreateService refuses such paths.
    std::string out = "\"";
    for (char c : path) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

// Reads the Name=value lines of systemctl show in whatever order they come; a property that is
// absent stays empty.
uint32_t StateFromShow(const std::string& text)
{
    std::string active, freezer;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ActiveState=", 0) == 0)
            active = line.substr(12);
        else if (line.rfind("FreezerState=", 0) == 0)
            freezer = line.substr(13);
    }
    // The freezer is asked first, because a frozen unit still has the active state and would
    // otherwise count as running.
    if (freezer == "frozen")
        return SERVICE_PAUSED;
    if (freezer == "freezing")
        return SERVICE_PAUSE_PENDING;
    if (freezer == "thawing")
        return SERVICE_CONTINUE_PENDING;
    if (active == "active" || active == "reloading")
        return SERVICE_RUNNING;
    if (active == "activating")
        return SERVICE_START_PENDING;
    if (active == "deactivating")
        return SERVICE_STOP_PENDING;
    // Takes in inactive and failed units, and any state not named above.
    return SERVICE_STOPPED;
}

// Leaves status untouched when systemctl fails.
bool QueryState(const std::string& serviceName, SERVICE_STATUS* status)
{
    std::string output;
    if (!Systemctl({"show", "--property=ActiveState", "--property=FreezerState", UnitNameForService(serviceName)},
                   &output))
        return false;
    *status = SERVICE_STATUS{};
    status->dwCurrentState = StateFromShow(output);
    // Stop is announced for a running service alone; a paused one or one between states shows 0.
    status->dwControlsAccepted = status->dwCurrentState == SERVICE_RUNNING ? 1u : 0u;  // stop
    return true;
}

} // namespace

std::string SystemctlPath() { return Setting("VSO_SYSTEMCTL", "/usr/bin/systemctl"); }

std::string SystemdUnitDir() { return Setting("VSO_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }

// Writes each byte outside the plain set as \x and two hex digits: "My App-1" becomes
// "My\x20App\x2d1.service". A slash is escaped too, so a name cannot lead out of the unit folder,
// and so is the backslash, so two different names never share a unit.
std::string UnitNameForService(const std::string& serviceName)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < serviceName.size(); ++i) {
        // Made unsigned because bytes above 0x7F may be negative as char and would index outside
        // kHex.
        const auto c = static_cast<unsigned char>(serviceName[i]);
        // A dot in first place is escaped, so the unit file is never a hidden one.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                           c == '_' || (c == '.' && i != 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out + ".service";
}

std::string UnitFileText(const std::string& description, const std::string& binaryPath, uint32_t startType)
{
    std::string text = "[Unit]\nDescription=" + UnitLineValue(description) +
                       "\n\n[Service]\nType=simple\nExecStart=" + ExecStartWord(binaryPath) + "\n";
    // The Install section is what systemctl enable acts on, so it is written for the start type
    // that CreateService enables. Demand start and disabled services get the same text without it.
    if (startType == SERVICE_AUTO_START)
        text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

SC_HANDLE OpenSCManager(const char* machine, const char* /*database*/, uint32_t /*access*/)
{
    // Only the local system can be managed, so naming any machine is refused.
    if (machine && machine[0]) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    struct stat st;
    // This folder exists when systemd is the running init system; having systemctl installed is
    // not enough, as in many containers.
    if (::stat(HostPath("/run/systemd/system").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(SystemctlPath().c_str(), X_OK) != 0) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    auto* handle = new ServiceHandle;
    handle->isManager = true;
    return handle;
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName, uint32_t /*access*/,
                        uint32_t serviceType, uint32_t startType, uint32_t /*errorControl*/, const char* binaryPath,
                        const char* loadOrderGroup, const char* dependencies, const char* account,
                        const char* /*password*/)
{
    if (!manager || !manager->isManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto given = [](const char* s) { return s && s[0]; };
    // Whatever a unit written here could not express is refused rather than dropped: load order,
    // dependencies, an account or another service type. The range for startType takes auto, demand
    // and disabled, which lie next to one another, and leaves out the boot and system types of
    // drivers.
    if (!given(serviceName) || !given(binaryPath) || binaryPath[0] != '/' || serviceType != SERVICE_WIN32_OWN_PROCESS ||
        startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED || given(loadOrderGroup) ||
        given(dependencies) || given(account) || std::string(binaryPath).find_first_of("\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = UnitPath(serviceName);
    // Asked beforehand, because the rename in WriteFileAtomically would replace an existing unit
    // without complaint.
    if (IsFile(path)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    if (!WriteFileAtomically(path, UnitFileText(given(displayName) ? displayName : serviceName, binaryPath, startType)))
        return nullptr;
    // Systemd has to read the new file before it can enable it, so the reload goes first.
    if (!Systemctl({"daemon-reload"}) ||
        (startType == SERVICE_AUTO_START && !Systemctl({"enable", UnitNameForService(serviceName)}))) {
        // The unit is taken away again, so that a failed call does not leave a service that
        // OpenService would find; the error of the failed step is kept across that.
        const uint32_t error = GetLastError();
        ::unlink(path.c_str());
        SetLastError(error);
        return nullptr;
    }
    auto* handle = new ServiceHandle;
    handle->serviceName = serviceName;
    return handle;
}

bool ChangeServiceDescription(SC_HANDLE service, const char* description)
{
    if (!ServiceArg(service))
        return false;
    const std::string path = UnitPath(service->serviceName);
    // The handle does not hold on to the unit, so the file may have been deleted since it was
    // opened; that is reported as marked for delete.
    std::ifstream in(path);
    if (!in) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    std::string text;
    for (std::string line; std::getline(in, line);) {
        // Changes the line in place and copies the others as they are. A unit without such a line
        // gets none added, and a null description leaves the value empty.
        if (line.rfind("Description=", 0) == 0)
            line = "Description=" + UnitLineValue(description ? description : "");
        text += line + "\n";
    }
    in.close();
    return WriteFileAtomically(path, text) && Systemctl({"daemon-reload"});
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, uint32_t /*access*/)
{
    if (!manager || !manager->isManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Looks in SystemdUnitDir alone, so a unit that systemd loads from another folder does not
    // exist for this call.
    if (!serviceName || !serviceName[0] || !IsFile(UnitPath(serviceName))) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto* handle = new ServiceHandle;
    handle->serviceName = serviceName;
    return handle;
}

bool DeleteService(SC_HANDLE service)
{
    if (!ServiceArg(service))
        return false;
    const std::string path = UnitPath(service->serviceName);
    if (!IsFile(path)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    // Must run before the unlink, since systemctl reads the unit's Install section to find the
    // links to remove. A running service is not stopped by this.
    Systemctl({"disable", UnitNameForService(service->serviceName)});  // not enabled is fine
    if (::unlink(path.c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // A failure here returns false although the file is already gone; a second call then reports
    // the service as marked for delete.
    return Systemctl({"daemon-reload"});
}

bool StartService(SC_HANDLE service, uint32_t argc, const char** /*argv*/)
{
    if (!ServiceArg(service))
        return false;
    // The unit's ExecStart is fixed when the service is created and has no place for arguments at
    // start.
    if (argc != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    SERVICE_STATUS status;
    if (!QueryState(service->serviceName, &status))
        return false;
    // systemctl start succeeds quietly for an active unit, so the error that Windows callers
    // expect has to be raised here.
    if (status.dwCurrentState == SERVICE_RUNNING) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return false;
    }
    return Systemctl({"start", UnitNameForService(service->serviceName)});
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status)
{
    if (!ServiceArg(service))
        return false;
    if (control != SERVICE_CONTROL_STOP && (control < kFirstUserControl || control > kLastUserControl)) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return false;
    }
    SERVICE_STATUS current;
    if (!QueryState(service->serviceName, &current))
        return false;
    // Turned away before systemctl is asked, so that stopping a stopped service fails instead of
    // succeeding quietly.
    if (current.dwCurrentState == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return false;
    }
    const std::string unit = UnitNameForService(service->serviceName);
    // User controls become real-time signals to the main process alone, counted from
    // kFirstUserControl: the first is SIGRTMIN, the third SIGRTMIN + 2, which is 36 where SIGRTMIN
    // is 34. The number is worked out at run time because the C library sets SIGRTMIN then.
    const bool ok = control == SERVICE_CONTROL_STOP
                        ? Systemctl({"stop", unit})
                        : Systemctl({"kill", "--kill-whom=main",
                                     "--signal=" + std::to_string(SIGRTMIN + static_cast<int>(control - kFirstUserControl)),
                                     unit});
    if (!ok)
        return false;
    // The control has already been carried out, so a failed query does not turn the answer into
    // false; status then keeps what the caller had in it.
    if (status)
        QueryState(service->serviceName, status);
    return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    if (!ServiceArg(service))
        return false;
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return QueryState(service->serviceName, status);
}

// Frees a manager or a service handle alike. The service itself goes on as it was, and service
// handles do not depend on the manager they came from.
bool CloseServiceHandle(SC_HANDLE handle)
{
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete handle;
    return true;
}

} // namespace platform
