// The WinPopup way's delivery: messages written to the terminal of a logged
// in user, caught on a test terminal (a pty named in a utmp file of a fixture
// host root).
#include "NotifyTestSupport.h"

#include "agent/notify/NotifyWay.h"
#include "platform/netapi32/NetApi32.h"
#include "support/Bounded.h"
#include "support/StepWatchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <utmp.h>

#include <chrono>
#include <cstring>

namespace {

using namespace Kestrion;
using Processor::String;

class TestTerminal {
public:
  explicit TestTerminal(const std::filesystem::path& root) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    std::string name = ::ttyname(slave_);  // /dev/pts/N
    line = name.substr(5);
    // The fixture's /dev/pts is the real one: the terminal node itself is
    // no link, which the messenger would refuse.
    std::filesystem::create_directories(root / "dev");
    if (!std::filesystem::is_symlink(root / "dev" / "pts")) std::filesystem::create_symlink("/dev/pts", root / "dev" / "pts");
    device = name;
    mesg(true);
  }
  ~TestTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  void mesg(bool on) { ::fchmod(slave_, on ? 0620 : 0600); }
  // Output stopped (as by ^S): nothing written to the terminal goes on.
  void stopOutput() { ::tcflow(slave_, TCOOFF); }
  // Everything written to the terminal so far.
  std::string read() {
    std::string all;
    char buffer[4096];
    while (true) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, size_t(n));
    }
    return all;
  }
  std::string line, device;

private:
  int master_ = -1, slave_ = -1;
};

void writeUtmp(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& logins) {
  std::string bytes;
  for (const auto& [user, line] : logins) {
    utmp record{};
    record.ut_type = USER_PROCESS;
    record.ut_pid = 1;
    std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
    std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line);
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  notifytest::writeFile(root / "run" / "utmp", bytes, 0644);
}

// The messages as the terminal shows them, without the header line.
std::vector<std::string> messagesOn(const std::string& screen) {
  std::vector<std::string> out;
  const std::string start = "\r\nMessage from ";
  size_t at = screen.find(start);
  while (at != std::string::npos) {
    size_t body = screen.find(":\r\n", at) + 3;
    size_t next = screen.find(start, body);
    std::string text = screen.substr(body, (next == std::string::npos ? screen.size() : next) - body);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    out.push_back(text);
    at = next;
  }
  return out;
}

class WinPopup : public ::testing::Test {
protected:
  static void SetUpTestSuite() { notifytest::startFramework(); }
  void SetUp() override {
    setenv("VSO_HOST_ROOT", root.Path().c_str(), 1);
    writeUtmp(root.Path(), {{"alice", terminal.line}, {"carol", terminal.line}});
    notifytest::writeFile(root.Path() / "etc" / "passwd",
                          "alice:x:1001:1001::/home/alice:/bin/sh\nbob:x:1002:1002::/home/bob:/bin/sh\n"
                          "carol:x:1003:1003::/home/carol:/bin/sh\ndave:x:1004:1004::/home/dave:/bin/sh\n",
                          0644);
  }
  void TearDown() override { unsetenv("VSO_HOST_ROOT"); }
  testsupport::TempDir root{"kn_hostroot"};
  TestTerminal terminal{root.Path()};
};

