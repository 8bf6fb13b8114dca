// KestrionNotify delivers or says why: subjects in several scripts, log
// lines 8-bit cannot carry, wrong passwords, dropped and silent servers,
// certificate pins, start-up failures, POP-before-SMTP against a real POP3
// server and large logs, each through the built program.
#include "AgentRunFixture.h"
#include "../network/EximServer.h"

#include <optional>

namespace {

using namespace agentrun;
using mailtest::readFile;
namespace fs = std::filesystem;

// The text of RFC 2047 "Q" words (UTF-8), folded over several lines.
std::string decodeQWords(const std::string& value) {
  std::string out;
  for (size_t at = value.find("=?UTF-8?Q?"); at != std::string::npos; at = value.find("=?UTF-8?Q?", at)) {
    at += 10;
    const size_t end = value.find("?=", at);
    for (size_t i = at; i < end; ++i) {
      if (value[i] == '_') out += ' ';
      else if (value[i] == '=' && i + 2 < end) out += char(std::stoi(value.substr(i + 1, 2), nullptr, 16)), i += 2;
      else out += value[i];
    }
    at = end + 2;
  }
  return out;
}


TEST_F(AgentRun, LongSubjectsInEveryScriptReachTheServerFoldedAndWhole) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const std::string subjects[] = {
      "Sauvegarde nocturne des données de l'équipe comptabilité terminée à l'heure prévue",
      "Nächtliche Datensicherung für Größenänderungen der Übersichtsdateien abgeschlossen",
      "Ночное резервное копирование бухгалтерии завершено успешно и без ошибок",
      "経理部の夜間バックアップが予定どおり正常に完了しました。詳細はログを確認してください",
      "Νυχτερινό αντίγραφο ασφαλείας ολοκληρώθηκε 🗄️ χωρίς σφάλματα στο λογιστήριο",
  };
  size_t n = 0;
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(subject);
    writeNotifySettings(smtp.port, kAllModes, auth() + " subject=\"" + xmlAttribute(subject) + "\"");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    ++n;
    ASSERT_EQ(mails().size(), n);
    const std::string raw = mails().back();
    // Folded into several encoded words, each line short enough.
    EXPECT_NE(raw.find("?=\r\n =?UTF-8?Q?"), std::string::npos) << raw.substr(0, 600);
    EXPECT_EQ(readFile(out() / (std::to_string(n) + ".subject")), subject);
  }
}

TEST_F(AgentRun, LogLinesThat8BitCannotCarryArriveWhole) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  const std::string longWord(5000, 'x');
  struct Case {
    const char* name;
    std::string message;  // as the engine's script writes it
    std::string expected; // what the decoded body must hold
  };
  const Case cases[] = {
      {"a 5000-byte line", "é" + longWord + "ü", "é" + longWord + "ü"},
      {"a line of only a dot", "first\\n.\\nlast", "first\r\n.\r\nlast"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript("signal\naccept timeout=20000\nlog id=1 level=2 message=\"" + c.message + "\"\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    ++n;
    ASSERT_EQ(mails().size(), n);
    std::string body = readFile(out() / (std::to_string(n) + ".body"));
    EXPECT_NE(body.find(c.expected), std::string::npos) << body.substr(0, 400);
    EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << body.substr(0, 400);
  }
}

// Against Exim, which takes mail only over TLS from an authenticated user: a
// long subject in another script and a log line longer than SMTP allows
// arrive whole; a wrong password is said, and nothing is queued.
TEST_F(AgentRun, EximTakesTheMailOverStartTlsWithAuth) {
  MAILTEST_REQUIRE_EXIM();
  // Exim runs as its own user: it must read its folder and the key.
  ::chmod(home.path().c_str(), 0755);
  ::chmod(certDir->Path().c_str(), 0755);
  ::chmod(certs->key("good").c_str(), 0644);
  const std::string subject = "Sauvegarde nocturne des données de l'équipe comptabilité terminée à l'heure prévue";
  const std::string longWord = "é" + std::string(5000, 'x') + "ü";
  writeScript("signal\naccept timeout=20000\nlog id=1 level=2 message=\"" + longWord + "\"\nexit 0\n");
  struct Case {
    const char* name;
    std::string password;
    bool delivered;
  };
  const Case cases[] = {{"the right password", "s3cret", true}, {"a wrong password", "wr0ng-pass", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home.path() / "exim" / (c.delivered ? "right" : "wrong");
    mailtest::EximServer exim(dir, mailtest::eximConfig(dir, *certs, true), false);
    writeNotifySettings(exim.port, kAllModes,
                        "user=\"agent\" password=\"" + Kestrion::encodeStoredPassword(c.password) + "\" subject=\"" +
                            xmlAttribute(subject) + "\"");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_EQ(r.exitCode, 0);
    const auto queued = exim.queued();
    EXPECT_EQ(r.stderrText.find("wr0ng-pass"), std::string::npos);
    if (!c.delivered) {
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: e-mail to <ops@example.org> through 127.0.0.1:" +
                                            std::to_string(exim.port) + " failed at AUTH (code 11): 535").size(),
                1u)
          << r.stderrText;
      continue;
    }
    EXPECT_EQ(r.stderrText, "");
    ASSERT_EQ(queued.size(), 1u);
    const std::string& header = queued[0].first;
    EXPECT_NE(header.find("-auth_id agent\n"), std::string::npos) << header;
    EXPECT_NE(header.find("-tls_cipher "), std::string::npos) << header;
    // The subject's folded lines, as Exim keeps them.
    const size_t from = header.find("Subject: ");
    ASSERT_NE(from, std::string::npos) << header;
    size_t end = header.find('\n', from);
    while (end + 1 < header.size() && (header[end + 1] == ' ' || header[end + 1] == '\t')) end = header.find('\n', end + 1);
    const std::string value = header.substr(from, end - from);
    EXPECT_NE(value.find("?=\n =?UTF-8?Q?"), std::string::npos) << value;
    EXPECT_EQ(decodeQWords(value), subject);
    EXPECT_NE(header.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos) << header;
    const std::string body = decodeQuotedPrintable(queued[0].second.substr(queued[0].second.find('\n') + 1));
    EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << body.substr(0, 400);
    EXPECT_NE(body.find(longWord + "\n"), std::string::npos) << body.substr(0, 400);
  }
}

