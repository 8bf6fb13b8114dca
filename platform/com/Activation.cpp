#include "platform/com/Activation.h"

#include "platform/com/LocalServer.h"
#include "platform/com/Wire.h"
#include "platform/lasterror/LastError.h"
#include "platform/process/UniqueFd.h"
#include "platform/registry/RegistryStore.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace platform::com {

namespace {

// Private: asks a proxy for the remote object behind it.
const IID IID_IRemoteObject = MakeGuid("{6E3F1D2A-5B7C-4E8D-9A0B-1C2D3E4F5A6B}");

bool Passed(wire::Deadline deadline)
{
    return std::chrono::steady_clock::now() >= deadline;
}

std::mutex g_proxyMutex;
std::vector<std::pair<IID, ProxyMaker>>& Proxies()
{
    static std::vector<std::pair<IID, ProxyMaker>> proxies;
    return proxies;
}

class RemoteDispatch final : public IDispatch {
public:
    explicit RemoteDispatch(UniqueFd fd) : m_fd(std::move(fd)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IRemoteObject) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        ProxyMaker maker;
        {
            std::lock_guard<std::mutex> lock(g_proxyMutex);
            for (auto& [id, m] : Proxies())
                if (id == iid)
                    maker = m;
        }
        if (!maker)
            return E_NOINTERFACE;
        return maker(this, object);
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT GetTypeInfoCount(uint32_t* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }

    HRESULT GetIDsOfNames(const OLECHAR* name, DISPID* dispid) override
    {
        if (!name || !dispid)
            return E_POINTER;
        wire::Writer out;
        out.U8(uint8_t(wire::Request::GetIDsOfNames));
        out.Text(name, uint32_t(std::char_traits<char16_t>::length(name)), false);
        std::vector<uint8_t> reply;
        if (HRESULT called = Call(out, &reply); FAILED(called))
            return called;
        wire::Reader in(reply);
        int32_t hr, id;
        if (!in.I32(&hr) || !in.I32(&id) || !in.AtEnd())
            return RPC_E_INVALID_DATA;
        *dispid = id;
        return Answered(hr);
    }

    HRESULT Invoke(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result) override
    {
        if (result)
            VariantInit(result);
        wire::Writer out;
        out.U8(uint8_t(wire::Request::Invoke));
        out.I32(dispid);
        out.U16(flags);
        out.U32(uint32_t(CallTimeoutMs()));  // the server keeps nothing for us beyond it
        uint32_t count = params ? params->cArgs : 0;
        out.U32(count);
        for (uint32_t i = 0; i < count; ++i) {
            HRESULT hr = out.Variant(params->rgvarg[count - 1 - i]);
            if (FAILED(hr))
                return hr;
        }
        std::vector<uint8_t> reply;
        if (HRESULT called = Call(out, &reply); FAILED(called))
            return called;
        wire::Reader in(reply);
        int32_t hr;
        VARIANT value;
        if (!in.I32(&hr) || !in.Variant(&value))
            return RPC_E_INVALID_DATA;
        if (!in.AtEnd()) {
            VariantClear(&value);
            return RPC_E_INVALID_DATA;
        }
        if (result)
            *result = value;
        else
            VariantClear(&value);
        return Answered(hr);
    }

    pid_t PeerPid() const
    {
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(m_fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
            return -1;
        return peer.pid;
    }

private:
    ~RemoteDispatch() = default;

    // One exchange within the call deadline. A connection that failed or timed out
    // is closed: an answer still on its way would be taken for the next call's.
    // An answer the server gave up says why (it dropped the answer, or was stopped).
    HRESULT Call(const wire::Writer& request, std::vector<uint8_t>* reply)
    {
        const wire::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CallTimeoutMs());
        if (request.Bytes().size() > wire::kMaxRequest)
            return E_INVALIDARG;  // the server would refuse it
        std::lock_guard<std::mutex> lock(m_callMutex);
        if (m_stopped)
            return CO_E_SERVER_STOPPING;  // it answers nothing else any more
        if (!m_fd.Valid())
            return RPC_E_DISCONNECTED;
        HRESULT cut = S_OK;
        wire::Outcome done = wire::SendFrame(m_fd.Get(), request.Bytes(), deadline);
        if (done == wire::Outcome::Ok)
            done = wire::ReceiveFrame(m_fd.Get(), reply, wire::kNoLimit, deadline, &cut);
        if (done == wire::Outcome::Ok)
            return S_OK;
        m_fd.Reset();
        if (done == wire::Outcome::Cut) {
            m_stopped = cut == CO_E_SERVER_STOPPING;
            return cut;
        }
        // The server drops a call only past the deadline it was sent, which is past
        // ours: a close read after our deadline is our time-out, not its end.
        return done == wire::Outcome::TimedOut || Passed(deadline) ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
    }

