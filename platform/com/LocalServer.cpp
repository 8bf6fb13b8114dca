#include "platform/com/LocalServer.h"

#include "platform/com/Wire.h"
#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace platform::com {

namespace {

ServerModule* g_module = nullptr;

// Set by the stop signals' handler, which may only touch these: an eventfd that
// lives as long as the process, so the handler never writes to a reused number.
std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_stopFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int)
{
    const int saved = errno;
    g_stopRequested.store(true);
    const int fd = g_stopFd.load();
    uint64_t one = 1;
    if (fd >= 0)
        (void)!::write(fd, &one, sizeof one);
    errno = saved;
}

bool AbsoluteEnv(const char* name, std::string* value)
{
    const char* v = std::getenv(name);
    if (!v || v[0] != '/')
        return false;
    *value = v;
    while (value->size() > 1 && value->back() == '/')
        value->pop_back();
    return true;
}

// A directory of ours that nobody else may enter or change.
bool PrivateDirectory(const std::string& path)
{
    return OwnFolderProblem(path, 077).empty();
}

static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path));

bool FillAddress(const std::string& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() > kMaxSocketPath)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a server listens on the path (a full backlog counts: someone listens).
bool Answers(const std::string& path)
{
    sockaddr_un addr;
    if (!FillAddress(path, &addr))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    ::close(fd);
    return ok;
}

uint64_t Fnv1a(uint64_t hash, const std::string& text)
{
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The deadline a call carries (see Serve), counted from its arrival.
wire::Deadline CallDeadline(const std::vector<uint8_t>& call)
{
    wire::Reader in(call);
    uint8_t kind;
    int32_t dispid;
    uint16_t flags;
    uint32_t msLeft;
    if (!in.U8(&kind) || !in.I32(&dispid) || !in.U16(&flags) || !in.U32(&msLeft) || msLeft == 0)
        return wire::kNoDeadline;  // Serve refuses it
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(msLeft);
}

} // namespace

std::string ComRuntimeDir()
{
    std::string dir;
    if (!AbsoluteEnv("VSO_COM_RUNTIME_DIR", &dir)) {
        std::string runtime;
        if (AbsoluteEnv("XDG_RUNTIME_DIR", &runtime))
            dir = runtime + "/vessora-com";
        else
            dir = TempDir() + "/vessora-com-" + std::to_string(::geteuid());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(Win32ErrorFromErrno(errno));
        return {};
    }
    if (!PrivateDirectory(dir)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return dir;
}

std::string ForeignServerAt(const std::string& path)
{
    sockaddr_un addr;
    if (!FillAddress(path, &addr))
        return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {};
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool foreign = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
                         && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid != ::geteuid();
    ::close(fd);
    return foreign ? "the socket " + path + " is served by " + UserShown(peer.uid) + ", not the running user" : "";
}

std::string ServerIdentity()
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char* name : kServerSettingVariables) {
        std::string value;
        // As the layers read them: what is not absolute is not set. A NUL, which no
        // value holds, ends each, so no value can pass for another setting.
        if (AbsoluteEnv(name, &value))
            hash = Fnv1a(hash, std::string(name) + "=" + value + std::string(1, '\0'));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string ClassEndpointPath(const std::string& runtimeDir, REFCLSID clsid)
{
    return runtimeDir + "/" + GuidToString(clsid) + "-" + ServerIdentity() + ".sock";
}

std::string ClassLockPath(const std::string& runtimeDir, REFCLSID clsid)
{
    return runtimeDir + "/" + GuidToString(clsid) + "-" + ServerIdentity() + ".lock";
}

struct ServerModule::ClassEntry {
    CLSID clsid;
    IClassFactory* factory = nullptr;
    int listenFd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Each connection gathers its request and drains its answer without blocking, so
// a client that sends or reads slowly holds up nobody but itself; whole requests
// are answered on the loop's thread.
struct ServerModule::Connection {
    int fd = -1;
    pid_t pid = 0;        // of the client, as it connected
    uint64_t serial = 0;  // of the connection, in the server's life
    IDispatch* object = nullptr;  // the one object this connection created
    wire::FrameReceiver request{wire::kMaxRequest};
    bool requestWaits = false;  // a whole call, waiting for room among the kept answers
    std::vector<uint8_t> waiting;  // that call
    std::unique_ptr<wire::FrameSender> answer;  // while one is going out
    size_t answerBytes = 0;  // of that answer, counted in m_keptAnswerBytes
    wire::Deadline deadline = wire::kNoDeadline;  // of the call being answered
    std::chrono::steady_clock::time_point answerMoved;  // the client last took of its answer
    bool toldStopping = false;  // its answer says the server was stopped: closed once it is out
    ~Connection()
    {
        if (object)
            object->Release();
        if (fd >= 0)
            ::close(fd);
    }
};

ServerModule::ServerModule(uint32_t idleMs) : m_idleMs(idleMs)
{
    m_quitFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_idleFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_module = this;
}

ServerModule::~ServerModule()
{
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_stopMonitor = true;
    }
    m_eventCond.notify_all();
    if (m_monitor.joinable())
        m_monitor.join();
    m_connections.clear();
    RevokeClassObjects();
    for (int fd : {m_quitFd, m_idleFd})
        if (fd >= 0)
            ::close(fd);
    if (g_module == this)
        g_module = nullptr;
}

ServerModule* ServerModule::Current()
{
    return g_module;
}

// The count changes under the monitor's lock, so an idle end is decided on a
// count that cannot move under it.
int32_t ServerModule::Lock()
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return ++m_lockCount;
}

