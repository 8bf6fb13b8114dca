// cmake --install of this build tree into a fresh prefix, then each program set
// up as README.md's "Install and first run" tells a newcomer: the registry
// values through the installed vso_reg (the e-mail password from standard
// input), the settings file, the helper's registration; then each program's
// main road run from the prefix: a report delivered, archives listed, a task's
// mail delivered with AUTH.
#include "ToolRun.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tooltest::RunTool;

namespace {

// Creates missing parent folders first, since an ofstream does not make them. The mode is set last
// and replaces whatever the umask gave, so by default the file ends up readable and writable by
// its owner alone (0600).
void WriteFile(const fs::path& file, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    fs::create_directories(file.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes.
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, perms);
}

// The steps build on each other: install, registry values, servers, then the runs. ASSERT stops
// the test where later steps could not work without the result, while EXPECT records a failure and
// goes on.
TEST(Install, EachProgramRunsFromThePrefixSetUpOnlyAsTheReadmeSays)
{
    testsupport::TempDir dir("install");
    const fs::path prefix = dir.Path() / "opt";
    const tooltest::Run install = RunTool({"/usr/bin/cmake", "--install", VSO_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

    // The programs, vso_reg and the libraries they load; each finds ours in the prefix.
    const char* programs[] = {"vso_report", "KestrionNotify", "LqxBrowseHelper", "lqx_browse_client", "vso_reg"};
    for (const char* name : programs) {
        SCOPED_TRACE(name);
        const fs::path program = prefix / "bin" / name;
        ASSERT_TRUE(fs::is_regular_file(program));
        const tooltest::Run ldd = RunTool({"/usr/bin/ldd", program.string()});
        EXPECT_EQ(ldd.exitCode, 0) << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
        // A library resolved from the build tree would let a program pass here and fail once that
        // tree is gone. The trailing slash keeps a sibling folder from matching: "/src/build/" is
        // not found in "/src/build2/lib".
        EXPECT_EQ(ldd.out.find(VSO_BINARY_DIR "/"), std::string::npos) << ldd.out;
    }
    // ldd does not list a library opened by path at run time, and the registry values set below
    // name these two by path, so their presence is checked directly.
    for (const char* library : {"libknresource.so", "libknshell32.so"})
        EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / library)) << library;
    const std::string bin = (prefix / "bin").string(), lib = (prefix / "lib").string();

    // A home of the test's own; the machine's registry folder stands in for /var/lib/vessora/registry.
    const fs::path home = dir.Path() / "home";
    const fs::path registry = dir.Path() / "registry";
    // Shared by every vso_reg call and program run below, so that what one step stores the next
    // one finds. The folders all lie under the test's temporary folder.
    const std::map<std::string, std::string> env = {
        {"VSO_REGISTRY_DIR", registry.string()},       {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()}, {"VSO_COMMON_DATA_DIR", (dir.Path() / "common").string()},
        {"VSO_COM_RUNTIME_DIR", (dir.Path() / "com").string()}, {"VSO_SYSTEM_LOG_DIR", dir.Path().string()},
        {"KN_ARCHIVE_DIR", "\x01unset"},
    };
    fs::create_directories(dir.Path() / "com");
    // create_directories leaves the mode to the umask; this makes it exactly 0700.
    fs::permissions(dir.Path() / "com", fs::perms::owner_all);
    // Puts the installed vso_reg in front of the arguments, so reg({"query", key, name}) runs
    // "bin/vso_reg query key name". `input` goes to its standard input. The exit code is checked
    // with EXPECT because ASSERT cannot be used in a lambda that returns a value.
    auto reg = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), bin + "/vso_reg");
        const tooltest::Run run = RunTool(args, env, input);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    };

    // vso_report: the report server and its private CA in the registry.
    const fs::path cert = dir.Path() / "server.crt", key = dir.Path() / "server.key";
    // Self-signed, so the one file serves both as the receiver's certificate and as the CA file
    // put in the registry. The alternative names must include "localhost", the host name used in
    // the endpoint value. The key is left unencrypted so that no passphrase is asked for.
    const tooltest::Run made = RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                        "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=127.0.0.1",
                                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const fs::path reports = dir.Path() / "reports";
    tooltest::Background receiver({"/usr/bin/python3", VSO_SOURCE_DIR "/tools/report_receiver.py", "--store",
                                    reports.string(), "--cert", cert.string(), "--key", key.string(), "--answer",
                                    "status=OK;id=4711"},
                                   dir.Path() / "receiver.port");
    // The port is known only once the receiver runs, so the endpoint is written afterwards: port
    // 40123 would give "localhost:40123".
    const int reportPort = receiver.Port();
    ASSERT_GT(reportPort, 0);
    reg({"set", "HKLM\\Software\\Vessora\\Report", "ReportServerEndpoints", "localhost:" + std::to_string(reportPort)});
    reg({"set", "HKLM\\Software\\Vessora\\Report", "ReportServerCaFile", cert.string()});
    EXPECT_NE(RunTool({bin + "/vso_report", "version"}, env).out.find("Version: 5.0.8516.423475"), std::string::npos);
    const tooltest::Run send = RunTool({bin + "/vso_report", "send", "-t", "1", "-u", "New Comer", "-e", "new@example.org"}, env);
    EXPECT_EQ(send.exitCode, 0) << send.out << send.err;
    EXPECT_NE(send.out.find("successfully delivered"), std::string::npos) << send.out;

    // LqxBrowseHelper: the shell library in the registry, the registration, a listing.
    const fs::path archives = dir.Path() / "common/kestrion/hushvault";
    // The single numbered folder "1" below the archive's name is what the listing must count as "1
    // slice(s)".
    WriteFile(archives / "Weekly backup/1/Documents/figures.txt", "Quarterly figures\n");
    reg({"set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", lib + "/libknshell32.so"});
    // Registration comes before the client's listing and uses the same environment, so both work
    // on the same registry and runtime folder.
    const tooltest::Run registered = RunTool({bin + "/LqxBrowseHelper", "/RegServer"}, env);
    EXPECT_EQ(registered.exitCode, 0) << registered.err;
    const tooltest::Run list = RunTool({bin + "/lqx_browse_client", "list"}, env);
    EXPECT_EQ(list.exitCode, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("archive Weekly backup: 1 slice(s)"), std::string::npos) << list.out << list.err;

    // KestrionNotify: the resource library in the registry, the engine beside the
    // agent, the mail settings in the settings file, the password in its stored form.
    reg({"set", "HKLM\\SOFTWARE\\Corvath\\KestrionHome\\CommonComponents", "resource.dll", lib + "/libknresource.so"});
    fs::create_symlink(KN_STANDIN_ENGINE, prefix / "bin/KestrionHomeService.exe");
    const fs::path smtpCert = dir.Path() / "smtp.crt", smtpKey = dir.Path() / "smtp.key";
    ASSERT_EQ(RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout",
                       smtpKey.string(), "-out", smtpCert.string(), "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"})
                  .exitCode,
              0);
    const fs::path mail = dir.Path() / "mail";
    fs::create_directories(mail);
    // The last argument is the login the server is given; it must agree with the user in
    // common.config and the password stored through vso_reg.
    tooltest::Background smtp({"/usr/bin/python3", VSO_SOURCE_DIR "/tests/agent/network/smtp_server.py", "starttls",
                               mail.string(), smtpCert.string(), smtpKey.string(), "agent:s3cret"},
                              dir.Path() / "smtp.port");
    const int smtpPort = smtp.Port();
    ASSERT_GT(smtpPort, 0);
    const fs::path storage = home / ".local/share/Corvath/KestrionHome";
    WriteFile(storage / "common.config",
              "<config><notify>\n"
              " <email address=\"ops@example.org\" from=\"agent@example.org\" server=\"127.0.0.1\" server-port=\""
                  + std::to_string(smtpPort)
                  + "\"\n  encryption-type=\"tls\" user=\"agent\" long_format=\"1\">\n"
                    "  <notify_mode operation_complete=\"true\" operation_fail=\"true\" full_log=\"true\" "
                    "operation_message=\"false\"/>\n </email>\n</notify></config>\n");
    // The password goes through standard input, not the argument list, where other processes could
    // read it. The query after it checks that the stored form does not show the plain text.
    reg({"set-password", "HKCU\\Software\\Corvath\\KestrionNotifications", "EmailPassword"}, "s3cret\n");
    const tooltest::Run stored = reg({"query", "HKCU\\Software\\Corvath\\KestrionNotifications", "EmailPassword"});
    EXPECT_EQ(stored.out.find("s3cret"), std::string::npos) << stored.out;
    // The uuid is what the agent's /script: argument names, and the display name is what the
    // mail's "Nightly backup Task completed successfully." begins with.
    WriteFile(storage / "Scripts/nightly.xml",
              "<task><version>1.0</version><uuid>NIGHTLY-1</uuid><display>Nightly backup</display></task>");
    fs::create_directories(storage / "Logs");
    fs::create_directories(dir.Path() / "engine-run");
    // The logged text "Copied 12 files" is looked for in the delivered mail, which ties the
    // engine's output to the message.
    WriteFile(dir.Path() / "engine.script", "signal\naccept timeout=20000\nlog id=1 level=2 message=\"Copied 12 files\"\nexit 0\n");
    std::map<std::string, std::string> agentEnv = env;
    // insert keeps the value of a key already present, so this only adds to the copy; none of
    // these six keys is in env. SSL_CERT_FILE makes the self-signed certificate OpenSSL's default
    // trust file, and SSL_CERT_DIR names a folder that is never created, so the system's
    // certificates play no part.
    agentEnv.insert({{"VSO_ENGINE_RUNTIME_DIR", (dir.Path() / "engine-run").string()},
                     {"KN_STANDIN_SERVER", "KestrionHomeService"},
                     {"KN_STANDIN_SCRIPT", (dir.Path() / "engine.script").string()},
                     {"KN_STANDIN_LOG_DIR", (storage / "Logs").string()},
                     {"SSL_CERT_FILE", smtpCert.string()},
                     {"SSL_CERT_DIR", (dir.Path() / "none").string()}});
    const tooltest::Run agent = RunTool({bin + "/KestrionNotify", "/script:NIGHTLY-1"}, agentEnv);
    EXPECT_EQ(agent.exitCode, 0) << agent.err;
    const std::string message = tooltest::ReadAll(mail / "1.eml");
    EXPECT_NE(message.find("Nightly backup Task completed successfully."), std::string::npos) << agent.err;
    EXPECT_NE(message.find("Copied 12 files"), std::string::npos) << message;
    // The recipient is checked apart from the message text, against the address given in
    // common.config.
    EXPECT_NE(tooltest::ReadAll(mail / "1.env").find("ops@example.org"), std::string::npos);
}

} // namespace
