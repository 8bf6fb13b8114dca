// Rewrites f in the union of C:\A and C:\B (the drive map comes from the
// environment) with SIZE bytes of CHAR, written in pieces of 4096 bytes, once
// for each byte read from standard input; answers each with "+" (saved) or
// "-" on standard output. Ends at the end of its input.
// Usage: kn_union_rewrite CHAR SIZE
#include "agent/fs/NtDirectory.h"
#include "agent/fs/UnionDirectory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace Processor;

namespace {

bool rewrite(const std::string& content) {
  dir_list* l = new dir_list;
  l->append(new winnt_dir(u"C:\\A\\"));
  l->append(new winnt_dir(u"C:\\B\\"));
  std::unique_ptr<list_union_dir> u(new list_union_dir(l, nullptr, nullptr));
  {
    std::unique_ptr<rio_file> made(u->create_rw(u"f", false, nullptr));
    if (!made) {
      std::fprintf(stderr, "kn_union_rewrite: %s\n", u->lastError().textUtf8().c_str());
      return false;
    }
    for (size_t at = 0; at < content.size(); at += 4096)
      if (!made->write_all(content.substr(at, 4096))) {
        std::fprintf(stderr, "kn_union_rewrite: %s\n", made->lastError().textUtf8().c_str());
        return false;
      }
  }
  if (u->failed()) {
    std::fprintf(stderr, "kn_union_rewrite: %s\n", u->lastError().textUtf8().c_str());
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kn_union_rewrite CHAR SIZE\n");
    return 2;
  }
  const std::string content(std::strtoul(argv[2], nullptr, 10), argv[1][0]);
  char go;
  while (::read(0, &go, 1) == 1) {
    const char answer = rewrite(content) ? '+' : '-';
    if (::write(1, &answer, 1) != 1) return 1;
  }
  return 0;
}