int32_t ServerModule::Unlock()
{
    int32_t left;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        left = --m_lockCount;
        if (left == 0)
            DueNewRound();
    }
    if (left == 0)
        m_eventCond.notify_all();
    return left;
}

void ServerModule::DueNewRound()
{
    m_eventSignalled = true;
    // Whatever round ran out before this, the server was used since.
    m_roundEnded = false;
}

void ServerModule::SignalShutdownEvent()
{
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        DueNewRound();
    }
    m_eventCond.notify_all();
}

void ServerModule::MonitorShutdown()
{
    std::unique_lock<std::mutex> lock(m_eventMutex);
    auto woken = [this] { return m_eventSignalled || m_stopMonitor; };
    for (;;) {
        m_eventCond.wait(lock, woken);
        // Each signal within a round starts another round.
        while (m_eventSignalled && !m_stopMonitor) {
            m_eventSignalled = false;
            m_eventCond.wait_for(lock, std::chrono::milliseconds(m_idleMs), woken);
        }
        if (m_stopMonitor)
            return;
        // The loop decides whether to end: it alone accepts clients and makes
        // objects, so nothing can slip in between its check and its end.
        m_roundEnded = true;
        uint64_t one = 1;
        (void)!::write(m_idleFd, &one, sizeof one);
    }
}

bool ServerModule::EndIfIdle()
{
    uint64_t count;
    (void)!::read(m_idleFd, &count, sizeof count);
    std::lock_guard<std::mutex> lock(m_eventMutex);
    bool idle = m_roundEnded && m_lockCount == 0;
    m_roundEnded = false;
    if (idle) {
        // Withdrawn before the end: a client from now on starts a new server, and
        // one still waiting to be accepted is refused and activates again.
        for (auto& entry : m_classes)
            CloseEndpoint(*entry);
    }
    return idle;
}

void ServerModule::SetIdleEndHook(std::function<void()> hook)
{
    m_idleEndHook = std::move(hook);
}

void ServerModule::SetReadHook(std::function<void(size_t bytes)> hook)
{
    m_readHook = std::move(hook);
}

void ServerModule::SetListenHook(std::function<void()> hook)
{
    m_listenHook = std::move(hook);
}

void ServerModule::SetReportHook(std::function<void(const std::string&)> hook)
{
    m_reportHook = std::move(hook);
}