// Against an Exim as strict as careful sites set it (the HELO name a fully
// qualified name or an address literal, header syntax checked, SMTPUTF8 on
// or off), the program runs on a host whose name is short, "backup01": the
// EHLO argument is the host's full name where its hosts file gives one,
// else the connection's address literal; display names reach the header
// whole and the envelope bare; an address beyond ASCII goes with SMTPUTF8
// or is refused before MAIL FROM.
TEST_F(AgentRun, StrictEximTakesTheMailFromAHostOfShortName) {
  MAILTEST_REQUIRE_EXIM();
  if (::geteuid() != 0) GTEST_SKIP() << "a host name of its own (a UTS namespace) needs root";
  ::chmod(home.path().c_str(), 0755);
  encryption = "none";
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const fs::path shortHosts = home.path() / "hosts-short";
  const fs::path fullHosts = home.path() / "hosts-full";
  notifytest::writeFile(shortHosts, "127.0.0.1 localhost\n127.0.1.1 backup01\n", 0644);
  notifytest::writeFile(fullHosts, "127.0.0.1 localhost\n127.0.1.1 backup01.corp.example backup01\n", 0644);
  hostName = "backup01";
  struct Case {
    const char* name;
    fs::path hosts;
    bool smtpUtf8;
    std::string from, address;
    const char* helo;
    std::vector<std::string> recipients;  // as queued; none: nothing queued
    std::vector<std::string> headerLines;  // in every queued message's header
    std::string failure;                   // the line on standard error, if any
  };
  const Case cases[] = {
      {"short name, display names", shortHosts, true, "Backup Agent <agent@example.org>",
       "\"Ops, Backup\" <ops@example.org>; OpsTeam <team@example.org>", "[127.0.0.1]",
       {"ops@example.org", "team@example.org"}, {"From: Backup Agent <agent@example.org>\n"}, ""},
      {"full name from the hosts file", fullHosts, false, "agent@example.org", "ops@example.org",
       "backup01.corp.example", {"ops@example.org"}, {"From: <agent@example.org>\n", "To: <ops@example.org>\n"}, ""},
      {"address beyond ASCII, SMTPUTF8 offered", shortHosts, true, "\"Müller, Jörg\" <agent@example.org>",
       "Jörg Müller <jörg@example.org>", "[127.0.0.1]", {"jörg@example.org"},
       {"-smtputf8\n", "From: =?UTF-8?B?TcO8bGxlciwgSsO2cmc=?= <agent@example.org>\n",
        "To: =?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <jörg@example.org>\n"},
       ""},
      {"address beyond ASCII, no SMTPUTF8", shortHosts, false, "agent@example.org", "jörg@example.org", "",
       {}, {},
       "failed at MAIL FROM (code 20): the address <jörg@example.org> is not ASCII and the server does not offer "
       "SMTPUTF8"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home.path() / "strict" / std::to_string(++n);
    mailtest::EximServer exim(dir, mailtest::eximStrictConfig(dir, c.smtpUtf8), false);
    hostsFile = c.hosts.string();
    mailFrom = xmlAttribute(c.from);
    mailAddress = xmlAttribute(c.address);
    writeNotifySettings(exim.port, kAllModes);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    exim.stop();
    const auto queued = exim.queued();
    ASSERT_EQ(queued.size(), c.recipients.size()) << r.stderrText << readFile(dir / "log" / "rejectlog");
    if (c.recipients.empty()) {
      EXPECT_EQ(r.stderrText, "KestrionNotify: e-mail to <jörg@example.org> through 127.0.0.1:" +
                                  std::to_string(exim.port) + " " + c.failure + "\n");
      continue;
    }
    EXPECT_EQ(r.stderrText, "");
    std::vector<std::string> recipients;
    for (const auto& [header, data] : queued) {
      EXPECT_NE(header.find(std::string("--helo_name ") + c.helo + "\n"), std::string::npos) << header;
      // The envelope's sender, bare.
      EXPECT_NE(header.find("\n<agent@example.org>\n"), std::string::npos) << header;
      for (const std::string& line : c.headerLines) EXPECT_NE(header.find(line), std::string::npos) << line << header;
      for (const std::string& to : c.recipients)
        if (header.find("XX\n1\n" + to + "\n") != std::string::npos) recipients.push_back(to);
    }
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, c.recipients);
    if (c.recipients.size() == 2) {
      std::string all = queued[0].first + queued[1].first;
      EXPECT_NE(all.find("To: \"Ops, Backup\" <ops@example.org>\n"), std::string::npos) << all;
      EXPECT_NE(all.find("To: OpsTeam <team@example.org>\n"), std::string::npos) << all;
    }
  }
}

