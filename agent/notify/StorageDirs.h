#pragma once
// The product's storage directories as the agent reads them: the per-user
// folder first, then the all-users folder. A file in them is trusted only
// when it is a regular file of ours (or root's) that nobody else can write.
#include <string>
#include <vector>

namespace Kestrion {

// $XDG_DATA_HOME/<maker>/<storage_dir_name>[/sub].
std::string userStorageDir(const std::string& sub = "");
// The per-user folder, then the common one (CommonAppDataDir()/<maker>/<name>[/sub]).
std::vector<std::string> storageUnionDirs(const std::string& sub);

// The file's bytes when it is trusted; false with the reason otherwise.
// Symbolic links are not followed.
bool readTrustedFile(const std::string& path, std::string& bytes, std::string* why = nullptr);

// Names of the entries of a folder that readTrustedFile may accept, in name order.
std::vector<std::string> listFiles(const std::string& dir);

} // namespace Kestrion