TEST_F(WinPopup, LongBodiesGoInPiecesWithAContinuationNote) {
  const std::string more = "\r\nMore information is in the next message...";
  const std::string x849(849, 'x');
  struct Case {
    std::string body;  // UTF-8
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {std::string(850, 'x'), {std::string(850, 'x')}},
      {std::string(851, 'x'), {std::string(850, 'x') + more, "x"}},
      {std::string(1700, 'x'), {std::string(850, 'x') + more, std::string(850, 'x')}},
      {"", {}},
      // A pair of surrogates that the cut would split goes whole into the
      // next piece; one that ends the piece stays in it.
      {x849 + "\U0001F5C4y", {x849 + more, "\U0001F5C4y"}},
      {std::string(848, 'x') + "\U0001F5C4", {std::string(848, 'x') + "\U0001F5C4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    NotifyWinpopupImpl way;
    way.setServer(String("alice"));
    way.setBody(BodyShort, String::fromUtf8(c.body));
    EXPECT_TRUE(way.deliver());
    EXPECT_EQ(messagesOn(terminal.read()), c.pieces);
  }
}

TEST_F(WinPopup, UnknownNameOrMesgNFailsAndSendsNothing) {
  NotifyWinpopupImpl way;
  way.setBody(BodyShort, String(std::string(900, 'y').c_str()));
  way.setServer(String("mallory"));
  EXPECT_FALSE(way.deliver());
  terminal.mesg(false);
  way.setServer(String("alice"));
  EXPECT_FALSE(way.deliver());
  EXPECT_EQ(terminal.read(), "");

  const std::u16string text = u"hi";
  EXPECT_EQ(platform::NetMessageBufferSend(nullptr, u"mallory", nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                           uint32_t(text.size() * 2)),
            platform::NERR_NameNotFound);
}

TEST_F(WinPopup, TerminalControlCharactersAreShownNotObeyed) {
  NotifyWinpopupImpl way;
  way.setServer(String("carol"));
  way.setBody(BodyShort, String(u"Backup\u001b[2J done\nline two \u00e9"));
  ASSERT_TRUE(way.deliver());
  auto messages = messagesOn(terminal.read());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Backup^[[2J done\r\nline two \xc3\xa9");
}

// Each name the message did not reach is one line that says why; nothing is
// written anywhere. A terminal line that is not a character device (a FIFO,
// a file, a link) is refused before anything opens it, so a FIFO cannot
// hold the delivery (a watchdog lets go of an open that waits).
TEST_F(WinPopup, EachNameNotReachedIsALineThatSaysWhy) {
  const std::filesystem::path dev = root.Path() / "dev";
  ASSERT_EQ(::mkfifo((dev / "ttyF0").c_str(), 0620), 0);
  notifytest::writeFile(dev / "ttyR0", "", 0620);
  std::filesystem::create_symlink(terminal.device, dev / "ttyL0");
  writeUtmp(root.Path(), {{"alice", terminal.line}, {"dave", "ttyF0"}, {"erin", "ttyR0"}, {"frank", "ttyL0"}});
  notifytest::writeFile(root.Path() / "etc" / "passwd",
                        "alice:x:1001:1001::/home/alice:/bin/sh\nbob:x:1002:1002::/home/bob:/bin/sh\n", 0644);
  terminal.mesg(false);
  struct Case {
    const char* name;
    std::string said;
  };
  const Case cases[] = {
      {"bob", "the WinPopup message to bob was not sent: bob is not logged in"},
      {"mallory", "the WinPopup message to mallory was not sent: there is no user mallory"},
      {"alice", "the WinPopup message to alice was not sent: alice has messages off (mesg n) on " + terminal.line},
      {"dave", "the WinPopup message to dave was not sent: the terminal /dev/ttyF0 of dave is not a character device "
               "(a FIFO)"},
      {"erin", "the WinPopup message to erin was not sent: the terminal /dev/ttyR0 of erin is not a character device "
               "(a regular file)"},
      {"frank", "the WinPopup message to frank was not sent: the terminal /dev/ttyL0 of frank is not a character device "
                "(a link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifytest::FifoReaderWatchdog watchdog((dev / "ttyF0").string(), std::chrono::seconds(3));
    notifytest::TraceCapture trace;
    NotifyWinpopupImpl way;
    way.setServer(String(c.name));
    way.setBody(BodyShort, String(std::string(900, 'y').c_str()));
    EXPECT_FALSE(way.deliver());
    EXPECT_FALSE(watchdog.stop()) << "the delivery waited in the open of a FIFO";
    const std::string text = trace.text();
    // One line for the name, however many pieces the body has.
    size_t count = 0;
    for (size_t at = text.find("the WinPopup message to"); at != std::string::npos;
         at = text.find("the WinPopup message to", at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << text;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
  }
  EXPECT_EQ(terminal.read(), "");
}

// A terminal that takes nothing (its output stopped, its master never read)
// holds the delivery 5 s and no longer: the line says why, and the e-mail
// after it goes. In a child of its own, killed at twice that.
TEST_F(WinPopup, ATerminalThatTakesNothingIsGivenUpAfterFiveSeconds) {
  constexpr int kLimitMs = 5000;
  terminal.stopOutput();
  const testsupport::BoundedRun run = testsupport::RunBounded(
      [&] {
        notifytest::TraceCapture trace;
        NotifyWinpopupImpl way;
        way.setServer(String("alice"));
        way.setBody(BodyShort, String(std::string(4000, 'z').c_str()));
        const auto start = std::chrono::steady_clock::now();
        bool sent;
        {
          testsupport::StepWatchdog watchdog(std::chrono::milliseconds(2 * kLimitMs));
          sent = way.deliver();
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return std::to_string(sent) + " " + std::to_string(took.count()) + "\n" + trace.text();
      },
      60000);
  ASSERT_TRUE(run.exitedCleanly) << "the delivery was still writing to the terminal after 10 s";
  EXPECT_EQ(run.answer.substr(0, 2), "0 ") << run.answer;
  EXPECT_GE(std::stol(run.answer.substr(2)), kLimitMs - 100) << run.answer;
  EXPECT_NE(run.answer.find("the WinPopup message to alice was not sent: the terminal " + terminal.device +
                            " of alice did not get the message: it did not take the message within 5 s"),
            std::string::npos)
      << run.answer;
}

} // namespace