TEST_F(AgentRun, EveryFailedDeliverySaysWhyOnStandardError) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  HostileServer dropping("drop-data");
  HostileServer endless("endless");
  HostileServer trickling("trickle", root() / "trickle.held");
  HostileServer unanswered("backlog", root() / "backlog.held");
  struct Case {
    const char* name;
    const HostileServer* peer;  // that measures how long it was held
    uint16_t port;
    std::string encryptionType;
    std::string extra;
    std::string timeoutMs;
    std::vector<std::string> expected;  // parts of the one failure line
    bool waitsTheLimit;                 // ends when the limit runs out, and says so
  };
  const std::string wrongPassword = "user=\"agent\" password=\"" + Kestrion::encodeStoredPassword("wr0ng-pass") + "\"";
  const Case cases[] = {
      {"wrong password", nullptr, smtp.port, "tls", wrongPassword, "", {"failed at AUTH (code 11): 535"}, false},
      {"connection dropped in the message", nullptr, dropping.port, "none", "", "5000", {"failed at "}, false},
      {"greeting line that never ends", nullptr, endless.port, "none", "", "5000", {"failed at greeting (code 4)"},
       false},
      {"greeting one byte at a time", &trickling, trickling.port, "none", "", "2000",
       {"failed at greeting (code 4): no reply within 2000 ms, received: 220"}, true},
      {"a connect that is never answered", &unanswered, unanswered.port, "none", "", "2000",
       {"failed at connect (code 3): no reply within 2000 ms"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProductSettings((root() / "engine.sh").string(), c.timeoutMs);
    encryption = c.encryptionType;
    writeNotifySettings(c.port, kAllModes, c.extra);
    writeScript("signal\naccept timeout=20000\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    // A limit set here ends the wait, with room for a loaded machine.
    if (!c.timeoutMs.empty() && !c.waitsTheLimit) {
      EXPECT_LT(r.elapsedMs, 10 * std::stol(c.timeoutMs)) << r.stderrText;
    }
    // The line names the limit the run held, and the peer, which would hold
    // the client for 30 s, saw it go after the limit and before a doubled
    // one, each less a tenth: the peer starts its measure a little after the
    // client starts its wait.
    if (c.waitsTheLimit) {
      std::smatch named;
      ASSERT_TRUE(std::regex_search(r.stderrText, named, std::regex("no reply within ([0-9]+) ms"))) << r.stderrText;
      const long limitMs = std::stol(named[1]);
      EXPECT_EQ(limitMs, std::stol(c.timeoutMs));
      const std::vector<long> held = c.peer->heldMs(1);
      ASSERT_EQ(held.size(), 1u) << "clients the peer saw go";
      EXPECT_GE(held[0], limitMs - limitMs / 10);
      EXPECT_LT(held[0], 2 * limitMs - limitMs / 10);
    }
    // The exit code stays the engine's.
    EXPECT_EQ(r.exitCode, 0);
    auto lines = linesWith(r.stderrText, "KestrionNotify: e-mail to <ops@example.org> through 127.0.0.1:" +
                                             std::to_string(c.port) + " failed at ");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    for (const std::string& part : c.expected) EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("wr0ng-pass"), std::string::npos);
    EXPECT_EQ(r.stderrText.find("wr0ng-pass"), std::string::npos);
  }
  EXPECT_TRUE(mails().empty());
}

// The same line reaches the system log: through syslog(3) to /dev/log,
// here a socket of the test's in a private mount namespace of the child.
TEST_F(AgentRun, FailedDeliveryWritesOneLineToTheSystemLog) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes,
                      "user=\"agent\" password=\"" + Kestrion::encodeStoredPassword("wr0ng-pass") + "\"");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  SystemLogRun r = runWithSystemLog({backupTask()});
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.run.finished) << r.run.elapsedMs;
  EXPECT_EQ(r.run.exitCode, 0);
  EXPECT_LT(r.run.elapsedMs, kRunLimitMs);
  const std::string failure = "e-mail to <ops@example.org> through 127.0.0.1:" + std::to_string(smtp.port) +
                              " failed at AUTH (code 11): 535";
  auto lines = linesWith(r.run.stderrText, "KestrionNotify: " + failure);
  ASSERT_EQ(lines.size(), 1u) << r.run.stderrText;
  const std::string said = lines[0].substr(std::string("KestrionNotify: ").size());
  // One datagram of the user facility at error level, tagged with the
  // program and its process, that holds the line as standard error has it.
  std::vector<std::string> logged;
  for (const std::string& d : r.systemLog)
    if (d.find(failure) != std::string::npos) logged.push_back(d);
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(r.systemLog);
  const std::string& line = logged[0];
  EXPECT_EQ(line.rfind("<11>", 0), 0u) << line;
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(KestrionNotify\[[0-9]+\]: )"))) << line;
  EXPECT_EQ(line.substr(line.size() - said.size()), said) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  for (const std::string& d : r.systemLog) EXPECT_EQ(d.find("wr0ng-pass"), std::string::npos) << d;
  EXPECT_EQ(r.run.stderrText.find("wr0ng-pass"), std::string::npos);
  EXPECT_TRUE(mails().empty());
}

TEST_F(AgentRun, SilentServerFailsEveryRecipientAfterOneWait) {
  HostileServer silent("silent", root() / "silent.held");
  const int limitMs = 2000;
  writeProductSettings((root() / "engine.sh").string(), std::to_string(limitMs));
  encryption = "none";
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  // A port that refuses at once: no wait, and each recipient is tried.
  std::string three = "ops@example.org; two@example.org; three@example.org";
  auto settings = [&](uint16_t port) {
    std::string xml = "<config><notify><email address=\"" + three + "\" from=\"agent@example.org\" server=\"127.0.0.1\" "
                      "server-port=\"" + std::to_string(port) + "\" encryption-type=\"none\" long_format=\"1\">"
                      "<notify_mode " + std::string(kAllModes) + "/></email></notify></config>";
    notifytest::writeFile(home.storage() / "common.config", xml, 0600);
  };
  uint16_t closedPort;
  {
    HostileServer gone("silent");
    closedPort = gone.port;
  }
  settings(closedPort);
  CapturedRun refused = runCaptured({backupTask()});
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(linesWith(refused.stderrText, "failed at connect").size(), 3u) << refused.stderrText;

  settings(silent.port);
  CapturedRun r = runCaptured({backupTask()});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  auto lines = linesWith(r.stderrText, "failed at greeting (code 4): no reply within 2000 ms");
  ASSERT_EQ(lines.size(), 3u) << r.stderrText;
  EXPECT_NE(lines[2].find("<three@example.org>"), std::string::npos) << lines[2];
  // One wait for the three recipients, not three: the server, which would
  // hold the client for ever, saw one client, gone after the limit and before
  // a doubled one, each less a tenth (the server's measure starts a little
  // after the client's wait).
  const std::vector<long> held = silent.heldMs(1);
  ASSERT_EQ(held.size(), 1u) << "clients the server saw go";
  EXPECT_GE(held[0], limitMs - limitMs / 10);
  EXPECT_LT(held[0], 2 * limitMs - limitMs / 10);
}

