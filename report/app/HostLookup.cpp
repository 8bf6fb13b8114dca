/*
 * Resolves a host name to addresses within the calling thread and a time limit. An address literal
 * is answered at once; another name is put into ASCII form and asked on a c-ares channel made for
 * that one call. serve() polls the channel's sockets until the callback marks the shared Pending
 * record done or the time has run out. The channel is destroyed before that record goes out of
 * scope, and what the record holds then decides the outcome.
 */
#include "HostLookup.h"

#include <QElapsedTimer>
#include <QUrl>

#include <ares.h>
#include <poll.h>

#include <cerrno>
#include <mutex>
#include <sys/socket.h>
#include <vector>

namespace {

// Lives on resolve()'s stack while c-ares holds a pointer to it, so the channel must be destroyed
// before resolve() returns.
struct Pending {
    bool done = false;
    int status = ARES_SUCCESS;
    QList<QHostAddress> addresses;
};

// Runs in the calling thread, from inside whichever c-ares call ends the query, ares_destroy()
// included.
void onResult(void* arg, int status, int, ares_addrinfo* result)
{
    auto* pending = static_cast<Pending*>(arg);
    pending->done = true;
    pending->status = status;
    if (status == ARES_SUCCESS && result) {
        for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
            const QHostAddress address(node->ai_addr);
            // Duplicates are dropped and the first occurrence keeps its place, so the resolver's
            // order survives.
            if (!address.isNull() && !pending->addresses.contains(address))
                pending->addresses.append(address);
        }
    }
    // The callback owns the result and has to free it.
    if (result)
        ares_freeaddrinfo(result);
}

// Serves the channel's sockets until the answer is in or `deadline` has passed.
void serve(ares_channel channel, const Pending& pending, const QElapsedTimer& clock, int timeoutMs)
{
    // The query may have ended inside ares_getaddrinfo() already; then nothing is polled.
    while (!pending.done) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events)
                fds.push_back({sockets[i], events, 0});
        }
        // The time left caps c-ares's own next time-out: 2500 ms becomes 2 s and 500000 µs.
        timeval most{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        timeval wait{};
        const timeval* next = ares_timeout(channel, &most, &wait);
        // Rounded up to whole milliseconds, so 1500 µs waits 2 ms; rounding down would turn 400 µs
        // into 0 and spin.
        const int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        const int ready = poll(fds.data(), fds.size(), waitMs);
        // An interrupted poll is handled like a time-out, and the next round works out the time
        // left afresh.
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its own time-outs
            continue;
        }
        for (const pollfd& fd : fds) {
            if (!fd.revents)
                continue;
            // An error or hang-up counts as both readable and writable, so that c-ares meets the
            // failure itself.
            const bool in = (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool out = (fd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
            ares_process_fd(channel, in ? fd.fd : ARES_SOCKET_BAD, out ? fd.fd : ARES_SOCKET_BAD);
            if (pending.done)
                return;
        }
    }
}

} // namespace

HostLookup::Result HostLookup::resolve(const QString& name, int timeoutMs)
{
    Result result;
    const QHostAddress literal(name);
    if (!literal.isNull()) {
        result.outcome = Found;
        result.addresses = {literal};
        return result;
    }
    const QByteArray ace = QUrl::toAce(name);
    // The outcome keeps its default, Failed, here and in the two start-up failures below.
    if (ace.isEmpty()) {
        result.reason = QStringLiteral("it is no host name");
        return result;
    }
    static std::once_flag once;
    static int libraryStatus = ARES_SUCCESS;
    // The library is set up once per process, and its status is kept: after a failure, later calls
    // report it without another try.
    std::call_once(once, [] { libraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    if (libraryStatus != ARES_SUCCESS) {
        result.reason = QStringLiteral("the resolver cannot start (%1)").arg(QString::fromLatin1(ares_strerror(libraryStatus)));
        return result;
    }
    ares_channel channel = nullptr;
    ares_options options{};
    const int initStatus = ares_init_options(&channel, &options, 0);
    if (initStatus != ARES_SUCCESS) {
        result.reason = QStringLiteral("the resolver cannot start (%1)").arg(QString::fromLatin1(ares_strerror(initStatus)));
        return result;
    }
    QElapsedTimer clock;
    clock.start();
    Pending pending;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel, ace.constData(), nullptr, &hints, &onResult, &pending);
    serve(channel, pending, clock, timeoutMs);
    // Read before ares_destroy(), whose callback also sets done; read afterwards, a time-out would
    // pass for a failed look-up.
    const bool answered = pending.done;
    // Ends whatever is still asked; the callback then sees ARES_EDESTRUCTION.
    ares_destroy(channel);

    if (!answered) {
        result.outcome = TimedOut;
        result.reason = QStringLiteral("its look-up gave no answer within %1 ms").arg(timeoutMs);
    } else if (pending.status == ARES_SUCCESS && !pending.addresses.isEmpty()) {
        result.outcome = Found;
        result.addresses = pending.addresses;
    } else if (pending.status == ARES_SUCCESS || pending.status == ARES_ENOTFOUND || pending.status == ARES_ENODATA
               || pending.status == ARES_ENONAME) {
        // A successful answer without a usable address lands here too, so Found always brings at
        // least one.
        result.outcome = NotFound;
        result.reason = QStringLiteral("the name does not resolve");
    } else {
        result.outcome = Failed;
        result.reason = QStringLiteral("its look-up failed (%1)").arg(QString::fromLatin1(ares_strerror(pending.status)));
    }
    return result;
}
