#pragma once
// Tokens, privileges and security attributes with an explicit access list.
// A token is the calling process's credentials (Linux threads share them); a
// privilege is the Linux capability of the same meaning; a security
// descriptor is what a new object can carry here: a permission mode, an owner
// and a group, worked out from the access list it was built from.
#include "agent/core/SystemServices.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace Windows {

// Access rights of an account entry.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kFileReadData = 0x0001;
inline constexpr uint32_t kFileWriteData = 0x0002;
inline constexpr uint32_t kFileAppendData = 0x0004;
inline constexpr uint32_t kFileExecute = 0x0020;
// Inheritance flags of an entry; kept with it (Linux objects inherit nothing).
inline constexpr uint32_t kObjectInherit = 0x1;
inline constexpr uint32_t kContainerInherit = 0x2;

// Token access rights.
inline constexpr uint32_t kTokenQuery = 0x0008;
inline constexpr uint32_t kTokenAdjustPrivileges = 0x0020;

// Token information classes.
inline constexpr uint32_t kTokenUser = 1;
inline constexpr uint32_t kTokenGroups = 2;
inline constexpr uint32_t kTokenPrivileges = 3;
inline constexpr uint32_t kTokenOwner = 4;
inline constexpr uint32_t kTokenPrimaryGroup = 5;

// Errors these calls leave as the last error.
inline constexpr uint32_t kErrorNotAllAssigned = 1300;
inline constexpr uint32_t kErrorNoSuchPrivilege = 1313;
inline constexpr uint32_t kErrorNoneMapped = 1332;

// A token handle: 0 stands for "none" in the calls that take one, -1 is a
// failed open. Close what openCurrentToken answers with closeToken.
using TokenHandle = intptr_t;
inline constexpr TokenHandle kNoToken = 0;
inline constexpr TokenHandle kInvalidToken = -1;

// The calling thread's token (the process's credentials), opened with the
// given access; -1 with the last error on failure.
TokenHandle openCurrentToken(uint32_t access, bool openAsSelf);
bool closeToken(TokenHandle token);

struct PrivilegeState {
  Processor::String name;
  bool enabled = false;
};

// A token information block; the member the class names is filled.
struct TokenInformation {
  uint32_t informationClass = 0;
  Sid sid;                                 // user, owner or primary group
  std::vector<Sid> groups;                 // kTokenGroups
  std::vector<PrivilegeState> privileges;  // kTokenPrivileges: those held
};

// Null with the last error on failure. With kNoToken the current token is
// opened for query and closed again; the last error survives for the caller.
std::unique_ptr<TokenInformation> tokenInformation(uint32_t informationClass, TokenHandle token);

// Enables (or disables) a privilege; true when it was adjusted and nothing
// went wrong. A privilege that is not held fails with ERROR_NOT_ALL_ASSIGNED,
// an unknown name with ERROR_NO_SUCH_PRIVILEGE.
bool enablePrivilege(const char16_t* name, TokenHandle token, bool enable);

// The Linux capability a privilege stands for, or -1.
int privilegeCapability(const char16_t* name);

// One entry of an access list.
struct AccessEntry {
  Sid sid;
  uint32_t mask = 0;
  uint32_t inheritance = 0;
};
using AccessList = std::vector<AccessEntry>;

// A security descriptor as this system applies it to what it creates.
struct SecurityDescriptor {
  uint8_t revision = 1;
  const AccessList* accessList = nullptr;  // present, not defaulted
  uint32_t mode = 0;                       // rw bits for user, group, others; x only when granted
  int64_t owner = -1;                      // uid, -1 = the creator
  int64_t group = -1;                      // gid, -1 = the creator's
};

// Security attributes built over (account, mask, inheritance) entries. An
// account is a SID in text form or "!CurUser" (the token's user). Without an
// account the record has no descriptor (default security); on any failure
// the result holds the system error and the record has no descriptor either,
// which callers that need the list must treat as a failure.
class SecurityAttributes {
public:
  struct Account {
    const char16_t* account;
    uint32_t mask;
    uint32_t inheritance;
  };

  SecurityAttributes(std::initializer_list<Account> accounts);
  // Entries up to the first with a null account, or `count` entries.
  SecurityAttributes(const Account* accounts, size_t count);
  ~SecurityAttributes();
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;

  // The system's record.
  uint32_t length = 12;
  const SecurityDescriptor* descriptor = nullptr;
  bool inherit = false;
  // 0 when the descriptor was built, else the system error.
  uint32_t result = 0;

  const AccessList* accessList() const { return list_.get(); }

private:
  void build(const Account* accounts, size_t count);
  std::unique_ptr<AccessList> list_;
  std::unique_ptr<SecurityDescriptor> descriptor_;
};

// Cancels the current user's network connections; with a server name only
// those whose remote name begins with "\\" + server + "\" (upper case).
void cancelNetConnections(bool force, const char16_t* server);

} // namespace Windows