TEST_F(AgentRun, CertificateOfAnotherNameIsRefusedAndPinsNothing) {
  // A self-signed certificate for another name, then the server's own
  // self-signed one on the same port, then a different one there.
  mailtest::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other.example -addext "
                "subjectAltName=DNS:other.example -keyout " + (root() / "other.key").string() + " -out " +
                (root() / "other.pem").string());
  setenv("SSL_CERT_FILE", (root() / "none.pem").c_str(), 1);
  encryption = "ssl";
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  // The remembered hashes live in the user's registry hive (see the README).
  auto pins = [&] {
    std::string all;
    if (!fs::exists(home.path() / "config")) return all;
    for (const auto& e : fs::recursive_directory_iterator(home.path() / "config"))
      if (e.is_regular_file() && readFile(e.path()).find("CertHash") != std::string::npos) all += e.path().string();
    return all;
  };
  uint16_t port;
  {
    mailtest::SmtpServer other("ssl", out(), (root() / "other.pem").string(), (root() / "other.key").string());
    port = other.port;
    writeNotifySettings(port, kAllModes);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    auto lines = linesWith(r.stderrText, "failed at TLS handshake");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(pins(), "");
  }
  struct Step {
    const char* name;
    std::string cert, key;
    bool delivered;
  };
  const Step steps[] = {
      {"the server's own certificate is pinned", certs->pem("self1"), certs->key("self1"), true},
      {"the pinned one again", certs->pem("self1"), certs->key("self1"), true},
      {"another certificate on the pinned port", certs->pem("self2"), certs->key("self2"), false},
  };
  int n = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // Each server counts its messages from 1: a folder of its own.
    const fs::path received = out() / std::to_string(++n);
    fs::create_directories(received);
    mailtest::SmtpServer server("ssl", received, st.cert, st.key, "", port);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(notifytest::receivedMessages(received).size(), st.delivered ? 1u : 0u) << r.stderrText;
    const auto failed = linesWith(r.stderrText, "failed at TLS handshake");
    EXPECT_EQ(failed.size(), st.delivered ? 0u : 1u) << r.stderrText;
    EXPECT_NE(pins(), "");
    // A changed certificate says so, and where the old one is remembered.
    if (!failed.empty()) {
      const std::string server = "127.0.0.1:" + std::to_string(port);
      EXPECT_NE(failed[0].find("it differs from the certificate remembered for " + server +
                               "; to trust the new one, clear the value CertHash of "
                               "HKEY_CURRENT_USER\\Software\\KestrionNotify\\RecentConnections\\" + server),
                std::string::npos)
          << failed[0];
    }
  }
}

// A certificate no trusted authority signs is taken on first use with one
// line, on standard error and in the system log (a warning), that names the
// server and the certificate's SHA-256 fingerprint, before the password goes
// to it; the run that meets the remembered one again says nothing of it.
TEST_F(AgentRun, CertificateTakenOnFirstUseIsSaidOnStandardErrorAndInTheSystemLog) {
  setenv("SSL_CERT_FILE", (root() / "none.pem").c_str(), 1);
  encryption = "ssl";
  mailtest::SmtpServer server("ssl", out(), certs->pem("self1"), certs->key("self1"), "agent:s3cret");
  writeNotifySettings(server.port, kAllModes, auth());
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const std::string fingerprint = mailtest::sha256FingerprintOf(certs->pem("self1"));
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  const std::string said = "the certificate of 127.0.0.1:" + std::to_string(server.port) +
                           " is signed by no trusted authority (self-signed certificate); it was taken on first use "
                           "and is now remembered: SHA-256 fingerprint " + fingerprint;
  SystemLogRun r = runWithSystemLog({backupTask()});
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.run.finished) << r.run.elapsedMs;
  EXPECT_EQ(r.run.exitCode, 0);
  EXPECT_EQ(linesWith(r.run.stderrText, "first use"), std::vector<std::string>{"KestrionNotify: " + said})
      << r.run.stderrText;
  std::vector<std::string> logged;
  for (const std::string& d : r.systemLog)
    if (d.find("first use") != std::string::npos) logged.push_back(d);
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(r.systemLog);
  // The user facility at warning level.
  EXPECT_EQ(logged[0].rfind("<12>", 0), 0u) << logged[0];
  EXPECT_EQ(logged[0].substr(logged[0].size() - said.size()), said) << logged[0];
  ASSERT_EQ(mails().size(), 1u) << r.run.stderrText;
  EXPECT_NE(envelopes()[0].find("auth 1"), std::string::npos);

  CapturedRun again = runCaptured({backupTask()});
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(linesWith(again.stderrText, "first use"), std::vector<std::string>{}) << again.stderrText;
  EXPECT_EQ(mails().size(), 2u) << again.stderrText;
}

// The login takes what the server offers: PLAIN alone (as a server whose
// SASL is dovecot's by default) delivers; CRAM-MD5 alone, or no AUTH while a
// password is set, is one line that names both sides, and no AUTH is sent.
TEST_F(AgentRun, LoginFollowsTheMechanismsTheServerOffers) {
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const struct {
    const char* name;
    const char* offer;
    bool delivered;
    std::string failure;
    const char* attempts;  // the AUTH commands the server saw
  } cases[] = {
      {"only PLAIN", "auth=PLAIN", true, "", "PLAIN\n"},
      {"only CRAM-MD5", "auth=CRAM-MD5", false,
       "failed at AUTH (code 18): the server offers AUTH CRAM-MD5; this agent speaks LOGIN and PLAIN", ""},
      {"no AUTH", "auth=none", false,
       "failed at AUTH (code 18): the server offers no authentication (no AUTH in its EHLO reply); this agent speaks "
       "LOGIN and PLAIN",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path received = out() / std::to_string(++n);
    fs::create_directories(received);
    mailtest::SmtpServer smtp("starttls", received, certs->pem("good"), certs->key("good"), "agent:s3cret", 0,
                              {c.offer});
    writeNotifySettings(smtp.port, kAllModes, auth());
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    const auto env = notifytest::receivedMessages(received, ".env");
    EXPECT_EQ(env.size(), c.delivered ? 1u : 0u) << r.stderrText;
    if (c.delivered && env.size() == 1) {
      EXPECT_EQ(r.stderrText, "");
      EXPECT_NE(env[0].find("tls 1\nauth 1\n"), std::string::npos) << env[0];
      EXPECT_EQ(readFile(received / "1.login"), "agent");
    } else if (!c.delivered) {
      EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: e-mail to <ops@example.org> through 127.0.0.1:" +
                                            std::to_string(smtp.port) + " " + c.failure)
                    .size(),
                1u)
          << r.stderrText;
    }
    EXPECT_EQ(readFile(received / "auth.log"), c.attempts);
  }
}