void ServerModule::Report(const std::string& line)
{
    if (m_reportHook)
        m_reportHook(line);
}

std::string ServerModule::Who(const Connection& c)
{
    return "client " + std::to_string(c.pid) + " (connection " + std::to_string(c.serial) + ")";
}

void ServerModule::StopOnSignals()
{
    if (g_stopFd.load() < 0)
        g_stopFd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

bool ServerModule::StopRequested()
{
    return g_stopRequested.load();
}

void ServerModule::PostQuit()
{
    uint64_t one = 1;
    if (m_quitFd >= 0)
        (void)!::write(m_quitFd, &one, sizeof one);
}

HRESULT ServerModule::RegisterClassObject(REFCLSID clsid, IClassFactory* factory)
{
    if (!factory)
        return E_POINTER;
    std::string dir = ComRuntimeDir();
    if (dir.empty())
        return HRESULT_FROM_WIN32(GetLastError());
    auto entry = std::make_unique<ClassEntry>();
    entry->clsid = clsid;
    entry->path = ClassEndpointPath(dir, clsid);
    sockaddr_un addr;
    if (!FillAddress(entry->path, &addr))
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // Bound and listening under a name of its own, then linked into place: a
    // client that sees the name can connect (bind makes the file before listen).
    const std::string listening =
        dir + "/.listen-" + std::to_string(::getpid()) + "-" + std::to_string(m_classes.size()) + ".sock";
    sockaddr_un listeningAddr;
    if (!FillAddress(listening, &listeningAddr))
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    ::unlink(listening.c_str());  // left by a process of our number that died
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
    struct stat st;
    int err = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&listeningAddr), sizeof listeningAddr) != 0) {
        err = errno;
    } else {
        if (m_listenHook)
            m_listenHook();
        if (::listen(fd, 16) != 0 || ::stat(listening.c_str(), &st) != 0)
            err = errno;
    }
    if (err != 0) {
        ::unlink(listening.c_str());
        ::close(fd);
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err));
    }
    for (int attempt = 0;; ++attempt) {
        if (::link(listening.c_str(), entry->path.c_str()) == 0)
            break;
        err = errno;
        // A socket file left by a server that died is taken over; a live one is not.
        if (err == EEXIST && attempt == 0 && !Answers(entry->path)) {
            ::unlink(entry->path.c_str());
            continue;
        }
        ::unlink(listening.c_str());
        ::close(fd);
        return err == EEXIST ? CO_E_SERVER_EXEC_FAILURE : HRESULT_FROM_WIN32(Win32ErrorFromErrno(err));
    }
    ::unlink(listening.c_str());
    entry->listenFd = fd;
    entry->dev = st.st_dev;
    entry->ino = st.st_ino;
    factory->AddRef();
    entry->factory = factory;
    m_classes.push_back(std::move(entry));
    return S_OK;
}

void ServerModule::CloseEndpoint(ClassEntry& entry)
{
    if (entry.listenFd < 0)
        return;
    struct stat st;
    // Remove the socket file only while it is still ours.
    if (::stat(entry.path.c_str(), &st) == 0 && st.st_dev == entry.dev && st.st_ino == entry.ino)
        ::unlink(entry.path.c_str());
    ::close(entry.listenFd);
    entry.listenFd = -1;
}

HRESULT ServerModule::RevokeClassObjects()
{
    for (auto& entry : m_classes) {
        CloseEndpoint(*entry);
        entry->factory->Release();
    }
    m_classes.clear();
    return S_OK;
}

void ServerModule::ReportReady()
{
    const char* v = std::getenv(kReadyFdVariable);
    if (!v)
        return;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    ::unsetenv(kReadyFdVariable);
    if (!end || *end || fd < 3 || fd > 1024)
        return;
    // A starter that gave up has closed the pipe: the write then fails instead
    // of ending this server by SIGPIPE, and the server serves on.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    if (::write(int(fd), "1", 1) < 0 && errno == EPIPE) {
        timespec none{};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(int(fd));
}

