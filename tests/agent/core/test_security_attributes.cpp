// Security attributes over account lists, tokens and privileges, and the
// cancelling of network connections.
#include "agent/core/Security.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/lasterror/LastError.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace Windows;

namespace {

// The check is EXPECT, not ASSERT, because ASSERT_* may only stand in a function returning void. A
// failed conversion marks the test as failed and the helper still returns a string.
std::string sidText(const Sid& sid) {
  Processor::String s;
  EXPECT_TRUE(sidToString(s, &sid));
  return s.toUtf8();
}

// Sets an environment variable for one test.
class EnvGuard {
public:
  // Only the pointer to the name is kept, so the name must outlive the guard; the callers here
  // pass literals.
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the text that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

private:
  const char* name_;
  std::string old_;
  // Tells a variable that was set to an empty text from one that was not set: the first is set
  // again, the second removed.
  bool had_ = false;
};

TEST(SecurityAttributesTest, AccessListsBecomeModeOwnerAndGroup) {
  const int64_t me = ::geteuid();
  // When result is not 0 the loop stops before mode, owner and group, so those fields carry plain
  // zeros in the failing rows.
  struct Case {
    const char* what;
    std::vector<SecurityAttributes::Account> accounts;
    uint32_t result;
    uint32_t mode;
    int64_t owner;
    int64_t group;
  };
  // The mode has one octal digit each for user, group and others. For S-1-22-1-1234 with read and
  // write the user digit is 4 + 2 = 6; S-1-1-0 with read gives the others 4 and, as no group is
  // named, the group 4 too: 0644, owner 1234, group -1. Once S-1-22-2-7 is named, the group digit
  // is its own and the others get 0: 0640. Full access alone gives 6, not 7; the execute bit needs
  // kGenericExecute.
  const Case cases[] = {
      {"the current user with all access", {{u"!CurUser", kGenericAll, kObjectInherit}}, 0, 0600, me, -1},
      {"the account name compares without case", {{u"!curuser", kGenericRead, 0}}, 0, 0400, me, -1},
      {"a user and everyone",
       {{u"S-1-22-1-1234", kGenericRead | kGenericWrite, 0}, {u"S-1-1-0", kGenericRead, 0}}, 0, 0644, 1234, -1},
      {"a named group keeps its own rights",
       {{u"S-1-22-1-5", kGenericAll, 0}, {u"S-1-22-2-7", kGenericRead, 0}, {u"S-1-5-32-545", 0, 0}}, 0, 0640, 5, 7},
      {"execute only when granted", {{u"S-1-22-1-9", kGenericExecute | kFileReadData, 0}}, 0, 0500, 9, -1},
      {"the system alone makes root the owner", {{u"S-1-5-18", kGenericAll, 0}}, 0, 0600, 0, -1},
      {"administrators beside a user give the user the object",
       {{u"S-1-5-32-544", kGenericAll, 0}, {u"S-1-22-1-77", kGenericRead, 0}}, 0, 0400, 77, -1},
      {"a later entry sets the access, it does not add to it",
       {{u"S-1-22-1-3", kGenericAll, 0}, {u"S-1-1-0", kGenericAll, 0}, {u"S-1-1-0", kGenericRead, 0}}, 0, 0644, 3, -1},
      {"an account without a counterpart here", {{u"S-1-5-21-1-2-3-500", kGenericAll, 0}}, kErrorNoneMapped, 0, 0, 0},
      {"two users cannot share one mode",
       {{u"S-1-22-1-1", kGenericAll, 0}, {u"S-1-22-1-2", kGenericAll, 0}}, kErrorNoneMapped, 0, 0, 0},
      {"text that is not a SID", {{u"S-1-22-1-1", kGenericAll, 0}, {u"Administrators", kGenericAll, 0}},
       platform::ERROR_INVALID_PARAMETER, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SecurityAttributes sa(c.accounts.data(), c.accounts.size());
    // The length is 12 for failed records as well, so it says nothing about success.
    EXPECT_EQ(sa.length, 12u) << c.what;
    EXPECT_FALSE(sa.inherit) << c.what;
    EXPECT_EQ(sa.result, c.result) << c.what;
    if (c.result) {
      EXPECT_EQ(sa.descriptor, nullptr) << c.what << ": a failed record falls back to no descriptor";
      EXPECT_EQ(sa.accessList(), nullptr) << c.what;
      // The remaining checks read through the descriptor, which is null for a failed record.
      continue;
    }
    ASSERT_NE(sa.descriptor, nullptr) << c.what;
    EXPECT_EQ(sa.descriptor->revision, 1) << c.what;
    // Compares addresses: the descriptor points at the list held by the record and is not given a
    // copy, so it must not be used after the record is gone.
    EXPECT_EQ(sa.descriptor->accessList, sa.accessList()) << c.what;
    EXPECT_EQ(sa.descriptor->mode, c.mode) << c.what;
    EXPECT_EQ(sa.descriptor->owner, c.owner) << c.what;
    EXPECT_EQ(sa.descriptor->group, c.group) << c.what;
  }
}

TEST(SecurityAttributesTest, EntriesEndAtTheFirstNullAccountAndKeepTheirInheritance) {
  const SecurityAttributes::Account accounts[] = {
      {u"!CurUser", kGenericAll, kObjectInherit | kContainerInherit},
      {u"S-1-5-18", kGenericAll, 0},
      {nullptr, 0, 0},
      {u"not read", kGenericAll, 0},
  };
  // The count of 4 covers the entry after the null one. That entry's text is no SID, and reading
  // it would make the result an error, as the "Administrators" row of the table above shows.
  SecurityAttributes sa(accounts, 4);
  ASSERT_EQ(sa.result, 0u);
  ASSERT_NE(sa.accessList(), nullptr);
  ASSERT_EQ(sa.accessList()->size(), 2u);
  EXPECT_EQ(sidText(sa.accessList()->at(0).sid), "S-1-22-1-" + std::to_string(::geteuid()));
  EXPECT_EQ(sa.accessList()->at(0).inheritance, kObjectInherit | kContainerInherit);
  EXPECT_EQ(sidText(sa.accessList()->at(1).sid), "S-1-5-18");

  // No accounts is a success without a descriptor. A null descriptor therefore does not mean
  // failure by itself; result has to be read.
  SecurityAttributes none({});
  EXPECT_EQ(none.result, 0u);
  EXPECT_EQ(none.descriptor, nullptr) << "no account: default security";
  // Starts at the null entry, so the list ends before its first account although the count is 2.
  SecurityAttributes leadingNull(accounts + 2, 2);
  EXPECT_EQ(leadingNull.descriptor, nullptr);
}

TEST(TokenTest, InformationOfTheCurrentToken) {
  // With kNoToken the query opens the current process's token for itself and closes it again.
  auto user = tokenInformation(kTokenUser, kNoToken);
  ASSERT_TRUE(user);
  EXPECT_EQ(sidText(user->sid), "S-1-22-1-" + std::to_string(::geteuid()));
  auto group = tokenInformation(kTokenPrimaryGroup, kNoToken);
  ASSERT_TRUE(group);
  EXPECT_EQ(sidText(group->sid), "S-1-22-2-" + std::to_string(::getegid()));
  ASSERT_TRUE(tokenInformation(kTokenGroups, kNoToken));

  TokenHandle token = openCurrentToken(kTokenQuery, true);
  ASSERT_NE(token, kInvalidToken);
  // kNoToken must not come back from an open: the queries below would then quietly fall back to
  // the current token and prove nothing about this handle.
  ASSERT_NE(token, kNoToken);
  auto owner = tokenInformation(kTokenOwner, token);
  ASSERT_TRUE(owner);
  // The owner reported for new objects is the same SID as the user.
  EXPECT_EQ(sidText(owner->sid), sidText(user->sid));
  EXPECT_TRUE(closeToken(token));
  EXPECT_EQ(tokenInformation(kTokenUser, token), nullptr) << "a closed token";
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  // A second close of the same handle is refused, not ignored.
  EXPECT_FALSE(closeToken(token));

  // The open succeeds with any access asked for; the missing right shows only when the query is
  // made.
  TokenHandle adjustOnly = openCurrentToken(kTokenAdjustPrivileges, false);
  EXPECT_EQ(tokenInformation(kTokenUser, adjustOnly), nullptr) << "opened without query access";
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  closeToken(adjustOnly);

  // 99 is no known kind of information. The token opened for the query is closed after the
  // failure, and that close must not overwrite the last error.
  EXPECT_EQ(tokenInformation(99, kNoToken), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER)
      << "the error of the query survives closing the token opened for it";
}

class PrivilegeTest : public ::testing::Test {
protected:
  // A status file whose capability sets the token reports.
  void status(const char* permitted, const char* effective) {
    // An output stream creates the file but not its directories.
    std::filesystem::create_directories(root_.Path() / "proc/self");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before a privilege is looked up. A second call replaces the file.
    std::ofstream(root_.Path() / "proc/self/status")
        << "Name:\tagent\nCapInh:\t0000000000000000\nCapPrm:\t" << permitted << "\nCapEff:\t" << effective
        << "\nCapBnd:\t000001ffffffffff\n";
  }
  // Must stay before env_, whose initializer reads this path. Destruction runs the other way, so
  // the variable is restored before the directory goes.
  testsupport::TempDir root_{"kn_priv"};
  EnvGuard env_{"VSO_HOST_ROOT", root_.Path().string()};
};

TEST_F(PrivilegeTest, HeldPrivilegesFollowTheCapabilitySets) {
  // Bit 22 is the boot capability, 2 the read override (effective), 1 the
  // write override (held, not effective).
  status("0000000000400006", "0000000000400004");
  struct Case {
    const char16_t* name;
    bool ok;
    uint32_t error;
  };
  const Case cases[] = {
      {u"SeShutdownPrivilege", true, 0},
      {u"seshutdownprivilege", true, 0},
      {u"SeBackupPrivilege", true, 0},
      {u"SeDebugPrivilege", false, kErrorNotAllAssigned},
      {u"SeNoSuchPrivilege", false, kErrorNoSuchPrivilege},
  };
  for (const auto& c : cases) {
    // A value no case expects: the successful rows want 0, so a success has to clear the last
    // error and not just leave it alone.
    platform::SetLastError(12345);
    EXPECT_EQ(enablePrivilege(c.name, kNoToken, true), c.ok) << Processor::String(c.name).toUtf8();
    EXPECT_EQ(platform::GetLastError(), c.error) << Processor::String(c.name).toUtf8();
  }
  EXPECT_FALSE(enablePrivilege(u"SeDebugPrivilege", kNoToken, false)) << "disabling one not held";

  // The privilege is held, as the table showed, but a handle opened for query alone may not change
  // it.
  TokenHandle queryOnly = openCurrentToken(kTokenQuery, false);
  EXPECT_FALSE(enablePrivilege(u"SeShutdownPrivilege", queryOnly, true));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  closeToken(queryOnly);

  auto held = tokenInformation(kTokenPrivileges, kNoToken);
  ASSERT_TRUE(held);
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& p : held->privileges) names.emplace_back(p.name.toUtf8(), p.enabled);
  // The order is part of the check. Bit 22 yields both shutdown privileges. Bit 1 is in the
  // permitted set (6 = bits 2 and 1) but not in the effective one (4 = bit 2), so
  // SeRestorePrivilege is listed as held and disabled.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"SeShutdownPrivilege", true}, {"SeRemoteShutdownPrivilege", true}, {"SeBackupPrivilege", true},
      {"SeRestorePrivilege", false}};
  EXPECT_EQ(names, expected);
}