// Every connection that fails says why: the resolver's words, a refused
// port, and OpenSSL's reason for a TLS failure (the verification error or
// the server's alert), over SSL and STARTTLS alike.
TEST_F(AgentRun, EveryConnectionFailureNamesItsReason) {
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  mailtest::datedCertificate(*certs, "expired-leaf", "20200101000000Z", "20200201000000Z", "ca");
  uint16_t closedPort;
  {
    HostileServer gone("silent");
    closedPort = gone.port;
  }
  struct Case {
    const char* name;
    std::string host;
    std::string mode;  // of the SMTP server ("tls10": a TLS server of 1.0 only); "" for none
    std::string cert;
    std::string encryptionType;
    std::string failure;
  };
  const Case cases[] = {
      {"a host name that does not resolve", "no-such-host.invalid", "", "", "none",
       "failed at connect (code 2): the host name is not known ("},
      {"a refused port", "127.0.0.1", "", "", "none", "failed at connect (code 3): connection refused"},
      {"a certificate of another name, SSL", "127.0.0.1", "ssl", "wrong", "ssl",
       "failed at TLS handshake (code 3): The server's certificate is not trusted: IP address mismatch"},
      {"a certificate of another name, STARTTLS", "127.0.0.1", "starttls", "wrong", "tls",
       "failed at TLS handshake (code 3): The server's certificate is not trusted: IP address mismatch"},
      {"an expired certificate", "127.0.0.1", "starttls", "expired-leaf", "tls",
       "failed at TLS handshake (code 3): The server's certificate is not trusted: certificate has expired"},
      {"a server of TLS 1.0 only", "127.0.0.1", "tls10", "good", "ssl",
       "failed at TLS handshake (code 3): tlsv1 alert protocol version"},
      {"SSL against a STARTTLS port", "127.0.0.1", "starttls", "good", "ssl",
       "failed at TLS handshake (code 3): wrong version number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<mailtest::SmtpServer> smtp;
    std::optional<mailtest::TlsServer> tls;
    if (c.mode == "tls10") tls.emplace(c.mode, certs->pem(c.cert), certs->key(c.cert));
    else if (!c.mode.empty()) smtp.emplace(c.mode, out(), certs->pem(c.cert), certs->key(c.cert));
    const uint16_t port = smtp ? smtp->port : tls ? tls->port : closedPort;
    const std::string xml = "<config><notify><email address=\"ops@example.org\" from=\"agent@example.org\" server=\"" +
                            c.host + "\" server-port=\"" + std::to_string(port) + "\" encryption-type=\"" +
                            c.encryptionType + "\" long_format=\"1\"><notify_mode " + kAllModes +
                            "/></email></notify></config>";
    notifytest::writeFile(home.storage() / "common.config", xml, 0600);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    const auto lines = linesWith(r.stderrText, "KestrionNotify: e-mail to <ops@example.org> through " + c.host + ":" +
                                                   std::to_string(port) + " " + c.failure);
    EXPECT_EQ(lines.size(), 1u) << r.stderrText;
    // The resolver's words follow, whatever this host's resolver says.
    if (c.host != "127.0.0.1" && lines.size() == 1) {
      EXPECT_GT(lines[0].size(), lines[0].find(c.failure) + c.failure.size() + 1) << lines[0];
    }
  }
  EXPECT_TRUE(mails().empty());
}

TEST_F(AgentRun, StartUpFailuresNameWhatIsMissing) {
  struct Case {
    const char* name;
    std::string engine;
    std::string env;
    int exitCode;
    std::string expected;
  };
  notifytest::writeFile(root() / "lazy-engine.sh", "#!/bin/sh\nexec " KN_STANDIN_ENGINE " --server=elsewhere \"$@\"\n",
                        0700);
  const Case cases[] = {
      {"no engine", (root() / "no-such-engine").string(), "", 20,
       "KestrionNotify: the engine " + (root() / "no-such-engine").string() + " cannot be started: it does not exist"},
      {"an engine that never lets the agent in", (root() / "lazy-engine.sh").string(), "", 97,
       "KestrionNotify: the engine " + (root() / "lazy-engine.sh").string() +
           " ended with exit code 97 before the agent could connect to its server \"kn_e2e\""},
      {"no resource library", (root() / "engine.sh").string(), "KN_ARCHIVE_DIR", 70,
       "KestrionNotify: cannot start: the resource library resource.dll cannot be loaded (registry value "
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvath\\KestrionHome\\CommonComponents\\resource.dll)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProductSettings(c.engine);
    if (!c.env.empty()) unsetenv(c.env.c_str());
    unsetenv("KN_STANDIN_SCRIPT");
    CapturedRun r = runCaptured({});
    setenv("KN_ARCHIVE_DIR", (root() / "archive").c_str(), 1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.stderrText.find(c.expected), std::string::npos) << r.stderrText;
  }
}

// Against dovecot: the POP login takes the way's encryption, STLS for "tls"
// and POP3S for "ssl" (dovecot's log says TLS), the plain login for "none";
// a wrong password is said and nothing is sent.
TEST_F(AgentRun, PopBeforeSmtpAgainstARealPop3Server) {
  // dovecot reads the key as root; its folder must be open to its users.
  DovecotServer pop(home.path() / "dovecot", "agent", "s3cret", certs->pem("good"), certs->key("good"));
  if (!pop.skip.empty()) GTEST_SKIP() << pop.skip;
  ASSERT_EQ(pop.failure, "");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  struct Case {
    const char* name;
    std::string encryptionType;
    std::string password;
    bool delivered;
  };
  const Case cases[] = {{"right password over STLS", "tls", "s3cret", true},
                        {"right password over POP3S", "ssl", "s3cret", true},
                        {"right password in clear", "none", "s3cret", true},
                        {"wrong password over STLS", "tls", "not-it", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path received = out() / std::to_string(++n);
    fs::create_directories(received);
    const std::string smtpMode = c.encryptionType == "none" ? "clear" : c.encryptionType == "ssl" ? "ssl" : "starttls";
    const bool clear = c.encryptionType == "none";
    mailtest::SmtpServer smtp(smtpMode, received, clear ? "" : certs->pem("good"), clear ? "" : certs->key("good"));
    const uint16_t popPort = c.encryptionType == "ssl" ? pop.pop3sPort : pop.port;
    encryption = c.encryptionType;
    writeNotifySettings(smtp.port, kAllModes,
                        "user=\"agent\" password=\"" + Kestrion::encodeStoredPassword(c.password) +
                            "\" pop-before-smtp=\"true\" pop-server=\"127.0.0.1\" pop-server-port=\"" +
                            std::to_string(popPort) + "\"");
    const size_t logged = pop.log().size();
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(notifytest::receivedMessages(received).size(), c.delivered ? 1u : 0u) << r.stderrText;
    const std::string log = pop.log().substr(logged);
    if (c.delivered) {
      EXPECT_EQ(r.stderrText, "");
      const auto logins = linesWith(log, "Login: user=<agent>");
      ASSERT_EQ(logins.size(), 1u) << log;
      EXPECT_EQ(logins[0].find(", TLS") != std::string::npos, !clear) << logins[0];
    } else {
      EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: e-mail not sent: POP-before-SMTP login at 127.0.0.1:" +
                                            std::to_string(popPort) + " failed at PASS: -ERR").size(),
                1u)
          << r.stderrText;
      EXPECT_EQ(r.stderrText.find("not-it"), std::string::npos);
      EXPECT_NE(log.find("TLS"), std::string::npos) << log;
    }
  }
}

