/*
 * Supplies two fixed security sources, each a number with acquire, check and release functions.
 * acquire builds a record from an account table, check reads the error stored while building, and
 * release destroys the record, so they are called in that order.
 */
#include "agent/fs/SecuritySources.h"

#include "agent/core/Security.h"

#include <new>

namespace Processor {

namespace {

using Windows::SecurityAttributes;

constexpr uint32_t kFull = Windows::kGenericAll;
constexpr uint32_t kInherit = Windows::kObjectInherit | Windows::kContainerInherit;

const SecurityAttributes::Account kPrivate[] = {
    {u"!CurUser", kFull, kInherit},
    {u"S-1-5-18", kFull, kInherit},      // the system
    {u"S-1-5-32-544", kFull, kInherit},  // administrators
};

const SecurityAttributes::Account kShared[] = {
    {u"!CurUser", kFull, kInherit},
    {u"S-1-5-18", kFull, kInherit},
    {u"S-1-5-32-544", kFull, kInherit},
    {u"S-1-5-32-545", Windows::kGenericRead, kInherit},  // users
};

// What the directory layer reads, with the attributes it was made from.
struct SourceAttributes : security_attributes {
  SecurityAttributes windows;

  template <size_t N>
  explicit SourceAttributes(const SecurityAttributes::Account (&accounts)[N]) : windows(accounts, N) {
    // A failure while building is only stored here; check reports it later.
    error = windows.result;
    if (const auto* d = windows.descriptor) {
      mode = d->mode;
      owner = d->owner;
      group = d->group;
    }
  }
};

// The directory layer casts what acquire answers to the record.
void* handOut(SourceAttributes* attributes) { return static_cast<security_attributes*>(attributes); }
// The void pointer was made from the base class, so it must return to that type before the
// downcast.
SourceAttributes* takeBack(void* attributes) {
  return static_cast<SourceAttributes*>(static_cast<security_attributes*>(attributes));
}

void* acquire1(const security_source*) { return handOut(new (std::nothrow) SourceAttributes(kPrivate)); }
void* acquire2(const security_source*) { return handOut(new (std::nothrow) SourceAttributes(kShared)); }

// acquire answers null when memory runs out, and such a pointer must not reach this call.
uint32_t check(void* attributes) { return takeBack(attributes)->error; }

// Deleting as the derived type also destroys the windows member.
void release(void* attributes) { delete takeBack(attributes); }

const security_source kSource1{1, acquire1, check, release};
const security_source kSource2{2, acquire2, check, release};

} // namespace

// The sources are static, so callers must not free them.
const security_source* storageSecuritySource(int number) {
  switch (number) {
  case 1: return &kSource1;
  case 2: return &kSource2;
  default: return nullptr;
  }
}

} // namespace Processor
