#include "agent/notify/StorageDirs.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Settings.h"
#include "agent/core/String.h"
#include "platform/folders/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Kestrion {

namespace {
std::string productPart(const std::string& sub) {
  std::string maker = Processor::catalogueText(Processor::kTextMakerName).toUtf8();
  const Processor::String& name = Processor::storageDirName();
  std::string dir = name.isBogus() || name.isEmpty() ? Processor::catalogueText(Processor::kTextStorageDirDefault).toUtf8()
                                                     : name.toUtf8();
  std::string out = "/" + maker + "/" + dir;
  if (!sub.empty()) out += "/" + sub;
  return out;
}
} // namespace

std::string userStorageDir(const std::string& sub) {
  std::string base = platform::UserAppDataDir();
  return base.empty() ? std::string() : base + productPart(sub);
}

std::vector<std::string> storageUnionDirs(const std::string& sub) {
  std::vector<std::string> dirs;
  std::string user = userStorageDir(sub);
  if (!user.empty()) dirs.push_back(user);
  std::string common = platform::CommonAppDataDir();
  if (!common.empty()) dirs.push_back(common + productPart(sub));
  return dirs;
}

bool readTrustedFile(const std::string& path, std::string& bytes, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return fail("others than its owner can write it");
  }
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace Kestrion
