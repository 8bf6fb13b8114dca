/*
 * Gives Linux credentials, capabilities and permission modes the shape of Windows tokens,
 * privileges and security attributes. Open tokens live in a table behind one lock; a call looks up
 * its token's record there and checks the access it was opened with before doing its work.
 * Privileges go through a name table to capabilities, which are read from the process status file
 * and changed by system call. SecurityAttributes turns account entries into an access list and
 * reduces that list to a mode, an owner and a group. Failures are reported through the last error,
 * which SecurityAttributes copies into its result.
 */
#include "agent/core/Security.h"

#include "platform/drivemap/DriveMap.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <unicode/uchar.h>

namespace Windows {

namespace {

// The ids are a copy from the time of opening, so a later change of the process's ids does not
// show in a token already open. Capabilities are not part of it; they are read afresh by the calls
// that need them.
struct TokenRecord {
  uid_t user;
  gid_t group;
  uint32_t access;
};

// Guards both the table and the handle counter.
std::mutex g_tokensLock;
std::map<TokenHandle, TokenRecord> g_tokens;
// Starts at 1 because 0 is kNoToken. Handles count upwards and a closed one is not given out
// again, so a stale handle is reported as invalid instead of reaching another token.
TokenHandle g_nextToken = 1;

// Copies the record out under the lock, so the caller can go on using it while another thread
// closes the token.
bool findToken(TokenHandle token, TokenRecord& out) {
  std::lock_guard g(g_tokensLock);
  auto it = g_tokens.find(token);
  if (it == g_tokens.end()) return false;
  out = it->second;
  return true;
}

struct PrivilegeName {
  const char16_t* name;
  int capability;
};

// Privileges with a capability of the same meaning.
constexpr PrivilegeName kPrivileges[] = {
    {u"SeShutdownPrivilege", CAP_SYS_BOOT},
    {u"SeRemoteShutdownPrivilege", CAP_SYS_BOOT},
    {u"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
    {u"SeRestorePrivilege", CAP_DAC_OVERRIDE},
    {u"SeTakeOwnershipPrivilege", CAP_CHOWN},
    {u"SeSecurityPrivilege", CAP_AUDIT_CONTROL},
    {u"SeSystemtimePrivilege", CAP_SYS_TIME},
    {u"SeDebugPrivilege", CAP_SYS_PTRACE},
    {u"SeLoadDriverPrivilege", CAP_SYS_MODULE},
    {u"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
    {u"SeTcbPrivilege", CAP_SYS_ADMIN},
};

bool equalsNoCase(const char16_t* a, const char16_t* b) {
  Processor::String x(a), y(b);
  return x.caseCompare(y, U_FOLD_CASE_DEFAULT) == 0;
}

// The permitted and effective capability sets, from the status file.
bool readCapabilities(uint64_t& permitted, uint64_t& effective) {
  std::ifstream in(platform::HostPath("/proc/self/status"));
  if (!in) {
    // A failed stream open need not leave an errno, hence the substitute.
    platform::SetLastErrorFromErrno(errno ? errno : ENOENT);
    return false;
  }
  bool havePermitted = false, haveEffective = false;
  std::string line;
  while (std::getline(in, line)) {
    // Matches the line's prefix and parses the rest as hexadecimal; stoull skips the blank space
    // after the colon. "CapEff: 0000000000400000" gives 0x400000, which is bit 22, CAP_SYS_BOOT.
    // Text that does not parse counts as a missing field and ends in ERROR_INVALID_DATA.
    auto field = [&](const char* name, uint64_t& value) {
      size_t n = std::strlen(name);
      if (line.compare(0, n, name) != 0) return false;
      try {
        value = std::stoull(line.substr(n), nullptr, 16);
      } catch (...) {
        return false;
      }
      return true;
    };
    if (field("CapPrm:", permitted)) havePermitted = true;
    if (field("CapEff:", effective)) haveEffective = true;
  }
  if (!havePermitted || !haveEffective) {
    platform::SetLastError(platform::ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

// Raises or lowers one effective capability of the process.
bool setEffectiveCapability(int capability, bool on) {
  // Version 3 of the interface carries 64 capability bits in two 32-bit words, hence the array of
  // two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // capset replaces whole sets, so the present ones are fetched first and go back unchanged except
  // for the one effective bit.
  if (::syscall(SYS_capget, &header, data) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  // Capability 25 (CAP_SYS_TIME) is bit 25 of word 0; a capability numbered 38 would be bit 6 of
  // word 1.
  uint32_t bit = 1u << (capability % 32);
  auto& word = data[capability / 32].effective;
  word = on ? (word | bit) : (word & ~bit);
  if (::syscall(SYS_capset, &header, data) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// The reverse of unixId(): kind 1 with id 1000 gives S-1-22-1-1000, kind 2 makes a group's SID.
Sid unixSid(uint32_t kind, uint32_t id) {
  Sid sid;
  sid.authority[5] = 22;
  sid.subAuthorities = {kind, id};
  return sid;
}

// Opens the current token for the time of one call, keeping the last error
// of that call when it closes again.
class ScopedToken {
public:
  ScopedToken(TokenHandle given, uint32_t access)
      : token_(given != kNoToken ? given : openCurrentToken(access, true)), owned_(given == kNoToken) {}
  ~ScopedToken() {
    // Only a token opened here is closed; one given by the caller stays open.
    if (owned_ && token_ != kInvalidToken) {
      platform::LastErrorKeeper keep;
      closeToken(token_);
    }
  }
  TokenHandle get() const { return token_; }

private:
  TokenHandle token_;
  bool owned_;
};

// Every requested access bit must be in the record: a token opened with kTokenQuery (0x08) alone
// fails a request for kTokenAdjustPrivileges (0x20) with ERROR_ACCESS_DENIED. An unknown or closed
// handle is told apart as ERROR_INVALID_HANDLE.
bool tokenFor(TokenHandle token, uint32_t access, TokenRecord& record) {
  if (token == kInvalidToken || !findToken(token, record)) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  if ((record.access & access) != access) {
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

} // namespace

TokenHandle openCurrentToken(uint32_t access, bool /*openAsSelf*/) {
  // Linux threads have no token of their own: the process's credentials
  // are the thread's.
  TokenRecord record{::geteuid(), ::getegid(), access};
  std::lock_guard g(g_tokensLock);
  // The access asked for is recorded without a check against the system; its effect comes later,
  // when tokenFor() compares it. The record stays in the table until closeToken() removes it.
  TokenHandle handle = g_nextToken++;
  g_tokens.emplace(handle, record);
  platform::SetLastError(0);
  return handle;
}

bool closeToken(TokenHandle token) {
  std::lock_guard g(g_tokensLock);
  if (g_tokens.erase(token) == 0) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// 0 is a valid answer (SeTakeOwnershipPrivilege maps to CAP_CHOWN, which is 0), so callers must
// test for a negative value. Names are compared without regard to case.
int privilegeCapability(const char16_t* name) {
  if (!name) return -1;
  for (const auto& p : kPrivileges)
    if (equalsNoCase(p.name, name)) return p.capability;
  return -1;
}

std::unique_ptr<TokenInformation> tokenInformation(uint32_t informationClass, TokenHandle token) {
  ScopedToken scoped(token, kTokenQuery);
  TokenRecord record{};
  if (!tokenFor(scoped.get(), kTokenQuery, record)) return nullptr;
  auto info = std::make_unique<TokenInformation>();
  info->informationClass = informationClass;
  switch (informationClass) {
  case kTokenUser:
  case kTokenOwner:
    info->sid = unixSid(1, record.user);
    break;
  case kTokenPrimaryGroup:
    info->sid = unixSid(2, record.group);
    break;
  case kTokenGroups: {
    // The first call asks for the count, the second fetches the ids. If the list grew in between,
    // the second fails and the error is passed on; if it shrank, the resize below drops the unused
    // tail.
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) n = ::getgroups(n, groups.data());
    if (n < 0) {
      platform::SetLastErrorFromErrno();
      return nullptr;
    }
    groups.resize(static_cast<size_t>(n));
    for (gid_t g : groups) info->groups.push_back(unixSid(2, g));
    break;
  }
  case kTokenPrivileges: {
    uint64_t permitted = 0, effective = 0;
    if (!readCapabilities(permitted, effective)) return nullptr;
    // Only permitted capabilities are listed, and the effective set says whether each is enabled.
    // Names that share a capability appear together: with only CAP_SYS_BOOT permitted, both
    // shutdown privileges are listed.
    for (const auto& p : kPrivileges)
      if (permitted >> p.capability & 1) info->privileges.push_back({Processor::String(p.name), (effective >> p.capability & 1) != 0});
    break;
  }
  default:
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  platform::SetLastError(0);
  return info;
}

// The change is made to the capability and not to the token, so it lasts after the token is
// closed. It also reaches names sharing that capability: disabling SeShutdownPrivilege disables
// SeRemoteShutdownPrivilege too.
bool enablePrivilege(const char16_t* name, TokenHandle token, bool enable) {
  ScopedToken scoped(token, kTokenAdjustPrivileges | kTokenQuery);
  TokenRecord record{};
  if (!tokenFor(scoped.get(), kTokenAdjustPrivileges, record)) return false;
  int capability = privilegeCapability(name);
  if (capability < 0) {
    platform::SetLastError(kErrorNoSuchPrivilege);
    return false;
  }
  uint64_t permitted = 0, effective = 0;
  if (!readCapabilities(permitted, effective)) return false;
  // Holding the privilege is required for disabling as well as for enabling.
  if (!(permitted >> capability & 1)) {
    platform::SetLastError(kErrorNotAllAssigned);
    return false;
  }
  bool on = (effective >> capability & 1) != 0;
  // A privilege already in the wanted state needs no system call and counts as success.
  if (on != enable && !setEffectiveCapability(capability, enable)) return false;
  platform::SetLastError(0);
  return true;
}

namespace {

// The first five authority bytes must be zero and the sub-authorities must match in number, order
// and value. The revision is not compared.
bool sidIs(const Sid& sid, uint8_t authority, std::initializer_list<uint32_t> subs) {
  for (int i = 0; i < 5; ++i)
    if (sid.authority[i]) return false;
  return sid.authority[5] == authority && sid.subAuthorities == std::vector<uint32_t>(subs);
}

// S-1-22-1-<uid> (kind 1) and S-1-22-2-<gid> (kind 2).
bool unixId(const Sid& sid, uint32_t kind, int64_t& id) {
  // The size is tested first because both elements are indexed afterwards. id is written only on a
  // match, and being 64 bits wide it keeps every 32-bit id distinct from the callers' -1 for none.
  if (sid.subAuthorities.size() != 2 || sid.subAuthorities[0] != kind) return false;
  if (!sidIs(sid, 22, {kind, sid.subAuthorities[1]})) return false;
  id = sid.subAuthorities[1];
  return true;
}

bool sameSid(const Sid& a, const Sid& b) {
  return a.revision == b.revision && std::memcmp(a.authority, b.authority, 6) == 0 && a.subAuthorities == b.subAuthorities;
}

// Reduces a mask to one octal digit: kGenericRead with kFileExecute gives 5, kGenericAll gives 6
// without execute, and a mask with none of the tested bits gives 0.
uint32_t rightsOf(uint32_t mask) {
  uint32_t bits = 0;
  if (mask & (kGenericRead | kGenericAll | kFileReadData)) bits |= 4;
  if (mask & (kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData)) bits |= 2;
  // Execute only when granted: the directory layer adds search where read is given.
  if (mask & (kGenericExecute | kFileExecute)) bits |= 1;
  return bits;
}

// Works out what the access list means for a new object here; 0, or
// ERROR_NONE_MAPPED for an account that has no Linux counterpart or a
// second user or group the mode cannot carry.
uint32_t describe(const AccessList& list, SecurityDescriptor& out) {
  // Example: S-1-22-1-1000 with kGenericAll, S-1-5-18 with kGenericAll and S-1-1-0 with
  // kGenericRead give user 6, root 6 and other 4. The group takes over 4, so the mode is 0644 with
  // owner 1000. When several entries fall on the same digit, the last one sets it.
  uint32_t user = 0, group = 0, other = 0, root = 0;
  bool haveUser = false, haveGroup = false, haveRoot = false;
  int64_t owner = -1, ownerGroup = -1;
  for (const auto& e : list) {
    uint32_t bits = rightsOf(e.mask);
    const Sid& s = e.sid;
    int64_t uid = -1, gid = -1;
    if (unixId(s, 1, uid)) {
      if (haveUser && owner != uid) return kErrorNoneMapped;
      owner = uid;
      user = bits;
      haveUser = true;
    } else if (unixId(s, 2, gid)) {
      if (haveGroup && ownerGroup != gid) return kErrorNoneMapped;
      ownerGroup = gid;
      group = bits;
      haveGroup = true;
    } else if (sidIs(s, 3, {0})) {  // the creator owner
      // The mode has one user digit, so the creator owner and a named uid exclude each other in
      // either order; the test for a uid above catches the reverse case, as owner is still -1
      // there.
      if (haveUser && owner != -1) return kErrorNoneMapped;
      user = bits;
      haveUser = true;
    } else if (sidIs(s, 5, {18}) || sidIs(s, 5, {32, 544})) {  // the system, administrators
      root = bits;
      haveRoot = true;
    } else if (sidIs(s, 1, {0}) || sidIs(s, 5, {11}) || sidIs(s, 5, {32, 545})) {  // everyone, users
      other = bits;
    } else {
      return kErrorNoneMapped;
    }
  }
  // The system's entry claims the owner's place only when no user entry did: S-1-5-18 alone with
  // kGenericAll gives owner 0 and mode 0600. Otherwise its bits are dropped.
  if (!haveUser && haveRoot) {
    owner = 0;
    user = root;
  }
  // The group's members are among everyone.
  if (!haveGroup) group = other;
  out.mode = user << 6 | group << 3 | other;
  out.owner = owner;
  out.group = ownerGroup;
  return 0;
}

} // namespace

SecurityAttributes::SecurityAttributes(std::initializer_list<Account> accounts) { build(accounts.begin(), accounts.size()); }

SecurityAttributes::SecurityAttributes(const Account* accounts, size_t count) { build(accounts, count); }

SecurityAttributes::~SecurityAttributes() = default;

void SecurityAttributes::build(const Account* accounts, size_t count) {
  // Counts the entries before the first null account; a null array counts as empty. The public
  // descriptor is set only at the very end, so each early return leaves it null.
  size_t n = 0;
  while (accounts && n < count && accounts[n].account) ++n;
  if (n == 0) return;  // default security
  auto list = std::make_unique<AccessList>();
  for (size_t i = 0; i < n; ++i) {
    Sid sid;
    if (equalsNoCase(accounts[i].account, u"!CurUser")) {
      auto user = tokenInformation(kTokenUser, kNoToken);
      if (!user) {
        // The result must not be 0 on a failure, because 0 is also what success leaves; hence the
        // substitute code.
        result = platform::GetLastError() ? platform::GetLastError() : platform::ERROR_GEN_FAILURE;
        return;
      }
      sid = user->sid;
    } else {
      auto parsed = stringToSid(accounts[i].account);
      if (!parsed) {
        result = platform::GetLastError() ? platform::GetLastError() : platform::ERROR_INVALID_PARAMETER;
        return;
      }
      sid = *parsed;
    }
    // Each entry sets the account's access rather than adding to it.
    AccessEntry* existing = nullptr;
    for (auto& e : *list)
      if (sameSid(e.sid, sid)) existing = &e;
    if (existing) {
      existing->mask = accounts[i].mask;
      existing->inheritance = accounts[i].inheritance;
    } else {
      list->push_back({sid, accounts[i].mask, accounts[i].inheritance});
    }
  }
  auto built = std::make_unique<SecurityDescriptor>();
  if (uint32_t code = describe(*list, *built)) {
    result = code;
    return;
  }
  // Moving the unique_ptr below does not move the list itself, so this pointer stays valid as long
  // as list_ owns it.
  built->accessList = list.get();
  list_ = std::move(list);
  descriptor_ = std::move(built);
  descriptor = descriptor_.get();
  result = 0;
}

void cancelNetConnections(bool force, const char16_t* server) {
  std::u16string prefix;
  if (server && *server) {
    // The closing backslash makes the whole server name count: "nas" becomes "\\NAS\", which
    // matches "\\NAS\DATA" but not "\\NAS2\DATA". With a null or empty server the prefix stays
    // empty and no connection is filtered out.
    Processor::String p(u"\\\\");
    p.append(Processor::String(server)).append(u'\\');
    toUpper(p);
    prefix.assign(p.getBuffer(), static_cast<size_t>(p.length()));
  }
  for (const auto& connection : platform::NetConnections()) {
    if (!prefix.empty()) {
      Processor::String remote(connection.remoteName.c_str());
      toUpper(remote);
      std::u16string r(remote.getBuffer(), static_cast<size_t>(remote.length()));
      if (r.compare(0, prefix.size(), prefix) != 0) continue;
    }
    // A connection without a local name is cancelled by its remote name.
    platform::CancelNetConnection(connection.localName.empty() ? connection.remoteName : connection.localName, force);
  }
}

} // namespace Windows