void ServerModule::Accept(ClassEntry& entry)
{
    while (m_connections.size() < kMaxConnections) {
        int fd = ::accept4(entry.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->pid = peer.pid;
        c->serial = m_nextSerial++;
        m_connections.push_back(std::move(c));
        // A client on its way to creating an object starts the idle round again.
        if (m_lockCount == 0)
            SignalShutdownEvent();
    }
}

// At most one request a round per connection, a bounded read, and one call a
// round in all, so that a peer that keeps sending cannot hold the loop from the
// others.
bool ServerModule::Progress(Connection& c)
{
    if (c.answer) {
        if (!SendAnswer(c))
            return false;
        if (c.answer)
            return true;
    }
    if (!c.requestWaits) {
        const size_t before = c.request.Taken();
        wire::Progress got = c.request.Receive(c.fd, kRoundBudget);
        if (m_readHook)
            m_readHook(c.request.Taken() - before);
        if (got == wire::Progress::Failed && c.request.Taken() > 0)
            Report(Who(c) + ": its request broke off or broke the frame's rules; connection dropped");
        if (got != wire::Progress::Done)
            return got == wire::Progress::Pending;
        c.waiting = c.request.Take();
        // Only a call can make a large answer; the other requests answer a few bytes.
        c.requestWaits = !c.waiting.empty() && c.waiting[0] == uint8_t(wire::Request::Invoke);
        c.deadline = c.requestWaits ? CallDeadline(c.waiting) : wire::kNoDeadline;
    }
    // One call a round, so that accepting, reading and sending go on between
    // calls; a call waits while the kept answers leave no room.
    if (c.requestWaits && (m_calledThisRound || StopRequested() || !RoomForACall()))
        return true;
    m_calledThisRound = m_calledThisRound || c.requestWaits;
    c.requestWaits = false;
    std::vector<uint8_t> answer;
    const auto began = std::chrono::steady_clock::now();
    m_callStopped = false;
    if (!Serve(c, std::exchange(c.waiting, {}), &answer)) {
        Report(Who(c) + ": it sent a request that is none the server answers; connection dropped");
        return false;
    }
    c.toldStopping = m_callStopped;
    // While the call ran nobody's answer could move: that time is not theirs to
    // have stalled, so a long call never has a steady reader dropped.
    const auto took = std::chrono::steady_clock::now() - began;
    for (auto& other : m_connections)
        if (other->answer)
            other->answerMoved += took;
    c.answerBytes = answer.size();
    m_keptAnswerBytes += c.answerBytes;
    c.answer = std::make_unique<wire::FrameSender>(std::move(answer), kAnswerPiece);
    c.answerMoved = std::chrono::steady_clock::now();
    return SendAnswer(c);
}

bool ServerModule::SendAnswer(Connection& c)
{
    const size_t before = c.answer->Written();
    wire::Progress sent = c.answer->Send(c.fd);
    if (sent == wire::Progress::Failed)
        return false;
    if (c.answer->Written() != before)
        c.answerMoved = std::chrono::steady_clock::now();
    if (sent == wire::Progress::Done) {
        // A client told that its answer was given up, or that the server was
        // stopped, asks nothing more of this connection.
        if (c.answer->IsCut() || c.toldStopping)
            return false;
        m_keptAnswerBytes -= c.answerBytes;
        c.answerBytes = 0;
        c.answer.reset();
        c.deadline = wire::kNoDeadline;
    }
    return true;
}

void ServerModule::CutAnswer(Connection& c, HRESULT reason, const std::string& why)
{
    const size_t size = c.answerBytes, written = c.answer->Written();
    m_keptAnswerBytes -= c.answerBytes;
    c.answer->Cut(reason);
    c.answerBytes = c.answer->Size();
    m_keptAnswerBytes += c.answerBytes;
    Report(Who(c) + ": its answer of " + std::to_string(size) + " bytes (" + std::to_string(written) +
           " sent) was given up: " + why);
}

void ServerModule::DropUnreadAnswers()
{
    const auto now = std::chrono::steady_clock::now();
    // Nobody waits for a call or its answer past the call's deadline.
    for (size_t i = m_connections.size(); i-- > 0;) {
        const Connection& c = *m_connections[i];
        if ((c.answer || c.requestWaits) && c.deadline != wire::kNoDeadline && now >= c.deadline) {
            if (c.requestWaits)
                Report(Who(c) + ": its call waited for room past its deadline; connection dropped");
            else if (!c.answer->IsCut() && !c.toldStopping)
                Report(Who(c) + ": its answer was not read by its call's deadline; connection dropped");
            Drop(i);
        }
    }
    const auto stalled = std::chrono::milliseconds(m_stalledAnswerMs);
    while (m_keptAnswerBytes >= kMaxKeptAnswerBytes) {
        size_t oldest = SIZE_MAX;
        for (size_t i = 0; i < m_connections.size(); ++i) {
            const Connection& c = *m_connections[i];
            if (c.answer && !c.answer->IsCut() && now - c.answerMoved >= stalled &&
                (oldest == SIZE_MAX || c.answerMoved < m_connections[oldest]->answerMoved))
                oldest = i;
        }
        if (oldest == SIZE_MAX)
            return;
        Connection& c = *m_connections[oldest];
        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - c.answerMoved).count();
        CutAnswer(c, RPC_E_CALL_CANCELED,
                  "its client took none of it for " + std::to_string(idle) + " s while the unread answers reached " +
                      std::to_string(kMaxKeptAnswerBytes >> 20) + " MiB");
    }
}