    // A server that said it is stopped is not asked again.
    HRESULT Answered(HRESULT hr)
    {
        if (hr == CO_E_SERVER_STOPPING) {
            std::lock_guard<std::mutex> lock(m_callMutex);
            m_stopped = true;
        }
        return hr;
    }

    UniqueFd m_fd;
    std::mutex m_callMutex;
    bool m_stopped = false;  // the server answered that it is stopped
    std::atomic<ULONG> m_refs{0};
};

// A connection to the server listening on the path; none when nobody listens.
// A server whose backlog is full (stopped, or busy) is tried again until the
// deadline, then `*timedOut` is set.
UniqueFd ConnectTo(const std::string& path, wire::Deadline deadline, bool* timedOut)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return UniqueFd();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid())
        return fd;
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return UniqueFd();
        if (Passed(deadline)) {
            *timedOut = true;
            return UniqueFd();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())
        return UniqueFd();
    return fd;
}

// The program and arguments of a LocalServer32 command: a quoted or plain path, then words.
bool SplitCommand(const std::string& command, std::vector<std::string>* words)
{
    size_t i = 0;
    while (i < command.size() && command[i] == ' ')
        ++i;
    if (i < command.size() && command[i] == '"') {
        size_t end = command.find('"', i + 1);
        if (end == std::string::npos)
            return false;
        words->push_back(command.substr(i + 1, end - i - 1));
        i = end + 1;
    }
    while (i < command.size()) {
        while (i < command.size() && command[i] == ' ')
            ++i;
        size_t end = command.find(' ', i);
        if (end == std::string::npos)
            end = command.size();
        if (end > i)
            words->push_back(command.substr(i, end - i));
        i = end;
    }
    return !words->empty() && !(*words)[0].empty() && (*words)[0][0] == '/';
}

struct DeadlineSetting {
    const char* name;
    long fallback;
    long most;
};
const DeadlineSetting kStartTimeout{"VSO_COM_START_TIMEOUT_MS", 10000, 600000};
const DeadlineSetting kCallTimeout{"VSO_COM_CALL_TIMEOUT_MS", 300000, 86400000};

// Digits only (no sign, space or fraction), 1 to `most`; -1 otherwise.
long ParseMilliseconds(const char* text, long most)
{
    long ms = 0;
    if (!*text)
        return -1;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        ms = ms * 10 + (*p - '0');
        if (ms > most)
            return -1;
    }
    return ms > 0 ? ms : -1;
}

int MillisecondsSetting(const DeadlineSetting& setting)
{
    const char* v = std::getenv(setting.name);
    long ms = v && *v ? ParseMilliseconds(v, setting.most) : -1;
    return int(ms > 0 ? ms : setting.fallback);
}

