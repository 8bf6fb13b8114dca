// The application's quit with a proxy lookup that hangs: libproxy is stood in
// for by this program (its functions here take the place of the library's), and
// the stand-in answers only when the test lets it.
#include "test_http_support.h"

#include "ProxyInfo.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <proxy.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

using namespace uploadtest;

namespace {

// The gate the stand-in's lookups wait at.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    int answered = 0;
};

Gate& gate()
{
    static Gate* g = new Gate;  // lookups left behind may still use it at the exit
    return *g;
}

int s_factory = 0;

} // namespace

extern "C" {

pxProxyFactory* px_proxy_factory_new(void)
{
    return reinterpret_cast<pxProxyFactory*>(&s_factory);
}

void px_proxy_factory_free(pxProxyFactory*) {}

char** px_proxy_factory_get_proxies(pxProxyFactory*, const char*)
{
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    ++g.entered;
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return g.open; });
    ++g.answered;
    g.changed.notify_all();
    char** proxies = static_cast<char**>(std::calloc(2, sizeof(char*)));
    proxies[0] = strdup("http://127.0.0.1:3128");
    return proxies;
}

void px_proxy_factory_free_proxies(char** proxies)
{
    for (char** p = proxies; p != nullptr && *p != nullptr; ++p)
        std::free(*p);
    std::free(proxies);
}

} // extern "C"

namespace {

class ProxyQuitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(m_tmp.isValid());
        {
            Gate& g = gate();
            const std::lock_guard<std::mutex> lock(g.mutex);
            g.open = false;
            g.entered = 0;
            g.answered = 0;
        }
        // No proxy in the registry store: the user's configuration comes from libproxy.
        m_env.push_back(std::make_unique<ScopedEnv>("VSO_REGISTRY_DIR", m_tmp.filePath("system")));
    }
    void TearDown() override
    {
        // Let every lookup end, so that none is left running into the next test.
        Gate& g = gate();
        std::unique_lock<std::mutex> lock(g.mutex);
        g.open = true;
        g.changed.notify_all();
        g.changed.wait_for(lock, std::chrono::seconds(60), [&] { return g.answered >= g.entered; });
        m_env.clear();
    }

    QTemporaryDir m_tmp;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// Runs the application's loop until it quits; the quit is asked at once.
qint64 QuitNow()
{
    QElapsedTimer timer;
    timer.start();
    QTimer::singleShot(0, &app(), &QCoreApplication::quit);
    QCoreApplication::exec();
    return timer.elapsed();
}

TEST_F(ProxyQuitTest, TheQuitLeavesAHangingLookupBehind)
{
    LogCapture log;
    QPointer<Vessora::CInitAutoProxyThread> thread =
        Vessora::createAutoProxyThread(QStringLiteral("https://reports.example/corvath/crash_report"), QString());
    ASSERT_FALSE(thread.isNull());
    int emitted = 0;
    QObject receiver;
    QObject::connect(thread.data(), &Vessora::CInitAutoProxyThread::proxyDetected, &receiver,
                     [&](bool, const QString&, uint) { ++emitted; });
    thread->start();
    {
        Gate& g = gate();
        std::unique_lock<std::mutex> lock(g.mutex);
        ASSERT_TRUE(g.changed.wait_for(lock, std::chrono::seconds(60), [&] { return g.entered > 0; }))
            << "the lookup never asked libproxy";
    }
    // On its own the stand-in would answer after a minute: a quit that waited for
    // it would show here as far beyond the bound.
    std::thread watchdog([] {
        Gate& g = gate();
        std::unique_lock<std::mutex> lock(g.mutex);
        if (!g.changed.wait_for(lock, std::chrono::seconds(60), [&] { return g.open; })) {
            g.open = true;
            g.changed.notify_all();
        }
    });
    const qint64 elapsed = QuitNow();
    EXPECT_LT(elapsed, Vessora::kQuitWaitMs + 15000) << "the quit waited for the lookup";
    EXPECT_TRUE(thread.isNull()) << "the thread object goes with the quit";
    EXPECT_EQ(log.count("it is left behind."), 1);

    // The lookup ends later on its own; nothing it touches has gone (the sanitizer
    // would tell), and it reports nothing to a quit application.
    {
        Gate& g = gate();
        std::unique_lock<std::mutex> lock(g.mutex);
        g.open = true;
        g.changed.notify_all();
        ASSERT_TRUE(g.changed.wait_for(lock, std::chrono::seconds(60), [&] { return g.answered >= 2; }));
    }
    watchdog.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
}

TEST_F(ProxyQuitTest, ALookupThatEndsInTimeIsWaitedFor)
{
    {
        Gate& g = gate();
        const std::lock_guard<std::mutex> lock(g.mutex);
        g.open = true;
    }
    LogCapture log;
    QPointer<Vessora::CInitAutoProxyThread> thread =
        Vessora::createAutoProxyThread(QStringLiteral("http://reports.example/corvath/crash_report"), QString());
    ASSERT_FALSE(thread.isNull());
    bool found = false;
    QString host;
    uint port = 0;
    QObject receiver;
    QObject::connect(thread.data(), &Vessora::CInitAutoProxyThread::proxyDetected, &receiver,
                     [&](bool f, const QString& h, uint p) {
                         found = f;
                         host = h;
                         port = p;
                     });
    QEventLoop loop;
    QObject::connect(thread.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    EXPECT_TRUE(thread.isNull());
    EXPECT_TRUE(found);
    EXPECT_EQ(host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(port, 3128u);
    EXPECT_EQ(log.count("<<<<<<<<<<<<<<<<<<<<<<<<auto proxy was detected!"), 1);
    EXPECT_LT(QuitNow(), Vessora::kQuitWaitMs + 15000);
    EXPECT_EQ(log.count("it is left behind."), 0);
}

} // namespace
