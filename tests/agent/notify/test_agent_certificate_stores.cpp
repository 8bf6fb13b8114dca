// KestrionNotify's Disallowed store under another user's hands, end to end: the
// program delivers to a STARTTLS server of the test's whose certificate the
// store ($VSO_CERTIFICATE_DIR/LM/Disallowed) lists. Its folders and files are trusted as the
// registry store's are; what cannot be trusted or read refuses the connection
// with a line naming it, and nothing is delivered or pinned. The other user is
// uid 65534, through setpriv.
#include "AgentRunFixture.h"

#include <sys/stat.h>

namespace {

using namespace agentrun;

constexpr uid_t kOther = 65534;

std::vector<std::string> asOther() {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
          "--clear-groups", "--"};
}

// A shell command run as the other user; true when it succeeded.
bool runAsOther(const std::string& command) {
  std::vector<std::string> argv = asOther();
  argv.insert(argv.end(), {"/bin/sh", "-c", command});
  platform::ProcessResult run;
  return platform::RunProcess(argv[0], argv, 30000, &run) && run.exitCode == 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class CertificateStores : public AgentRun {
protected:
  void SetUp() override {
    AgentRun::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    // Only a pin could vouch for the server's self-signed certificate.
    setenv("SSL_CERT_FILE", (root() / "none.pem").c_str(), 1);
    writeScript("signal\naccept timeout=20000\nexit 0\n");
    task = backupTask();
    // The other user may reach what lies below; the home itself is root's.
    fs::permissions(home.path(), fs::perms(0755), fs::perm_options::replace);
  }

  fs::path lm() const { return home.path() / "machine" / "certificates" / "LM"; }
  fs::path disallowed() const { return lm() / "Disallowed"; }
  fs::path userHive() const { return home.path() / "config" / "vessora" / "registry" / "HKEY_CURRENT_USER.hive"; }

  // The store as root installs it: its folders 0755, the server's certificate listed.
  void listTheServer() {
    fs::remove_all(home.path() / "machine");
    fs::create_directories(disallowed());
    for (const fs::path& f : {home.path() / "machine", lm().parent_path(), lm(), disallowed()})
      fs::permissions(f, fs::perms(0755), fs::perm_options::replace);
    fs::copy_file(certs->pem("self1"), disallowed() / "listed.pem");
    fs::permissions(disallowed() / "listed.pem", fs::perms(0644), fs::perm_options::replace);
  }

  // One run to the server: its one handshake line (empty when none), with the
  // mail and pin checks that every refusal shares.
  std::string refusal(const mailtest::SmtpServer& smtp) {
    const size_t mailsBefore = mails().size();
    CapturedRun r = runCaptured({task});
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(mails().size(), mailsBefore) << "delivered over a listed certificate: " << r.stderrText;
    EXPECT_EQ(mailtest::readFile(userHive()).find("CertHash"), std::string::npos)
        << "the listed certificate was pinned for 127.0.0.1:" << smtp.port;
    const auto lines = linesWith(r.stderrText, "failed at TLS handshake");
    EXPECT_EQ(lines.size(), 1u) << r.stderrText;
    return lines.empty() ? std::string() : lines[0];
  }

  std::string task;
};

const std::string kNotTrusted = "The server's certificate is not trusted: self-signed certificate; ";

// A folder or file of the store that another user owns or may write, or a link
// in its place, is refused before that user takes the listed certificate out
// (or swaps the folder for a link to an empty one of theirs): once they did,
// root's run delivered over the revoked certificate and pinned it, exit 0.
TEST_F(CertificateStores, WhatAnotherUserCouldChangeRefusesTheConnection) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("self1"), certs->key("self1"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  const fs::path theirs = home.path() / "theirs";
  const fs::path listed = disallowed() / "listed.pem";
  const std::string d = disallowed().string();
  struct Case {
    const char* what;
    std::function<void()> make;  // as root, after listTheServer
    std::string tamper;          // as the other user
    std::string why;
  };
  const Case cases[] = {
      {"Disallowed is the other user's", [&] { ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0); },
       "rm -f " + quoted(listed), "the folder " + d + " is owned by user 65534, neither root nor the running user"},
      {"others may write Disallowed", [&] { fs::permissions(d, fs::perms(0777), fs::perm_options::replace); },
       "rm -f " + quoted(listed), "others than its owner may write the folder " + d + " (mode 0777)"},
      {"LM is the other user's", [&] { ASSERT_EQ(::chown(lm().c_str(), kOther, kOther), 0); },
       "mkdir -p " + quoted(theirs / "empty") + " && mv " + quoted(disallowed()) + " " + quoted(lm() / "old") +
           " && ln -s " + quoted(theirs / "empty") + " " + quoted(disallowed()),
       "the folder " + lm().string() + " is owned by user 65534, neither root nor the running user"},
      {"the listed file is the other user's", [&] { ASSERT_EQ(::chown(listed.c_str(), kOther, kOther), 0); },
       ": > " + quoted(listed),
       "the file " + listed.string() + " cannot be used: it is owned by user 65534, neither root nor the running user"},
      {"others may write the listed file", [&] { fs::permissions(listed, fs::perms(0666), fs::perm_options::replace); },
       ": > " + quoted(listed),
       "the file " + listed.string() + " cannot be used: others than its owner may write it (mode 0666)"},
      {"Disallowed is a link to the other user's folder", [&] {
         fs::rename(disallowed(), theirs / "list");
         ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(theirs)).c_str()), 0);
         fs::create_symlink(theirs / "list", disallowed());
       },
       "rm -f " + quoted(theirs / "list" / "listed.pem"), "the folder " + d + " is a symbolic link"},
      {"the listed file is a link to the other user's file", [&] {
         fs::rename(listed, theirs / "cert.pem");
         ASSERT_EQ(::chown((theirs / "cert.pem").c_str(), kOther, kOther), 0);
         fs::create_symlink(theirs / "cert.pem", listed);
       },
       ": > " + quoted(theirs / "cert.pem"), "the file " + listed.string() + " cannot be used: it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(theirs);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    fs::remove(userHive());
    listTheServer();
    c.make();
    ASSERT_TRUE(runAsOther(c.tamper)) << c.tamper;
    const std::string line = refusal(smtp);
    EXPECT_TRUE(line.ends_with(kNotTrusted + "the local machine's Disallowed store cannot be checked: " + c.why))
        << line;
  }
}