bool ServerModule::RoomForACall() const
{
    if (m_keptAnswerBytes < kMaxKeptAnswerBytes)
        return true;
    size_t largest = 0;
    for (const auto& c : m_connections)
        largest = std::max(largest, c->answerBytes);
    return m_keptAnswerBytes - largest < kMaxKeptAnswerBytes;
}

bool ServerModule::CallAbandoned() const
{
    if (!m_serving)
        return false;
    if (StopRequested()) {
        m_callStopped = true;
        return true;
    }
    if (m_serving->deadline != wire::kNoDeadline && std::chrono::steady_clock::now() >= m_serving->deadline)
        return true;
    pollfd p{m_serving->fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool ServerModule::Serve(Connection& c, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer)
{
    wire::Reader in(request);
    uint8_t kind;
    if (!in.U8(&kind))
        return false;
    wire::Writer out;
    switch (static_cast<wire::Request>(kind)) {
    case wire::Request::Create: {
        CLSID clsid;
        IID iid;
        if (!in.Guid(&clsid) || !in.Guid(&iid) || !in.AtEnd() || c.object)
            return false;
        HRESULT hr = CLASS_E_CLASSNOTAVAILABLE;
        for (auto& entry : m_classes) {
            if (entry->clsid == clsid) {
                void* object = nullptr;
                hr = entry->factory->CreateInstance(nullptr, IID_IDispatch, &object);
                if (SUCCEEDED(hr))
                    c.object = static_cast<IDispatch*>(object);
                // The requested interface must be there too.
                if (SUCCEEDED(hr) && !(iid == IID_IDispatch || iid == IID_IUnknown)) {
                    void* other = nullptr;
                    hr = c.object->QueryInterface(iid, &other);
                    if (SUCCEEDED(hr))
                        static_cast<IUnknown*>(other)->Release();
                    else {
                        c.object->Release();
                        c.object = nullptr;
                    }
                }
                break;
            }
        }
        out.I32(hr);
        break;
    }
    case wire::Request::Invoke: {
        int32_t dispid;
        uint16_t flags;
        uint32_t msLeft, count;
        // The deadline was taken when the call arrived.
        if (!c.object || !in.I32(&dispid) || !in.U16(&flags) || !in.U32(&msLeft) || msLeft == 0 ||
            !in.U32(&count) || count > 64)
            return false;
        std::vector<VARIANT> args(count);
        bool ok = true;
        uint32_t got = 0;
        for (; got < count && ok; ++got)
            ok = in.Variant(&args[count - 1 - got]);  // reverse order, as DISPPARAMS holds them
        if (!ok || !in.AtEnd()) {
            for (auto& a : args)
                VariantClear(&a);
            return false;
        }
        DISPPARAMS params{args.data(), count};
        VARIANT result;
        m_serving = &c;
        HRESULT hr = c.object->Invoke(dispid, flags, &params, &result);
        m_serving = nullptr;
        for (auto& a : args)
            VariantClear(&a);
        if (m_callStopped) {
            // Cut short by the server's end: what it answered is not the call's answer.
            VariantClear(&result);
            hr = CO_E_SERVER_STOPPING;
        }
        out.I32(hr);
        HRESULT wr = out.Variant(result);
        VariantClear(&result);
        if (FAILED(wr)) {
            out = wire::Writer();
            out.I32(wr);
            out.U16(VT_EMPTY);
        }
        break;
    }
    case wire::Request::GetIDsOfNames: {
        BSTR name = nullptr;
        if (!c.object || !in.Bstr(&name) || !in.AtEnd()) {
            SysFreeString(name);
            return false;
        }
        DISPID id = DISPID_UNKNOWN;
        HRESULT hr = c.object->GetIDsOfNames(name ? name : u"", &id);
        SysFreeString(name);
        out.I32(hr);
        out.I32(id);
        break;
    }
    default: return false;
    }
    *answer = out.Take();
    return true;
}

void ServerModule::Drop(size_t index)
{
    m_keptAnswerBytes -= m_connections[index]->answerBytes;
    m_connections.erase(m_connections.begin() + long(index));
}

void ServerModule::CountWaiting()
{
    size_t waiting = 0;
    for (const auto& c : m_connections)
        waiting += c->requestWaits;
    m_waitingCalls.store(waiting);
}

void ServerModule::BeginStopping()
{
    m_stopping = true;
    m_stopEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLingerMs);
    // The names go, so that no new client comes; those that connected already
    // are still accepted and told.
    for (auto& entry : m_classes) {
        struct stat st;
        if (entry->listenFd >= 0 && ::stat(entry->path.c_str(), &st) == 0 && st.st_dev == entry->dev &&
            st.st_ino == entry->ino)
            ::unlink(entry->path.c_str());
    }
    for (size_t i = m_connections.size(); i-- > 0;) {
        Connection& c = *m_connections[i];
        if (c.answer) {
            // An answer that goes out whole now is the call's; any other is cut.
            if (!SendAnswer(c))
                Drop(i);
            else if (c.answer && !c.toldStopping && !c.answer->IsCut())
                CutAnswer(c, CO_E_SERVER_STOPPING, "the server was stopped");
            continue;
        }
        if (c.requestWaits) {
            c.requestWaits = false;
            AnswerStopped(c, c.waiting.empty() ? 0 : c.waiting[0]);
        }
    }
}

void ServerModule::AnswerStopped(Connection& c, uint8_t kind)
{
    wire::Writer out;
    out.I32(CO_E_SERVER_STOPPING);
    if (kind == uint8_t(wire::Request::Invoke))
        out.U16(VT_EMPTY);
    else if (kind == uint8_t(wire::Request::GetIDsOfNames))
        out.I32(DISPID_UNKNOWN);
    else if (kind != uint8_t(wire::Request::Create))
        return;  // no request of ours: closed below
    c.waiting.clear();
    c.deadline = wire::kNoDeadline;
    c.toldStopping = true;
    c.answerBytes = out.Bytes().size();
    m_keptAnswerBytes += c.answerBytes;
    c.answer = std::make_unique<wire::FrameSender>(out.Take());
    c.answerMoved = std::chrono::steady_clock::now();
}

bool ServerModule::ProgressStopping(Connection& c)
{
    if (!c.answer) {
        wire::Progress got = c.request.Receive(c.fd, kRoundBudget);
        if (got != wire::Progress::Done)
            return got == wire::Progress::Pending;
        std::vector<uint8_t> request = c.request.Take();
        AnswerStopped(c, request.empty() ? 0 : request[0]);
        if (!c.answer)
            return false;
    }
    return SendAnswer(c);
}

HRESULT ServerModule::RunMessageLoop()
{
    if (m_quitFd < 0 || m_idleFd < 0)
        return E_FAIL;
    if (!m_monitor.joinable()) {
        // The first idle round starts now: a server that no client ever uses ends
        // after its idle time like one whose last object went away.
        SignalShutdownEvent();
        m_monitor = std::thread([this] { MonitorShutdown(); });
    }
    for (;;) {
        // Ended by a signal as by the idle time, once every client is told.
        if (StopRequested() && !m_stopping)
            BeginStopping();
        if (m_stopping) {
            if (m_connections.empty())
                for (auto& entry : m_classes)
                    if (entry->listenFd >= 0)
                        Accept(*entry);
            if (m_connections.empty() || std::chrono::steady_clock::now() >= m_stopEnd)
                break;
        }
        DropUnreadAnswers();
        CountWaiting();
        const bool room = !m_stopping && RoomForACall();
        std::vector<pollfd> fds;
        fds.push_back({m_quitFd, POLLIN, 0});
        fds.push_back({m_idleFd, short(m_stopping ? 0 : POLLIN), 0});
        // A negative descriptor is not polled; once stopping, the signal has done its work.
        fds.push_back({m_stopping ? -1 : g_stopFd.load(), POLLIN, 0});
        // At the limit, new clients wait to be accepted.
        const short accepting = m_connections.size() < kMaxConnections ? POLLIN : 0;
        for (auto& entry : m_classes)
            fds.push_back({entry->listenFd, accepting, 0});
        // A connection reads its next request once its answer is out. The loop
        // wakes for the next answer deadline, and to look for room again while
        // the kept answers are over their bound.
        int timeout = m_keptAnswerBytes < kMaxKeptAnswerBytes ? -1 : 100;
        if (m_stopping) {
            const int left = wire::PollTimeout(m_stopEnd);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        for (auto& c : m_connections) {
            fds.push_back({c->fd, short(c->answer ? POLLOUT : c->requestWaits ? 0 : POLLIN), 0});
            if ((c->answer || c->requestWaits) && c->deadline != wire::kNoDeadline) {
                int left = wire::PollTimeout(c->deadline);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            if (c->requestWaits && room)
                timeout = 0;
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
        }
        if (fds[0].revents)
            break;
        if (fds[2].revents)
            continue;  // the stop is handled at the top
        size_t classCount = m_classes.size();
        m_calledThisRound = false;
        // Connections first (by index, from the back, so that dropping keeps the indexes valid).
        for (size_t i = m_connections.size(); i-- > 0;) {
            short ev = fds[3 + classCount + i].revents;
            const Connection& c = *m_connections[i];
            if (m_stopping) {
                if (ev && !ProgressStopping(*m_connections[i]))
                    Drop(i);
                continue;
            }
            if (!ev && !(c.requestWaits && RoomForACall()))
                continue;
            // A waiting call whose client has gone is not made.
            if (c.requestWaits && (ev & (POLLHUP | POLLERR))) {
                Drop(i);
                continue;
            }
            if (!Progress(*m_connections[i]))
                Drop(i);
        }
        for (size_t i = 0; i < classCount; ++i)
            if (fds[3 + i].revents & POLLIN)
                Accept(*m_classes[i]);
        // Last, so that a client served or accepted above keeps the server.
        if (!m_stopping && (fds[1].revents & POLLIN) && EndIfIdle()) {
            if (m_idleEndHook)
                m_idleEndHook();
            break;
        }
    }
    if (m_stopping)
        for (auto& entry : m_classes)
            CloseEndpoint(*entry);
    m_connections.clear();
    m_keptAnswerBytes = 0;
    m_waitingCalls.store(0);
    return S_OK;
}

} // namespace platform::com
