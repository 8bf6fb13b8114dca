#pragma once
// The two security sources of the storage folders: the attributes of what the
// agent creates there, built over the framework's account entries.
#include "agent/fs/DirectoryInterfaces.h"

namespace Processor {

// Source 1: the current user alone (with the system and administrators);
// source 2 adds read access for the computer's users. Null for any other
// number.
const security_source* storageSecuritySource(int number);

} // namespace Processor