// Run as an ordinary user with a registry folder of their own, as the README
// sets them up, whose run cannot read what root can: root's list applies to
// them (their own registry folder, with an empty list of its own, once stood
// in for it and the listed certificate was delivered to and pinned), a listed
// certificate is refused naming the list; a folder or file of the store that
// is there but cannot be read refuses the connection (the revocation check
// fails closed), where it once ended the walk as "not listed"; a missing or
// empty Disallowed folder lists nothing. A list left in their registry folder,
// where builds before this one read the stores, refuses the connection naming
// it and where it belongs (it once went unread); empty there, it changes nothing.
TEST_F(CertificateStores, AListedCertificateOrAStoreThatCannotBeReadRefusesTheConnection) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("self1"), certs->key("self1"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  const fs::path listed = disallowed() / "listed.pem";
  const std::string d = disallowed().string();
  auto ownedByTheUser = [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0); };
  // Their own registry folder, and in it the one the stores were read from before.
  const fs::path theirs = home.path() / "their-registry";
  const fs::path former = theirs / "certificates" / "LM" / "Disallowed";
  struct Case {
    const char* what;
    std::function<void()> make;  // as root, after listTheServer
    std::string said;            // after the handshake's reason; empty: delivered
  };
  const Case cases[] = {
      {"listed", [] {}, "it is listed as disallowed in store:///LM?Disallowed, the local machine's Disallowed store (" +
                            d + ")"},
      {"the user's Disallowed folder, mode 0000", [&] {
         ownedByTheUser(disallowed());
         fs::permissions(d, fs::perms::none, fs::perm_options::replace);
       },
       "the local machine's Disallowed store cannot be checked: the folder " + d + " cannot be read: Permission denied"},
      {"root's Disallowed folder, mode 0700", [&] { fs::permissions(d, fs::perms(0700), fs::perm_options::replace); },
       "the local machine's Disallowed store cannot be checked: the folder " + d + " cannot be read: Permission denied"},
      {"root's LM folder, mode 0700", [&] { fs::permissions(lm(), fs::perms(0700), fs::perm_options::replace); },
       "the local machine's Disallowed store cannot be checked: the folder " + lm().string() +
           " cannot be entered: Permission denied"},
      {"the user's listed file, mode 0000", [&] {
         ownedByTheUser(listed);
         fs::permissions(listed, fs::perms::none, fs::perm_options::replace);
       },
       "the local machine's Disallowed store cannot be checked: the file " + listed.string() +
           " cannot be used: Permission denied"},
      {"no Disallowed folder", [&] { fs::remove_all(disallowed()); }, ""},
      {"an empty Disallowed folder", [&] { fs::remove(listed); }, ""},
      // Their own list where builds before this one read it: it once went unread.
      {"a list left in their former folder", [&] {
         fs::remove(listed);
         fs::copy_file(certs->pem("self1"), former / "listed.pem");
         ownedByTheUser(former / "listed.pem");
       },
       "the local machine's Disallowed store cannot be checked: the folder " + former.string() +
           " is no longer read: its files belong in " + d},
      {"their former certificates folder, mode 0000", [&] {
         fs::remove(listed);
         fs::permissions(former.parent_path().parent_path(), fs::perms::none, fs::perm_options::replace);
       },
       "the local machine's Disallowed store cannot be checked: the folder " + former.string() +
           ", no longer read, cannot be checked for files left in it: the folder " +
           former.parent_path().parent_path().string() + " cannot be entered: Permission denied"},
  };
  // The user's run: its home is theirs, the store's folders root's unless a case says otherwise.
  fs::create_directories(former);
  setenv("VSO_REGISTRY_DIR", theirs.c_str(), 1);
  ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(home.path() / "data") + " " + quoted(root()) + " " +
                         quoted(theirs)).c_str()),
            0);
  fs::create_directories(home.path() / "config");
  ASSERT_EQ(::chown((home.path() / "config").c_str(), kOther, kOther), 0);
  launcher = asOther();
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.path() / "config" / "vessora");
    fs::permissions(former.parent_path().parent_path(), fs::perms(0755), fs::perm_options::replace);
    fs::remove(former / "listed.pem");
    listTheServer();
    c.make();
    if (!c.said.empty()) {
      const std::string line = refusal(smtp);
      EXPECT_TRUE(line.ends_with(kNotTrusted + c.said)) << line;
      continue;
    }
    CapturedRun r = runCaptured({task});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(mails().size(), ++delivered) << r.stderrText;
    EXPECT_NE(mailtest::readFile(userHive()).find("CertHash"), std::string::npos) << r.stderrText;
  }
}

} // namespace

