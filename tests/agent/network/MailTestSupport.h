#pragma once
// Helpers of the mail tests: certificates minted with the openssl tool, a
// real SMTP server child process, and a private registry and store root.
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace mailtest {

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CA, a leaf for 127.0.0.1 signed by it, a leaf for another name signed by
// it, and two self-signed leaves for 127.0.0.1.
struct Certificates {
  explicit Certificates(const std::filesystem::path& dir) : dir(dir) {
    const std::string d = dir.string();
    auto selfSigned = [&](const std::string& name) {
      run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
          d + "/" + name + ".key -out " + d + "/" + name + ".pem");
    };
    selfSigned("self1");
    selfSigned("self2");
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d + "/ca.key -out " + d +
        "/ca.pem");
    auto signedLeaf = [&](const std::string& name, const std::string& san) {
      run("openssl req -newkey rsa:2048 -nodes -subj /CN=leaf -keyout " + d + "/" + name + ".key -out " + d + "/" +
          name + ".csr");
      std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
      run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
    };
    signedLeaf("good", "IP:127.0.0.1");
    signedLeaf("wrong", "DNS:other.example");
    signedLeaf("client", "DNS:client.example");
  }
  std::string pem(const std::string& name) const { return (dir / (name + ".pem")).string(); }
  std::string key(const std::string& name) const { return (dir / (name + ".key")).string(); }
  std::filesystem::path dir;
};

// The SHA-256 fingerprint of a PEM certificate as the openssl tool shows it
// ("AB:CD:..."); empty when the tool does not answer.
inline std::string sha256FingerprintOf(const std::string& pem) {
  std::string text;
  FILE* p = ::popen(("openssl x509 -noout -fingerprint -sha256 -in " + pem).c_str(), "r");
  if (p == nullptr) return text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) text += buffer;
  ::pclose(p);
  const size_t at = text.find('=');
  return at == std::string::npos ? "" : text.substr(at + 1, text.find_first_of("\r\n", at) - at - 1);
}

// A certificate for 127.0.0.1 valid only from `start` to `end` (YYYYMMDDHHMMSSZ),
// self-signed or issued by `issuer` of `certs` ("ca"): `openssl ca` is the one
// tool of this OpenSSL that dates a certificate in the past or the future.
inline void datedCertificate(const Certificates& certs, const std::string& name, const std::string& start,
                             const std::string& end, const std::string& issuer = "") {
  const std::filesystem::path ca = certs.dir / ("dated-" + name);
  std::filesystem::create_directories(ca);
  std::ofstream(ca / "ca.cnf") << "[ca]\ndefault_ca = dated\n[dated]\ndatabase = " << (ca / "index.txt").string()
                               << "\nnew_certs_dir = " << ca.string() << "\nserial = " << (ca / "serial").string()
                               << "\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                                  "unique_subject = no\n[any]\ncommonName = supplied\n";
  std::ofstream(ca / "index.txt");
  std::ofstream(ca / "serial") << "01\n";
  const std::string key = certs.key(name), csr = (ca / "req.csr").string();
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
      " -out " + csr);
  const std::string signer = issuer.empty() ? "-selfsign -keyfile " + key
                                            : "-cert " + certs.pem(issuer) + " -keyfile " + certs.key(issuer);
  run("openssl ca -batch -notext -config " + (ca / "ca.cnf").string() + " " + signer + " -startdate " + start +
      " -enddate " + end + " -in " + csr + " -out " + certs.pem(name));
}

// A server child that prints its port on the first line and serves until its
// standard input closes; stopped when this object goes.
class PortServer {
public:
  explicit PortServer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = uint16_t(std::atoi(line.c_str()));
    if (port == 0) {
      ::close(stdin_);
      waitpid(pid_, nullptr, 0);
      throw std::runtime_error("server did not start: " + args[1]);
    }
  }
  ~PortServer() {
    ::close(stdin_);
    int status;
    if (waitpid(pid_, &status, 0) != pid_) kill(pid_, SIGKILL);
  }
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;
  uint16_t port = 0;

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

inline std::vector<std::string> smtpServerArgs(const std::string& mode, const std::filesystem::path& outdir,
                                               const std::string& cert, const std::string& key,
                                               const std::string& credentials, uint16_t fixedPort,
                                               const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"/usr/bin/python3", VSO_SOURCE_DIR "/tests/agent/network/smtp_server.py", mode,
                                   outdir.string()};
  if (!cert.empty()) {
    args.push_back(cert);
    args.push_back(key);
  }
  if (!credentials.empty()) args.push_back(credentials);
  if (fixedPort != 0) args.push_back("port=" + std::to_string(fixedPort));
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// The SMTP server script as a child.
class SmtpServer : public PortServer {
public:
  // `options`: "size=N", "refuse-over=N", "refuse-code=C",
  // "refuse-mail-over=N" (see smtp_server.py).
  SmtpServer(const std::string& mode, const std::filesystem::path& outdir, const std::string& cert = "",
             const std::string& key = "", const std::string& credentials = "", uint16_t fixedPort = 0,
             const std::vector<std::string>& options = {})
      : PortServer(smtpServerArgs(mode, outdir, cert, key, credentials, fixedPort, options)) {}
};

// The TLS echo script as a child (modes echo, close, silent).
class TlsServer : public PortServer {
public:
  TlsServer(const std::string& mode, const std::string& cert, const std::string& key, const std::string& clientCa = "")
      : PortServer(args(mode, cert, key, clientCa)) {}

private:
  static std::vector<std::string> args(const std::string& mode, const std::string& cert, const std::string& key,
                                       const std::string& clientCa) {
    std::vector<std::string> a = {"/usr/bin/python3", VSO_SOURCE_DIR "/tests/agent/network/tls_echo.py", mode, cert,
                                  key};
    if (!clientCa.empty()) a.push_back(clientCa);
    return a;
  }
};

// A test suite whose cases share one set of certificates: making the keys is
// the slow part, so it is done once per suite.
class CertificateSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certDir = new testsupport::TempDir("kn_certs");
    certs = new Certificates(certDir->Path());
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
    delete certDir;
    certDir = nullptr;
  }
  inline static testsupport::TempDir* certDir = nullptr;
  inline static Certificates* certs = nullptr;
};

} // namespace mailtest
