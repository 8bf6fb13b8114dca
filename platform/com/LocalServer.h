#pragma once
// The server half of local-server activation: an executable's module with its
// lock count and idle shutdown, class objects offered on Unix domain sockets,
// and the main thread's loop that answers every call (one single-threaded
// apartment).
//
// Each class listens on <ComRuntimeDir()>/<CLSID>-<identity>.sock. The folder belongs to
// the user and is closed to others (0700), and a connection from another user is
// refused, so only the user's own processes reach the objects.
#include "platform/com/OleAuto.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::com {

// $VSO_COM_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vessora-com, else TempDir()/vessora-com-<uid>;
// created 0700 when missing. Empty (last error ERROR_ACCESS_DENIED) when the folder
// is not a directory of ours closed to others.
std::string ComRuntimeDir();
// The settings a started server takes from the client that starts it and that
// shape its answers (which registry and shell library, which archive folder,
// which temporary folder). They are part of a server's identity: a client with
// other values reaches, or starts, a server of its own.
inline constexpr const char* kServerSettingVariables[] = {"VSO_REGISTRY_DIR", "VSO_COMMON_DATA_DIR",
                                                          "VSO_ARCHIVE_DIR", "TMPDIR"};
// 16 hex digits of a digest of those values as this process sees them.
std::string ServerIdentity();
// The socket and lock-file paths of a class for this process's settings:
// <runtimeDir>/<CLSID>-<identity>.sock and .lock.
std::string ClassEndpointPath(const std::string& runtimeDir, REFCLSID clsid);
std::string ClassLockPath(const std::string& runtimeDir, REFCLSID clsid);
// Empty unless a server of another user listens on the socket `path` (which is
// then never used); else one phrase naming the path and that user:
// "the socket P is served by user 0 (root), not the running user".
std::string ForeignServerAt(const std::string& path);

// What one server holds for its clients, whatever they do. Connections beyond
// the first kMaxConnections wait to be accepted. Answers not yet taken by their
// clients are kept until the call's deadline. Calls wait while the kept answers
// other than the largest add up to kMaxKeptAnswerBytes: one client reading a
// large answer, however slowly, holds up no other, and what the server keeps
// stays under the bound plus the largest answer and the one being made. Waiting
// calls go the latest connection's first: a crowd of callers that never read
// does not hold up the next client for long. While the kept answers reach the
// bound, the answer whose client has taken nothing of it for kStalledAnswerMs
// (the time the server spends in calls not counted), the longest untouched
// first, is given up: its client is told why (RPC_E_CALL_CANCELED) once it
// reads on. A client that pauses for seconds (stopped, swapped out, starved of
// the processor) and then reads on gets its whole answer.
inline constexpr size_t kMaxConnections = 256;
inline constexpr size_t kMaxKeptAnswerBytes = 64u << 20;
inline constexpr int kStalledAnswerMs = 30000;
// The pieces answers travel in: what a given-up answer still sends before its cut.
inline constexpr size_t kAnswerPiece = 64u << 10;
// What one connection may read in one round of the loop.
inline constexpr size_t kRoundBudget = 256u << 10;
// How long a stopped server goes on telling its clients, those it has not read
// or accepted yet too, that it was stopped, once no client is left unanswered.
inline constexpr int kStopLingerMs = 5000;

// The environment variable through which an activating client hands a started
// server the descriptor to report readiness on.
inline constexpr const char* kReadyFdVariable = "VSO_COM_READY_FD";

// The longest path a Unix domain socket can be bound or reached by.
inline constexpr size_t kMaxSocketPath = 107;

class ServerModule {
public:
    // `idleMs`: how long the lock count must stay at 0 before the server ends.
    explicit ServerModule(uint32_t idleMs);
    virtual ~ServerModule();
    ServerModule(const ServerModule&) = delete;
    ServerModule& operator=(const ServerModule&) = delete;

    // The module of this process (objects lock it); null when none is made.
    static ServerModule* Current();

    int32_t Lock();
    // At 0 the module notes activity and signals the idle monitor.
    int32_t Unlock();
    int32_t LockCount() const { return m_lockCount.load(); }

    // Offers the class to clients (CoRegisterClassObject with CLSCTX_LOCAL_SERVER and
    // REGCLS_MULTIPLEUSE). CO_E_SERVER_EXEC_FAILURE when another live server already
    // offers it; the factory is held until the class is revoked.
    HRESULT RegisterClassObject(REFCLSID clsid, IClassFactory* factory);
    HRESULT RevokeClassObjects();

    // Tells the starting client, if any, that the classes are offered.
    void ReportReady();

    // Starts the idle monitor (delayed shutdown) and answers calls until PostQuit or
    // until the lock count has stayed at 0 for the idle time, counted from the start
    // and from each new connection while nothing is locked. An idle end withdraws the
    // classes' endpoints first, so no client is accepted by a server that is ending.
    // Connections still open at the end are closed, releasing their objects.
    HRESULT RunMessageLoop();
    // Ends RunMessageLoop; callable from any thread.
    void PostQuit();

    // SIGTERM, SIGINT and SIGHUP end the server as its idle time does (the loop
    // returns S_OK, the endpoints withdrawn) instead of killing it: a call that
    // runs is told to stop through CallAbandoned, and it and the calls waiting
    // are answered CO_E_SERVER_STOPPING; an answer on its way is cut with it.
    // For up to kStopLingerMs the server then answers every request that comes
    // (from a client it had not accepted yet too) the same way, and ends once
    // no connection is left. For the process's one server module.
    void StopOnSignals();
    // True once one of those signals has come.
    static bool StopRequested();

