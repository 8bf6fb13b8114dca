#pragma once
// Inside the registry layer: the folder that holds a hive, opened so that nobody
// but root and the running user can have chosen or changed it.
#include "platform/process/UniqueFd.h"

#include <cstdint>
#include <string>

namespace platform::registry_detail {

// Opens the folder `path` (absolute) by walking it from "/" one component at a
// time, each opened below the one before without following it blindly. Every
// folder on the way must be owned by root or the running user and writable by
// nobody else, except a sticky one such as /tmp on the way (not the store's
// own folder), where others cannot move what is ours. A link on the way is
// followed only when root or the running user made it; the store's folder
// itself is never a link. Missing folders are made 0700 when `create`.
//
// ERROR_SUCCESS with `folder` (an O_PATH descriptor); ERROR_FILE_NOT_FOUND when
// a part is missing (and not made), ERROR_PATH_NOT_FOUND when one is no folder,
// and a failed make as its system error, all with `reason` empty; any other
// answer is a refusal or a failure with `reason` saying which folder and why.
uint32_t OpenStoreFolder(const std::string& path, bool create, UniqueFd* folder, std::string* reason);

} // namespace platform::registry_detail