// Against dovecot's submission service as shipped, which refuses a blank
// after "MAIL FROM:" and "RCPT TO:" (RFC 5321 has none): the mail goes
// through it, logged in by the server's offer, in clear, over STARTTLS and
// with TLS from the first byte, and reaches the sink it relays to.
TEST_F(AgentRun, MailGoesThroughDovecotsSubmissionService) {
  // The sink offers no AUTH: dovecot would name the login in an AUTH=
  // parameter of MAIL FROM (RFC 4954), which aiosmtpd does not take.
  mailtest::SmtpServer sink("clear", out(), "", "", "", 0, {"auth=none"});
  DovecotSubmission submission(home.path() / "submission", sink.port, "agent", "s3cret", certs->pem("good"),
                               certs->key("good"));
  ASSERT_EQ(submission.failure, "");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  struct Case {
    const char* encryptionType;
    bool ssl;
  } cases[] = {{"none", false}, {"tls", false}, {"ssl", true}};
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encryptionType);
    encryption = c.encryptionType;
    writeNotifySettings(c.ssl ? submission.sslPort : submission.port, kAllModes, auth());
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    ASSERT_EQ(envelopes().size(), ++expected) << r.stderrText << submission.log();
    const std::string envelope = envelopes().back();
    EXPECT_EQ(envelope.rfind("from agent@example.org\nto ops@example.org\n", 0), 0u) << envelope;
  }
  EXPECT_EQ(linesWith(submission.log(), "Successfully relayed message: from=<agent@example.org>").size(), 3u)
      << submission.log();
}

TEST_F(AgentRun, LargeLogsAreMailedOnceOrNamedAsTooLarge) {
  if (!inFreshCopy()) return;
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  // An engine that writes this run's log of N events of about 1 kB itself.
  const fs::path logs = home.storage() / "Logs";
  notifytest::writeFile(root() / "big-engine.sh",
                        "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /process_guid:*) guid=${a#/process_guid:};; esac; done\n"
                        "{ printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<task_log uuid=\"%s\">\\n' \"$guid\"\n"
                        "  yes '  <event id=\"7\" level=\"2\" time=\"1700000000\" message=\"" + std::string(960, 'w') +
                            " end\"/>' | head -n \"$EVENTS\"\n"
                        "  printf '</task_log>\\n'; } > \"" + logs.string() + "/$guid.xml\"\n",
                        0700);
  writeProductSettings((root() / "big-engine.sh").string());
  const NoFreedBlockStore noStore;
  struct Case {
    const char* name;
    int events;
    bool whole;
  };
  // The small log gives the program's own footprint, without the log.
  const Case cases[] = {{"a small log", 10, true}, {"a 30 MB log", 30000, true}, {"a log past the 64 MiB cap", 70000, false}};
  long footprintKb = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("EVENTS", std::to_string(c.events).c_str(), 1);
    for (const auto& e : fs::directory_iterator(logs)) fs::remove(e.path());
    const long parentKb = selfRssKb();
    CapturedRun r = runCaptured({backupTask()}, 180000);
    unsetenv("EVENTS");
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    // A measured peak is the program's own, not the copy of this process it
    // started as.
    if (c.whole) {
      EXPECT_GT(r.peakKb, parentKb + 4096) << parentKb;
    }
    ++n;
    ASSERT_EQ(mails().size(), size_t(n));
    const std::string body = readFile(out() / (std::to_string(n) + ".body"));
    fs::path log = fs::directory_iterator(logs)->path();
    const uint64_t logSize = fs::file_size(log);
    if (c.whole) {
      size_t rows = 0;
      for (size_t at = body.find(" end\r\n"); at != std::string::npos; at = body.find(" end\r\n", at + 1)) ++rows;
      EXPECT_EQ(rows, size_t(c.events));
      if (c.events < 100) {
        footprintKb = r.peakKb;
        continue;
      }
      // Peak memory against the log, as the child's own accounting says.
      const long logKb = long(logSize / 1024);
      RecordProperty("peak_kb", std::to_string(r.peakKb));
      RecordProperty("footprint_kb", std::to_string(footprintKb));
      RecordProperty("log_kb", std::to_string(logKb));
      std::printf("peak %ld kB for a log of %ld kB (%.2f times), %ld kB without the log\n", r.peakKb, logKb,
                  double(r.peakKb) / double(logKb), footprintKb);
      // The log is held about once (as the mail's text; a tree, a wide copy
      // or a second copy along the way would each add as much again).
      EXPECT_LT(r.peakKb - footprintKb, 2 * logKb) << footprintKb;
      // The whole program's peak, where no sanitizer adds its own.
      if (!kAddressSanitizer) {
        EXPECT_LE(r.peakKb, 3 * logKb);
      }
    } else {
      EXPECT_NE(body.find("The log file " + log.string() + " is too large to be sent: " + std::to_string(logSize) +
                          " bytes, more than the 64 MiB that are read."),
                std::string::npos)
          << body.substr(0, 600);
      EXPECT_EQ(body.find("Cannot read the log file."), std::string::npos);
    }
  }
}