    // On the loop's thread, during a call: true once the caller has gone (its
    // connection closed), the call's deadline has passed or the server is being
    // stopped, so that long work can stop early; nobody takes its answer any more.
    bool CallAbandoned() const;

    // Where the server says what it did to a client (an answer given up, a
    // connection dropped): one line each, on the loop's thread.
    void SetReportHook(std::function<void(const std::string& line)> hook);
    // For tests: the stall allowance in place of kStalledAnswerMs.
    void SetStalledAnswerMs(int ms) { m_stalledAnswerMs = ms; }

    // For tests: run on the loop's thread once an idle end is decided and the
    // endpoints are withdrawn, just before the loop returns.
    void SetIdleEndHook(std::function<void()> hook);
    // For tests: run on the loop's thread with the bytes read from one connection
    // in one round of the loop.
    void SetReadHook(std::function<void(size_t bytes)> hook);
    // For tests: run in RegisterClassObject once the socket is bound, just before
    // it listens (and before its name is linked into place).
    void SetListenHook(std::function<void()> hook);
    // Calls received whole that wait for room among the kept answers (any thread).
    size_t WaitingCalls() const { return m_waitingCalls.load(); }

private:
    struct Connection;
    struct ClassEntry;

    void MonitorShutdown();
    void SignalShutdownEvent();
    void DueNewRound();  // with m_eventMutex held
    bool EndIfIdle();  // on the loop's thread, when the monitor says a round ran out
    void CloseEndpoint(ClassEntry& entry);
    void Accept(ClassEntry& entry);
    // Moves the connection's request and answer on as far as its socket allows;
    // false: drop the connection.
    bool Progress(Connection& connection);
    bool Serve(Connection& connection, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer);
    // Sends what the socket takes of the connection's answer; false: drop it.
    bool SendAnswer(Connection& connection);
    // Drops connections whose answers are past their deadline, and gives up
    // stalled answers while the kept answers are over their bound.
    void DropUnreadAnswers();
    // Gives the connection's answer up with `reason`, and says so with `why`.
    void CutAnswer(Connection& connection, HRESULT reason, const std::string& why);
    // Which client a connection is, for the report.
    static std::string Who(const Connection& connection);
    void Report(const std::string& line);
    // Whether a call may run: the kept answers but the largest leave room.
    bool RoomForACall() const;
    // On a stop signal: withdraws the endpoints' names, answers the calls that
    // wait CO_E_SERVER_STOPPING and cuts the answers on their way with it.
    void BeginStopping();
    // While stopping: each request that comes is answered CO_E_SERVER_STOPPING.
    bool ProgressStopping(Connection& connection);
    void AnswerStopped(Connection& connection, uint8_t kind);
    void Drop(size_t index);
    void CountWaiting();

    uint32_t m_idleMs;
    std::atomic<int32_t> m_lockCount{0};

    std::mutex m_eventMutex;
    std::condition_variable m_eventCond;
    bool m_eventSignalled = false;  // a new idle round is due
    bool m_roundEnded = false;      // a round ran out with no signal since
    bool m_stopMonitor = false;
    std::thread m_monitor;

    int m_quitFd = -1;  // eventfd
    int m_idleFd = -1;  // eventfd: the monitor tells the loop a round ran out
    std::function<void()> m_idleEndHook;
    std::function<void(size_t)> m_readHook;
    std::function<void()> m_listenHook;
    std::function<void(const std::string&)> m_reportHook;
    int m_stalledAnswerMs = kStalledAnswerMs;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_stopEnd;
    uint64_t m_nextSerial = 1;
    std::atomic<size_t> m_waitingCalls{0};
    mutable bool m_callStopped = false;  // the call that runs was told to stop for the server's end
    std::vector<std::unique_ptr<ClassEntry>> m_classes;
    std::vector<std::unique_ptr<Connection>> m_connections;
    size_t m_keptAnswerBytes = 0;
    const Connection* m_serving = nullptr;  // whose call runs now
    bool m_calledThisRound = false;
};

// The reference counting of a server object, not interlocked (single-threaded
// apartment). Locks the module for its life.
template <class T>
class ComObject final : public T {
public:
    template <class... Args>
    explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...)
    {
        if (ServerModule* m = ServerModule::Current())
            m->Lock();
    }
    ~ComObject()
    {
        if (ServerModule* m = ServerModule::Current())
            m->Unlock();
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG left = --m_refs;
        if (left == 0) {
            this->FinalRelease();
            delete this;
        }
        return left;
    }

private:
    ULONG m_refs = 0;
};

// The class object of T: T() then T::FinalConstruct(), no aggregation.
// LockServer counts in the module's lock count.
template <class T>
class ClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* instance = new (std::nothrow) ComObject<T>();
        if (!instance)
            return E_OUTOFMEMORY;
        instance->AddRef();
        HRESULT hr = instance->FinalConstruct();
        if (SUCCEEDED(hr))
            hr = instance->QueryInterface(iid, object);
        instance->Release();
        return hr;
    }
    HRESULT LockServer(bool lock) override
    {
        ServerModule* m = ServerModule::Current();
        if (!m)
            return E_UNEXPECTED;
        if (lock)
            m->Lock();
        else
            m->Unlock();
        return S_OK;
    }

private:
    ULONG m_refs = 0;
};

} // namespace platform::com