TEST_F(PrivilegeTest, UnreadableCapabilitiesFail) {
  // Runs before status() is called, so the temporary root has no proc/self/status yet.
  EXPECT_FALSE(enablePrivilege(u"SeShutdownPrivilege", kNoToken, true)) << "no status file";
  EXPECT_NE(platform::GetLastError(), 0u);
  // One set that is not hexadecimal is enough to fail, even though the effective set reads well.
  status("zz", "0");
  EXPECT_FALSE(enablePrivilege(u"SeShutdownPrivilege", kNoToken, true)) << "a status file without the sets";
  EXPECT_EQ(tokenInformation(kTokenPrivileges, kNoToken), nullptr);
}

TEST(NetConnectionsTest, CancelsTheServersConnectionsOnly) {
  testsupport::TempDir dir{"kn_net"};
  std::string d = dir.Path().string();
  // Every entry leads to the same existing directory, so whether a path resolves depends on the
  // map alone.
  EnvGuard env{"KN_DRIVE_MAP", "C:=" + d + ";\\\\SRV\\share=" + d + ";\\\\srv2\\share=" + d +
                                   ";\\\\srv\\other=" + d + ";\\\\host\\x=" + d};
  // The map has to be read again after the variable changes, and the guard must therefore be built
  // first.
  platform::ReloadDriveMap();
  auto reachable = [](const char16_t* path) {
    std::string posix;
    uint32_t error = 0;
    return platform::DrivePathToPosix(path, posix, error);
  };
  // The server name is compared whole and without case: "srv" removes the entries written
  // \\SRV\share and \\srv\other, but not \\srv2\share.
  cancelNetConnections(false, u"srv");
  EXPECT_FALSE(reachable(u"\\\\srv\\share\\f"));
  EXPECT_FALSE(reachable(u"\\\\SRV\\OTHER\\"));
  EXPECT_TRUE(reachable(u"\\\\srv2\\share\\f")) << "another server whose name begins the same";
  EXPECT_TRUE(reachable(u"\\\\host\\x"));

  // With true and no server name, the connections of all servers go.
  cancelNetConnections(true, nullptr);
  EXPECT_FALSE(reachable(u"\\\\srv2\\share"));
  EXPECT_FALSE(reachable(u"\\\\host\\x"));
  EXPECT_TRUE(reachable(u"C:\\")) << "drives are not network connections";
  // The connection is already gone, so cancelling it by name reports an error code and not 0.
  EXPECT_EQ(platform::CancelNetConnection(u"\\\\host\\x", false), 2250u);
  platform::ReloadDriveMap();
}

} // namespace