namespace {

// A listed certificate that an authority the agent trusts vouches for (the
// private CA of SSL_CERT_FILE), or whose chain holds a listed one, is refused
// all the same: the list was once asked only about a certificate that failed
// verification, and the mail went out.
TEST_F(CertificateStores, AListedCertificateIsRefusedThoughAnAuthorityVouchesForIt) {
  setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  const std::string listedIn = "listed as disallowed in store:///LM?Disallowed, the local machine's Disallowed store (" +
                               disallowed().string() + ")";
  struct Case {
    const char* listed;
    std::string said;
  };
  for (const Case& c : {Case{"good", "it is " + listedIn}, Case{"ca", "the certificate /CN=TestCA of its chain is " + listedIn}}) {
    SCOPED_TRACE(c.listed);
    listTheServer();
    fs::remove(disallowed() / "listed.pem");
    fs::copy_file(certs->pem(c.listed), disallowed() / "listed.pem");
    const std::string line = refusal(smtp);
    EXPECT_TRUE(line.ends_with("The server's certificate is not trusted: " + c.said)) << line;
  }
  // Listed nothing, the same server is trusted and nothing is pinned.
  fs::remove(disallowed() / "listed.pem");
  CapturedRun r = runCaptured({task});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(mails().size(), 1u) << r.stderrText;
}

} // namespace
