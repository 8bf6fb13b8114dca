#pragma once
// Scripts: an input (an element tree, or the command line turned into one) is
// walked and every piece handed to a set of processors, each of which takes it
// or ignores it. Scripts do not own their processors.
#include "agent/core/String.h"
#include "agent/text/Stream.h"
#include "agent/text/Xml.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Processor {

enum class ScriptResult : int32_t {
  Stop = 0,      // read no further; no failure
  Continue = 1,  // handled or ignored
  Failed = 2,    // the input is wrong
};

class BaseScript;

class Script {
public:
  Script() = default;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  virtual ScriptResult read(XmlNode* element) = 0;
  virtual bool write(BaseScript& target);
  virtual ~Script() = default;

  // The script this object was last added to as a processor.
  BaseScript* owner = nullptr;
};

class BaseScript : public Script {
public:
  explicit BaseScript(Script* processor);
  explicit BaseScript(const std::set<Script*>& processors);

  ScriptResult read(XmlNode* element) override;
  bool write(BaseScript& target) override;

  // Writer operations.
  virtual XmlNode* beginElement(const char* name) = 0;
  virtual XmlNode* endElement(XmlNode* element, bool discard) = 0;
  virtual void setValue(XmlNode* element, const char* name, const String& text) = 0;
  virtual void setBinary(XmlNode* element, i_file& stream) = 0;
  virtual bool writeChild(const char* name, Script& script) = 0;

  // One (name, text) pair, as an attribute of an element without a name.
  ScriptResult evaluatePair(const char* name, const String& text);

  const std::set<Script*>& processors() const { return processors_; }

protected:
  std::set<Script*> processors_;
};

class XMLScript : public BaseScript {
public:
  using BaseScript::BaseScript;

  XmlNode* beginElement(const char* name) override;
  XmlNode* endElement(XmlNode* element, bool discard) override;
  void setValue(XmlNode* element, const char* name, const String& text) override;
  void setBinary(XmlNode* element, i_file& stream) override;
  bool writeChild(const char* name, Script& script) override;
  // Every processor writes its settings under the element.
  virtual bool writeTo(XmlNode* element);

  XmlNode* current = nullptr;
};

// Reduces an element to (element, name, text) pairs: attributes by name, then
// the text segments around the children, each child read in turn.
class PairProcessor : public Script {
public:
  ScriptResult read(XmlNode* element) override { return process(element); }
  ScriptResult process(XmlNode* element);
  // Attribute: its name and text; text segment: an empty name.
  virtual ScriptResult onPair(XmlNode* element, const char* name, const String& text) = 0;
};

// Takes the pair "script": the named document is read through the same
// processors as the input that named it.
class PairSubscript : public PairProcessor {
public:
  // Scripts may name one another; deeper nesting fails as a loop.
  static constexpr int kMaxDepth = 32;

  // Sub-scripts are files under `folder` (the current directory by default).
  explicit PairSubscript(std::string folder = ".") : folder_(std::move(folder)) {}
  ~PairSubscript() override;

  ScriptResult onPair(XmlNode* element, const char* name, const String& text) override;
  // The document to read for the text, or null. A name that is absolute or
  // climbs out of the folder names nothing.
  virtual XmlDocument* loadSubscript(const String& text);

  XmlDocument* loaded = nullptr;
  Script* reader = nullptr;
  // Where the last document that loadSubscript read stopped parsing (0 when it parsed).
  int32_t errorLine = 0, errorColumn = 0;

private:
  std::string folder_;
  int depth_ = 0;
  // Documents replaced while one of them was still being read.
  std::vector<std::unique_ptr<XmlDocument>> retired_;
};

struct TaskDescription {
  uint32_t currentMajor = 1;
  uint32_t currentMinor = 0;
  uint32_t loadedMajor = 1;
  uint32_t loadedMinor = 0;
  String uuid;
  String displayName;
  String descriptionText;

  int32_t display(String& out) const {
    out = displayName;
    return out.length();
  }
  bool description(String& out) const {
    if (descriptionText.isEmpty()) return false;
    out = descriptionText;
    return true;
  }
};

class DescriptionScript : public PairProcessor {
public:
  explicit DescriptionScript(TaskDescription* description) : description_(description) {}
  ScriptResult onPair(XmlNode* element, const char* name, const String& text) override;
  bool write(BaseScript& target) override;

private:
  TaskDescription* description_;
};

// Whether a relative name stays inside its folder: no root, no "..", no
// drive or stream colon.
bool isContainedName(const std::string& name);

// Reads a whole file; false when it cannot be opened or read.
bool readFileBytes(const std::string& path, std::string& bytes);
// Replaces the file with the bytes so that a power failure leaves the old or
// the new content: a temporary file beside it, synced, renamed, folder synced.
bool writeFileAtomic(const std::string& path, const std::string& bytes);

} // namespace Processor
