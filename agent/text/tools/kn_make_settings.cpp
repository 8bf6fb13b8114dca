// Build-time tool: turns the product's settings table (text XML: a root
// "resource" with one "string" element per setting, its "name" attribute and
// its text the value) into binary XML for the agent's archive, and into the
// settings table file the agent reads when its archive is overridden.
//
//   kn_make_settings <settings.xml> <out.xml> <out.settings>
#include "agent/text/Xml.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Processor;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "kn_make_settings: %s\n", what.c_str());
  return 1;
}

// Temporary file, fsync, rename, fsync of the folder.
bool writeFile(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

void putUtf16(std::string& block, const String& text) {
  for (int32_t i = 0; i < text.length(); ++i) {
    char16_t u = text.charAt(i);
    block += static_cast<char>(u & 0xFF);
    block += static_cast<char>(u >> 8);
  }
  block += std::string(2, '\0');
}

// "KNST", count, block size, (name, value) offsets, then the UTF-16LE texts.
std::string settingsTableFile(const std::vector<std::pair<String, String>>& pairs) {
  std::string table, block;
  for (const auto& [name, value] : pairs) {
    put32(table, static_cast<uint32_t>(block.size()));
    putUtf16(block, name);
    put32(table, static_cast<uint32_t>(block.size()));
    putUtf16(block, value);
  }
  std::string out = "KNST";
  put32(out, static_cast<uint32_t>(pairs.size()));
  put32(out, static_cast<uint32_t>(block.size()));
  return out + table + block;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kn_make_settings <settings.xml> <out.xml> <out.settings>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot open ") + argv[1]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MemoryFile source(text);
  XmlDocument document;
  int32_t line = 0, column = 0;
  if (!document.load(source, line, column))
    return fail(std::string(argv[1]) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": not well-formed");
  if (!document.root || document.root->name != "resource") return fail("the root element must be \"resource\"");

  // Only the settings go into the archive: no comments, no layout text.
  XmlDocument table;
  table.setRoot(new XmlNode("resource"));
  std::vector<std::pair<String, String>> pairs;
  std::set<std::string> seen;
  for (const XmlNode* child : document.root->children) {
    if (child->name != "string") return fail("unexpected element \"" + child->name + "\"");
    auto name = child->attributes.find("name");
    if (name == child->attributes.end() || name->second.isEmpty()) return fail("a \"string\" element has no name");
    if (!child->children.empty()) return fail("setting \"" + name->second.toUtf8() + "\" holds elements");
    if (!seen.insert(name->second.toUtf8()).second) return fail("setting \"" + name->second.toUtf8() + "\" repeated");
    auto* entry = new XmlNode("string");
    entry->attributes.emplace("name", name->second);
    entry->texts[0] = child->texts[0];
    table.root->appendChild(entry);
    pairs.emplace_back(name->second, child->texts[0]);
  }
  StringOutputFile binary;
  table.save(binary, kXmlBinary);
  if (binary.failed() || binary.bytes().empty()) return fail("the binary table cannot be written");
  if (!writeFile(argv[2], binary.bytes())) return fail(std::string("cannot write ") + argv[2]);
  if (!writeFile(argv[3], settingsTableFile(pairs))) return fail(std::string("cannot write ") + argv[3]);
  return 0;
}