// The raw body of a received message: what follows the header block.
std::string rawBody(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// Control characters of a log message never go raw in the mail: those that
// XML does not allow (the log holds them as references) are shown as U+FFFD
// and counted in one warning; DEL and C1 controls, which XML allows, reach
// the reader as they were, the body quoted-printable.
TEST_F(AgentRun, ControlCharactersOfTheLogNeverGoRaw) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  struct Case {
    const char* name;
    std::string message;   // as the engine's script writes it (the log holds references)
    std::string expected;  // what the decoded body must hold
    bool quoted;
    int replaced;  // control characters shown as U+FFFD
  };
  const Case cases[] = {
      {"a NUL", "before\\x00after", "before\xEF\xBF\xBD" "after", false, 1},
      {"an ESC sequence", "red \\x1b[31mtext\\x1b[0m", "red \xEF\xBF\xBD[31mtext\xEF\xBF\xBD[0m", false, 2},
      {"a BEL", "ring\\x07", "ring\xEF\xBF\xBD", false, 1},
      {"a DEL", "rub\\x7fout", "rub\x7fout", true, 0},
      {"a C1 control", "csi \\xc2\\x9b", "csi \xc2\x9b", true, 0},
      {"tabs and accents alone", "caf\\xc3\\xa9\\tau lait", "caf\xc3\xa9\t\tau lait", false, 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript("signal\naccept timeout=20000\nlog id=1 level=2 message=\"" + c.message + "\"\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_EQ(r.exitCode, 0);
    const std::string warning =
        c.replaced == 0 ? std::string()
                        : "holds " + std::to_string(c.replaced) + (c.replaced == 1 ? " control byte" : " control bytes") +
                              " that XML does not allow; the mail shows each as U+FFFD";
    if (warning.empty()) {
      EXPECT_EQ(r.stderrText, "");
    } else {
      const auto lines = linesWith(r.stderrText, "KestrionNotify: ");
      ASSERT_EQ(lines.size(), 1u) << r.stderrText;
      EXPECT_EQ(lines[0].rfind("KestrionNotify: the log file ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(warning), std::string::npos) << lines[0];
    }
    ++n;
    ASSERT_EQ(mails().size(), n);
    const std::string raw = mails().back();
    EXPECT_EQ(raw.find("Content-Transfer-Encoding: quoted-printable") != std::string::npos, c.quoted)
        << raw.substr(0, 400);
    const std::string body = rawBody(raw);
    for (size_t i = 0; i < body.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(body[i]);
      ASSERT_FALSE((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) << "byte " << int(b) << " at " << i;
    }
    const std::string decoded = readFile(out() / (std::to_string(n) + ".body"));
    EXPECT_NE(decoded.find(c.expected), std::string::npos) << decoded.substr(0, 400);
  }
}

// RFC 1870: the server's SIZE limit is kept, and a server that will not
// take the message with the log as too large (552, to MAIL FROM or at the
// end of data) gets the same notification without it. A refusal for want
// of room (452) is no verdict on the size: nothing is sent again. Each
// attempt has its line, the second saying what became of the mail without
// the log.
TEST_F(AgentRun, MailTooLargeForTheServerGoesWithoutTheLog) {
  encryption = "none";
  const std::string logLine(960, 'w');
  const int events = 300;  // about 300 kB of log
  const std::string refusedNote =
      R"(The task log \((\d+) bytes\) was left out: the mail server refused the message with it \((\d+) bytes\) as too large\.)";
  struct Case {
    const char* name;
    const char* folder;
    std::vector<std::string> options;  // of the test server
    bool offersSize;
    const char* refusedFile;  // what the server wrote of the refused message, if any
    bool resent;              // a second message, without the log
    bool whole;               // the mail carries the log
    std::string note;         // the body's line in place of the log
    std::string failure;      // in the first attempt's failure line
    std::string second = "without the task log was delivered";  // the second attempt's line, after the server
  };
  const Case cases[] = {
      {"SIZE with a small limit", "size", {"size=100000"}, true, nullptr, true, false,
       R"(The task log \((\d+) bytes\) was left out: the mail server takes messages of at most 100000 bytes\.)",
       "is sent without the task log: the message has "},
      {"552 at the end of data, no SIZE", "refuse-552", {"refuse-over=100000"}, false, "refused-1.env", true, false,
       refusedNote, "failed at end of data (code 9): 552 5.3.4"},
      {"552 to MAIL FROM, SIZE with room", "refuse-mail", {"refuse-mail-over=100000"}, true, "refused-mail-1.env", true,
       false, refusedNote, "failed at MAIL FROM (code "},
      {"452 at the end of data", "refuse-452", {"refuse-over=100000", "refuse-code=452"}, false, "refused-1.env", false,
       false, "", "failed at end of data (code 9): 452 4.3.1"},
      {"SIZE with room for the log", "room", {"size=10240000"}, true, nullptr, true, true, "", ""},
      {"552 to MAIL FROM for the mail without the log too", "refuse-every-mail", {"refuse-mail-over=100"}, true,
       "refused-mail-2.env", true, false, "", "failed at MAIL FROM (code 8): 552 5.3.4",
       "without the task log failed at MAIL FROM (code 8): 552 5.3.4"},
  };
  std::string script = "signal\naccept timeout=20000\n";
  for (int i = 0; i < events; ++i) script += "log id=" + std::to_string(i) + " level=2 message=\"" + logLine + " end\"\n";
  script += "exit 0\n";
  writeScript(script);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path received = out() / c.folder;
    fs::create_directories(received);
    mailtest::SmtpServer smtp("clear", received, "", "", "", 0, c.options);
    writeNotifySettings(smtp.port, kAllModes);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_LT(r.elapsedMs, kRunLimitMs);
    EXPECT_EQ(r.exitCode, 0);
    const auto envelopes = notifytest::receivedMessages(received, ".env");
    const std::string where = "KestrionNotify: e-mail to <ops@example.org> through 127.0.0.1:" + std::to_string(smtp.port) + " ";
    const auto failures = linesWith(r.stderrText, where);
    EXPECT_EQ(fs::exists(received / "refused-2.env"), false);
    EXPECT_EQ(fs::exists(received / "refused-mail-2.env"), c.refusedFile != nullptr && std::string(c.refusedFile) == "refused-mail-2.env");
    if (c.refusedFile) {
      EXPECT_TRUE(fs::exists(received / c.refusedFile)) << c.refusedFile;
    }
    if (!c.resent) {
      // One attempt, one line that says why, and no mail.
      EXPECT_EQ(envelopes.size(), 0u) << r.stderrText;
      ASSERT_EQ(failures.size(), 1u) << r.stderrText;
      EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
      EXPECT_EQ(r.stderrText.find("without the task log"), std::string::npos) << r.stderrText;
      continue;
    }
    if (c.note.empty() && !c.whole) {
      // Refused again: two lines that differ, and no mail.
      EXPECT_EQ(envelopes.size(), 0u) << r.stderrText;
      ASSERT_EQ(failures.size(), 2u) << r.stderrText;
      EXPECT_EQ(failures[0].find(where + c.failure), 0u) << failures[0];
      EXPECT_EQ(failures[1].find(where + c.second), 0u) << failures[1];
      continue;
    }
    ASSERT_EQ(envelopes.size(), 1u) << r.stderrText;
    const std::string raw = readFile(received / "1.eml");
    const std::string body = readFile(received / "1.body");
    EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << body.substr(0, 400);
    // MAIL FROM names the message's size exactly when SIZE is offered, and
    // an 8bit body (the server offers 8BITMIME, RFC 6152).
    const std::string options = readFile(received / "1.options");
    const std::string body8 =
        raw.find("Content-Transfer-Encoding: 8bit") != std::string::npos ? "BODY=8BITMIME" : "";
    std::smatch size;
    if (c.offersSize) {
      ASSERT_TRUE(std::regex_match(options, size, std::regex(body8 + (body8.empty() ? "" : " ") + R"(SIZE=(\d+))")))
          << options;
      EXPECT_NEAR(double(std::stoull(size[1])), double(raw.size()), 2.0);
    } else {
      EXPECT_EQ(options, body8);
    }
    if (c.whole) {
      EXPECT_EQ(r.stderrText, "");
      size_t rows = 0;
      for (size_t at = body.find(" end\r\n"); at != std::string::npos; at = body.find(" end\r\n", at + 1)) ++rows;
      EXPECT_EQ(rows, size_t(events));
      continue;
    }
    EXPECT_EQ(body.find(logLine), std::string::npos);
    std::smatch note;
    ASSERT_TRUE(std::regex_search(body, note, std::regex(c.note))) << body.substr(0, 600);
    // The log's own bytes: the rows, each a bit more than its message.
    EXPECT_GT(std::stoull(note[1]), uint64_t(events) * logLine.size());
    EXPECT_LT(std::stoull(note[1]), uint64_t(events) * (logLine.size() + 200));
    ASSERT_EQ(failures.size(), 2u) << r.stderrText;
    EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
    EXPECT_EQ(failures[1], where + c.second);
    if (c.refusedFile) {
      // The refused message was the one with the log, of the size the note gives.
      const std::string refused = readFile(received / c.refusedFile);
      std::smatch got;
      if (c.offersSize) {
        ASSERT_TRUE(std::regex_search(refused, got, std::regex(R"(SIZE=(\d+))"))) << refused;
        EXPECT_NE(failures[0].find(": 552 5.3.4"), std::string::npos) << failures[0];
      } else {
        EXPECT_EQ(refused.find("SIZE="), std::string::npos) << refused;
        ASSERT_TRUE(std::regex_search(refused, got, std::regex(R"(size (\d+)\n)"))) << refused;
      }
      EXPECT_NEAR(double(std::stoull(note[2])), double(std::stoull(got[1])), 2.0);
    } else {
      EXPECT_NE(failures[0].find("bytes, the server takes at most 100000"), std::string::npos) << failures[0];
    }
  }
}

// A message of 20 MB of markup or of tab-indented lines renders in one
// pass: its run costs about what a run with 20 MB of plain lines costs. A case
// a kind of message, so that shards spread them.
struct MarkupCase {
  const char* name;
  std::string unit;      // repeated in the message, as the script writes it
  std::string rendered;  // what each unit becomes in the mail
};

void PrintTo(const MarkupCase& c, std::ostream* os) { *os << c.name; }

class LargeMarkup : public AgentRun, public ::testing::WithParamInterface<MarkupCase> {};

TEST_P(LargeMarkup, TwentyMegabytesOfMarkupRenderInOnePass) {
  encryption = "none";
  mailtest::SmtpServer smtp("clear", out());
  writeNotifySettings(smtp.port, kAllModes);
  const size_t kBytes = 20u << 20;
  const MarkupCase& c = GetParam();
  auto logOf = [&](const std::string& unit) {
    std::string message;
    message.reserve(kBytes + unit.size());
    for (size_t i = 0; i < kBytes / unit.size(); ++i) message += unit;
    writeScript("signal\naccept timeout=20000\nlog id=1 level=2 message=\"" + message + "\"\nexit 0\n");
  };
  // The same length of plain lines first, in the same run of the tests: the
  // markup's run is judged against it by processor time, whatever the
  // machine's pace or load. The former renderer took more than ten times as
  // long for either kind; its run is stopped at eight times the plain run's.
  logOf("a plain line\\n");
  const CapturedRun plain = runCaptured({backupTask()}, 4 * kRunLimitMs);
  ASSERT_TRUE(plain.finished) << plain.elapsedMs;
  ASSERT_EQ(plain.exitCode, 0) << plain.stderrText;
  ASSERT_EQ(mails().size(), 1u);

  logOf(c.unit);
  const size_t units = kBytes / c.unit.size();
  CapturedRun r = runCaptured({backupTask()}, int(8 * plain.elapsedMs + 20000));
  ASSERT_TRUE(r.finished) << "stopped after " << r.elapsedMs << " ms; the plain run took " << plain.elapsedMs << " ms";
  std::printf("%s: %ld ms of processor time for the whole run, %ld for plain lines\n", c.name, r.cpuMs, plain.cpuMs);
  RecordProperty(c.name, std::to_string(r.cpuMs) + " / " + std::to_string(plain.cpuMs));
  EXPECT_LT(r.cpuMs, 4 * plain.cpuMs);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrText, "");
  ASSERT_EQ(mails().size(), 2u);
  const std::string body = readFile(out() / "2.body");
  // Every unit rendered, one after the other.
  std::string expected;
  expected.reserve(units * c.rendered.size());
  for (size_t i = 0; i < units; ++i) expected += c.rendered;
  EXPECT_NE(body.find(expected), std::string::npos) << body.substr(0, 400);
  EXPECT_EQ(body.find("<b>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Messages, LargeMarkup,
                         ::testing::Values(MarkupCase{"bold runs", "<b>x</b>", "x"},
                                           MarkupCase{"lines that begin with a tab", "\\tline of the log\\n",
                                                      "\t\tline of the log\r\n"}),
                         [](const ::testing::TestParamInfo<MarkupCase>& info) {
                           return CaseName(info.param.name);
                         });

} // namespace
