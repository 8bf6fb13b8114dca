/*
 * Walks element trees and hands their pieces to a set of processors, and lets the same processors
 * write their settings back into a tree. BaseScript::read offers an element to its processors; a
 * PairProcessor breaks it into pairs for onPair and reads the children itself, passing Failed up
 * through the levels. PairSubscript loads a named document and sends it through its owner again,
 * while DescriptionScript moves pairs into and out of a TaskDescription. Writers share XMLScript's
 * current, the element that receives new children, so each beginElement needs its endElement.
 */
#include "agent/script/Script.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Processor {

namespace {

constexpr uint32_t kTextFailedPair = 795;
constexpr uint32_t kTextBadXml = 748;
constexpr uint32_t kTextNoSuchScript = 848;

String wideName(const std::string& name) { return String::fromUtf8(name); }

void traceTag(const XmlNode* element) {
  KN_TRACE(1, 100, 0, u"Failed to parse tag: {0}", wideName(element->name));
}

void traceText(const XmlNode* element, const String& text) {
  if (!traceEnabled(1)) return;
  Variant args[] = {Variant(wideName(element->name)), Variant(text)};
  trace(1, 100, 0, u"Failed to parse text: {0} \"{1}\"", args, 2);
}

// The leading decimal number of a text, 0 when there is none.
double parseDecimal(const String& text) {
  std::string s = text.toUtf8();
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(begin, &end);
  // An overflowing number comes back from strtod as infinite and counts as 0, like a text without
  // a number.
  if (end == begin || !std::isfinite(value)) return 0;
  return value;
}

uint32_t truncated(double value) {
  if (value <= 0) return static_cast<uint32_t>(static_cast<int32_t>(std::trunc(std::max(value, -2147483648.0))));
  return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

} // namespace

// --- Script, BaseScript ---

bool Script::write(BaseScript&) { return true; }

// A null processor leaves the set empty, and read and write then succeed without doing anything.
BaseScript::BaseScript(Script* processor) {
  if (processor != nullptr) {
    processors_.insert(processor);
    processor->owner = this;
  }
}

BaseScript::BaseScript(const std::set<Script*>& processors) : processors_(processors) {
  processors_.erase(nullptr);
  for (Script* p : processors_) p->owner = this;
}

ScriptResult BaseScript::read(XmlNode* element) {
  // The set is ordered by address, so processors cannot count on being asked in the order they
  // were added. Stop and Failed both keep the element from those still to come.
  for (Script* p : processors_) {
    ScriptResult r = p->read(element);
    if (r == ScriptResult::Failed) {
      traceTag(element);
      return r;
    }
    if (r == ScriptResult::Stop) return r;
  }
  return ScriptResult::Continue;
}

bool BaseScript::write(BaseScript& target) {
  for (Script* p : processors_)
    if (!p->write(target)) return false;
  return true;
}

ScriptResult BaseScript::evaluatePair(const char* name, const String& text) {
  String value = text;
  // A quoted value keeps everything between its quotes; an opening quote
  // without a closing one loses only itself.
  if (!value.isEmpty() && value[0] == u'"') {
    value.remove(0, 1);
    // The length is tested again because a lone quote has just become an empty value without a
    // last character.
    if (!value.isEmpty() && value[value.length() - 1] == u'"') value.truncate(value.length() - 1);
  }
  // The element lives only for this call, so a processor must not keep its address. Its empty name
  // matches no tag; processors recognise the pair by the attribute name alone.
  XmlNode element{std::string()};
  element.attributes[name != nullptr ? name : ""] = value;
  ScriptResult r = read(&element);
  if (r == ScriptResult::Failed && traceEnabled(3)) {
    Variant args[] = {Variant(String::fromUtf8(name != nullptr ? name : "")), Variant(value)};
    trace(3, 1, 100, catalogueText(kTextFailedPair), args, 2);
  }
  return r;
}

// --- XMLScript ---

XmlNode* XMLScript::beginElement(const char* name) {
  // With no current element nothing is created. setValue and endElement accept the resulting null,
  // so a writer need not test for it.
  if (current == nullptr) return nullptr;
  auto* child = new XmlNode(name != nullptr ? name : "");
  current->appendChild(child);
  current = child;
  return child;
}

XmlNode* XMLScript::endElement(XmlNode* element, bool discard) {
  if (element == nullptr) return current;
  XmlNode* parent = element->parent;
  // The parent becomes current whatever was current before, which also closes elements left open
  // further down.
  current = parent;
  if (discard && parent != nullptr) {
    parent->removeChild(element);
    element->parent = nullptr;
  }
  return current;
}

void XMLScript::setValue(XmlNode* element, const char* name, const String& text) {
  XmlNode* e = element != nullptr ? element : current;
  if (e == nullptr) return;
  if (name != nullptr && *name != '\0') {
    e->attributes[name] = text;
    return;
  }
  // Without a name the text replaces the first segment; later segments stay as they are.
  if (e->texts.empty()) e->texts.emplace_back();
  e->texts[0] = text;
}

void XMLScript::setBinary(XmlNode* element, i_file& stream) {
  XmlNode* e = element != nullptr ? element : current;
  if (e == nullptr) return;
  if (e->texts.empty()) e->texts.emplace_back();
  e->setBase64Text(stream);
}

bool XMLScript::writeChild(const char* name, Script& script) {
  if (current == nullptr) return false;
  XmlNode* previous = current;
  auto* child = new XmlNode(name != nullptr ? name : "");
  current->appendChild(child);
  current = child;
  bool ok = script.write(*this);
  // Returning to the saved element holds even when the script left elements of its own open. After
  // a failure the child stays in the tree.
  current = previous;
  return ok;
}

bool XMLScript::writeTo(XmlNode* element) {
  current = element;
  return write(*this);
}

// --- PairProcessor ---

ScriptResult PairProcessor::process(XmlNode* element) {
  if (element == nullptr) return ScriptResult::Continue;
  // Only Failed is acted on: a Stop from onPair or from a child does not end the walk, so the
  // result is either Continue or Failed.
  for (const auto& [attribute, text] : element->attributes) {
    if (onPair(element, attribute.c_str(), text) == ScriptResult::Failed) {
      if (traceEnabled(1)) {
        Variant args[] = {Variant(wideName(element->name)), Variant(wideName(attribute)), Variant(text)};
        trace(1, 100, 0, u"Failed to parse attribute: {0}:{1} \"{2}\"", args, 3);
      }
      return ScriptResult::Failed;
    }
  }
  size_t i = 0;
  for (; i < element->children.size(); ++i) {
    // texts[i] stands before children[i]. Texts "x" and "y" with one child give x, the child, then
    // y from the loop below. A child with no text before it still yields an empty pair.
    String segment = i < element->texts.size() ? element->texts[i] : String();
    if (onPair(element, "", segment) == ScriptResult::Failed) {
      traceText(element, segment);
      return ScriptResult::Failed;
    }
    if (read(element->children[i]) == ScriptResult::Failed) {
      traceTag(element);
      return ScriptResult::Failed;
    }
  }
  for (; i < element->texts.size(); ++i) {
    if (onPair(element, "", element->texts[i]) == ScriptResult::Failed) {
      traceText(element, element->texts[i]);
      return ScriptResult::Failed;
    }
  }
  return ScriptResult::Continue;
}

// --- PairSubscript ---

PairSubscript::~PairSubscript() { delete loaded; }

ScriptResult PairSubscript::onPair(XmlNode*, const char* name, const String& text) {
  if (name == nullptr || std::string(name) != "script") return ScriptResult::Continue;
  // depth_ counts the documents being read at this moment: 32 may be nested and the next one
  // fails, which ends a script that names itself.
  if (depth_ >= kMaxDepth) {
    if (traceEnabled(4)) trace(4, 1, 108, u"Scripts nested too deep at '{0}'.", text);
    return ScriptResult::Failed;
  }
  XmlDocument* document = loadSubscript(text);
  if (document == nullptr) {
    if (traceEnabled(4)) trace(4, 1, 108, catalogueText(kTextNoSuchScript).terminatedBuffer(), text);
    return ScriptResult::Failed;
  }
  // A damaged document (its error already traced) fails the script.
  if (document->root == nullptr) return ScriptResult::Failed;
  // Raised only after loading, because loadSubscript takes a depth above 0 to mean that the held
  // document is in use.
  ++depth_;
  ScriptResult r;
  if (reader != nullptr) {
    r = reader->read(document->root);
  } else {
    BaseScript* script = owner;
    if (script == nullptr) {
      r = ScriptResult::Continue;
    } else {
      // The temporary script makes itself the owner of script and is destroyed with the block.
      // Unless the old owner is put back, script->owner is left pointing at a dead object.
      BaseScript* outer = script->owner;
      {
        XMLScript temporary(script);
        r = temporary.read(document->root);
      }
      script->owner = outer;
    }
  }
  --depth_;
  return r;
}

XmlDocument* PairSubscript::loadSubscript(const String& text) {
  std::string name = text.toUtf8();
  if (!isContainedName(name)) return nullptr;
  std::string bytes;
  // A file that cannot be read names no document (never the one held).
  if (!readFileBytes(folder_ + "/" + name, bytes)) return nullptr;
  if (loaded != nullptr && depth_ > 0) {
    // The document held is still being walked further up: keep it alive.
    retired_.emplace_back(loaded);
    loaded = nullptr;
  }
  // At depth 0 the object already held is loaded again instead of being replaced.
  if (loaded == nullptr) loaded = new XmlDocument;
  MemoryFile in(bytes);
  int32_t line = 0, column = 0;
  const bool parsed = loaded->load(in, line, column);
  errorLine = parsed ? 0 : line;
  errorColumn = parsed ? 0 : column;
  if (!parsed && traceEnabled(4)) {
    Variant args[] = {Variant(text), Variant(line), Variant(column)};
    trace(4, 1, 105, catalogueText(kTextBadXml), args, 3);
  }
  return loaded;
}

// --- DescriptionScript ---

ScriptResult DescriptionScript::onPair(XmlNode* element, const char* name, const String& text) {
  // The tag is tested before the pair's name, so inside these elements attributes and text fill
  // the same field and the later pair wins. The tests on the pair's name serve attributes of other
  // elements, including the nameless one from evaluatePair.
  const std::string& tag = element->name;
  std::string pair = name != nullptr ? name : "";
  if (tag == "display") {
    description_->displayName = text;
    return ScriptResult::Stop;
  }
  if (tag == "description") {
    description_->descriptionText = text;
    return ScriptResult::Stop;
  }
  if (tag == "uuid") {
    description_->uuid = text;
    return ScriptResult::Stop;
  }
  if (tag == "version" || pair == "version") {
    // The parts are two whole numbers, not a fraction: "2.15" loads 2 and 15. "1.2.3" loads 1 and
    // 2, since its minor text "2.3" is cut to 2.
    int32_t point = text.indexOf(u'.');
    if (point < 0) return ScriptResult::Failed;
    String major, minor;
    text.extract(0, point, major);
    text.extract(point + 1, text.length() - point - 1, minor);
    description_->loadedMajor = truncated(parseDecimal(major));
    description_->loadedMinor = truncated(parseDecimal(minor));
    return ScriptResult::Stop;
  }
  if (pair == "uuid") {
    description_->uuid = text;
    return ScriptResult::Stop;
  }
  return ScriptResult::Continue;
}

bool DescriptionScript::write(BaseScript& target) {
  auto child = [&target](const char* name, const String& text) {
    XmlNode* e = target.beginElement(name);
    target.setValue(e, "", text);
    target.endElement(e, false);
  };
  // The version written is the current one, not the one that was loaded.
  String version = String::fromUtf8(std::to_string(description_->currentMajor) + "." +
                                    std::to_string(description_->currentMinor));
  child("version", version);
  bool haveUuid = !description_->uuid.isEmpty();
  // A new identifier is kept in the description, so the next write repeats it. If none can be
  // made, the element is left out and the write still succeeds.
  if (!haveUuid) {
    String fresh;
    if (createGuidString(fresh) > 0) {
      description_->uuid = fresh;
      haveUuid = true;
    }
  }
  if (haveUuid) child("uuid", description_->uuid);
  if (!description_->displayName.isEmpty()) child("display", description_->displayName);
  if (!description_->descriptionText.isEmpty()) child("description", description_->descriptionText);
  return true;
}

// --- files ---

bool isContainedName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    // Only a whole segment of ".." is refused: "a/../b" fails and "a..b" passes. Names with
    // subfolders pass too, so a caller that needs a plain file name must also test for slashes.
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

bool readFileBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  struct stat st;
  // Opening a directory as a stream can succeed on Linux, so the file type is checked separately.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ostringstream all;
  all << in.rdbuf();
  // An empty file sets the failure bit of the string stream only, so it still reads successfully
  // as no bytes.
  if (in.bad()) return false;
  bytes = all.str();
  return true;
}

bool writeFileAtomic(const std::string& path, const std::string& bytes) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The temporary file sits in the target's folder because rename cannot cross file systems. For
  // "jobs/a.kns" it is "jobs/.a.kns." and six characters chosen by mkstemp.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // mkstemp gives access to the owner alone, hence the new mode. The sync must precede the rename,
  // or a power failure could leave the new name without its content.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // close stands first so that the descriptor is closed even when an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The new file is already in place, so a folder that cannot be synced does not make the call
  // fail.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return true;
}

} // namespace Processor
