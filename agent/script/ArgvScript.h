#pragma once
// The command line read as a script: each switch and value becomes a (name,
// text) pair handed to the same processors that read element trees.
#include "agent/script/Script.h"

namespace Processor {

class ArgvScript : public BaseScript {
public:
  using BaseScript::BaseScript;

  // Arguments are narrow texts in the ANSI code page; argument 0 is the
  // program and never read. False when a pair was rejected.
  bool parse(int count, const char* const* arguments);

  // Nothing is written through a command line.
  XmlNode* beginElement(const char*) override { return nullptr; }
  XmlNode* endElement(XmlNode*, bool) override { return nullptr; }
  void setValue(XmlNode*, const char*, const String&) override {}
  void setBinary(XmlNode*, i_file&) override {}
  bool writeChild(const char*, Script&) override { return false; }
};

} // namespace Processor