// Starts the server detached (its own session, not our child once started) and
// waits until it reports that its classes are offered, or ends without doing so.
HRESULT StartServer(const std::string& command, wire::Deadline deadline)
{
    std::vector<std::string> words;
    if (!SplitCommand(command, &words))
        return CO_E_SERVER_EXEC_FAILURE;
    words.push_back("-Embedding");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, kReadyFdVariable, std::strlen(kReadyFdVariable)) != 0 ||
            (*e)[std::strlen(kReadyFdVariable)] != '=')
            envText.emplace_back(*e);
    envText.push_back(std::string(kReadyFdVariable) + "=3");
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return CO_E_SERVER_EXEC_FAILURE;
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.Valid())
        return CO_E_SERVER_EXEC_FAILURE;

    pid_t pid = ::fork();
    if (pid < 0)
        return CO_E_SERVER_EXEC_FAILURE;
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        int w = writeEnd.Get();
        if (w == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (::dup2(w, 3) < 0)
            ::_exit(127);
        ::dup2(devNull.Get(), 0);
        ::dup2(devNull.Get(), 1);
        ::dup2(devNull.Get(), 2);
        ::close_range(4, ~0u, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    writeEnd.Reset();
    devNull.Reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    pollfd p{readEnd.Get(), POLLIN, 0};
    int n;
    do
        n = ::poll(&p, 1, wire::PollTimeout(deadline));
    while (n < 0 && errno == EINTR);
    if (n == 0)
        return CO_E_SERVER_START_TIMEOUT;
    if (n < 0)
        return CO_E_SERVER_EXEC_FAILURE;
    char c = 0;
    ssize_t r;
    do
        r = ::read(readEnd.Get(), &c, 1);
    while (r < 0 && errno == EINTR);
    return r == 1 && c == '1' ? S_OK : CO_E_SERVER_EXEC_FAILURE;
}

// The lock that lets one activation at a time start a server. Its file is there
// only while an activation holds it: the holder removes the name before it lets
// go, and a waiter whose lock then comes on a file no longer so named (the lock
// of a removed file keeps out nobody) opens the file named now and waits again.
class StartLock {
public:
    StartLock() = default;
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    ~StartLock()
    {
        if (m_fd.Valid())
            ::unlink(m_path.c_str());
    }

    // Another activation may hold the lock while its server starts: it is waited
    // for within our own deadline.
    HRESULT Take(const std::string& path, wire::Deadline deadline)
    {
        for (;;) {
            UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd.Valid())
                return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
            while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno != EINTR && errno != EWOULDBLOCK)
                    return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
                if (Passed(deadline))
                    return CO_E_SERVER_START_TIMEOUT;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            struct stat held, named;
            if (::fstat(fd.Get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                m_fd = std::move(fd);
                m_path = path;
                return S_OK;
            }
            if (Passed(deadline))
                return CO_E_SERVER_START_TIMEOUT;
        }
    }

private:
    UniqueFd m_fd;
    std::string m_path;
};

// A connection to a running server of the class, starting one when none answers.
// Concurrent activations take turns, so a class never gets two servers. Starting
// is bounded by `startDeadline`; a server that runs is waited for until `callDeadline`.
HRESULT ConnectOrStart(const std::string& dir, REFCLSID clsid, const std::string& command,
                       wire::Deadline startDeadline, wire::Deadline callDeadline, UniqueFd* out)
{
    std::string endpoint = ClassEndpointPath(dir, clsid);
    bool timedOut = false;
    *out = ConnectTo(endpoint, callDeadline, &timedOut);
    if (out->Valid() || timedOut)
        return timedOut ? RPC_E_TIMEOUT : S_OK;
    StartLock lock;
    if (HRESULT hr = lock.Take(ClassLockPath(dir, clsid), startDeadline); FAILED(hr))
        return hr;
    *out = ConnectTo(endpoint, callDeadline, &timedOut);
    if (out->Valid() || timedOut)
        return timedOut ? RPC_E_TIMEOUT : S_OK;
    HRESULT hr = StartServer(command, startDeadline);
    if (FAILED(hr))
        return hr;
    // S_OK without a connection: the server came up and has ended already, as an
    // idle one does when reached later than its idle time; the caller tries again.
    *out = ConnectTo(endpoint, callDeadline, &timedOut);
    return timedOut ? RPC_E_TIMEOUT : S_OK;
}

} // namespace

HRESULT RegistryFailure(uint32_t rc)
{
    // A key or value that is missing, or not a text: what registering writes is not there.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_UNSUPPORTED_TYPE)
        return REGDB_E_CLASSNOTREG;
    return HRESULT_FROM_WIN32(rc);
}

int ActivationTimeoutMs()
{
    return MillisecondsSetting(kStartTimeout);
}

int CallTimeoutMs()
{
    return MillisecondsSetting(kCallTimeout);
}

std::string DeadlineSettingsProblem()
{
    for (const DeadlineSetting* s : {&kStartTimeout, &kCallTimeout}) {
        const char* v = std::getenv(s->name);
        if (v && *v && ParseMilliseconds(v, s->most) < 0)
            return std::string(s->name) + " is not a whole number of milliseconds from 1 to " +
                   std::to_string(s->most) + ": " + v;
    }
    return {};
}

void RegisterInterfaceProxy(REFIID iid, ProxyMaker maker)
{
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    for (auto& [id, m] : Proxies()) {
        if (id == iid) {
            m = std::move(maker);
            return;
        }
    }
    Proxies().emplace_back(iid, std::move(maker));
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid)
{
    if (!progId || !clsid)
        return E_INVALIDARG;
    RegistryStore store;
    std::string text;
    uint32_t rc = store.GetString(RegistryRoot::ClassesRoot, std::string(progId) + "\\CLSID", "", &text);
    if (rc != ERROR_SUCCESS)
        return RegistryFailure(rc);
    return GuidFromString(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!(context & CLSCTX_LOCAL_SERVER))
        return REGDB_E_CLASSNOTREG;
    RegistryStore store;
    std::string command;
    if (uint32_t rc = store.GetString(RegistryRoot::ClassesRoot, "CLSID\\" + GuidToString(clsid) + "\\LocalServer32",
                                      "", &command);
        rc != ERROR_SUCCESS)
        return RegistryFailure(rc);
    std::string dir = ComRuntimeDir();
    if (dir.empty())
        return HRESULT_FROM_WIN32(GetLastError());
    // Refused here, before a server is started that could not offer it either.
    if (ClassEndpointPath(dir, clsid).size() > kMaxSocketPath)
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

    // Starting a server has the start deadline; a running one (busy with another
    // client's call, say) is waited for as a call is.
    const auto now = std::chrono::steady_clock::now();
    const wire::Deadline startDeadline = now + std::chrono::milliseconds(ActivationTimeoutMs());
    const wire::Deadline deadline = now + std::chrono::milliseconds(CallTimeoutMs());
    // A server that is just ending refuses or closes connections it has not served;
    // the next try starts a new one. Bounded, in case servers keep ending that fast.
    for (int attempt = 0; attempt < 5; ++attempt) {
        UniqueFd fd;
        HRESULT hr = ConnectOrStart(dir, clsid, command, startDeadline, deadline, &fd);
        if (FAILED(hr))
            return hr;
        if (!fd.Valid())
            continue;
        wire::Writer request;
        request.U8(uint8_t(wire::Request::Create));
        request.Guid(clsid);
        request.Guid(iid);
        std::vector<uint8_t> reply;
        HRESULT cut = S_OK;
        wire::Outcome done = wire::SendFrame(fd.Get(), request.Bytes(), deadline);
        if (done == wire::Outcome::Ok)
            done = wire::ReceiveFrame(fd.Get(), &reply, wire::kMaxRequest, deadline, &cut);
        if (done == wire::Outcome::Cut)
            return cut;
        if (done == wire::Outcome::TimedOut || (done == wire::Outcome::Failed && Passed(deadline)))
            return RPC_E_TIMEOUT;
        if (done != wire::Outcome::Ok)
            continue;
        wire::Reader in(reply);
        int32_t created;
        if (!in.I32(&created) || !in.AtEnd())
            return RPC_E_INVALID_DATA;
        if (FAILED(created))
            return created;
        auto* remote = new RemoteDispatch(std::move(fd));
        remote->AddRef();
        hr = remote->QueryInterface(iid, object);
        remote->Release();
        return hr;
    }
    return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT CoGetServerProcessId(IUnknown* proxy, pid_t* pid)
{
    if (!proxy || !pid)
        return E_POINTER;
    void* p = nullptr;
    HRESULT hr = proxy->QueryInterface(IID_IRemoteObject, &p);
    if (FAILED(hr))
        return hr;
    auto* remote = static_cast<RemoteDispatch*>(static_cast<IDispatch*>(p));
    *pid = remote->PeerPid();
    remote->Release();
    return *pid > 0 ? S_OK : E_FAIL;
}

} // namespace platform::com
