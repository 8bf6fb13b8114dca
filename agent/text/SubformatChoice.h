#pragma once
// Sub-formats that pick or shorten text: "choice" by numeric limits,
// "concord" by a plural rule, "ellipsis" at a word boundary and
// "path_ellipsis" in the middle of a path.
#include "agent/text/MessageFormat.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace Processor {

struct ChoiceClause {
  String limit, relation, text;
};

class SubformatChoice : public SubformatBase {
public:
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;
  // Tests one clause: the length of out after appending its text when taken, else 0.
  virtual int32_t match(const Variant& argument, String& out, const ChoiceClause& clause);
  static double numericValue(const Variant& argument);

protected:
  // Runs the clause grammar over the style.
  int32_t scanClauses(const Variant& argument, String& out, const String& style);
  double limitValue(const String& limit);

private:
  struct TextHash {
    size_t operator()(const String& s) const {
      return std::hash<std::u16string_view>()(std::u16string_view(s.getBuffer(), static_cast<size_t>(s.length())));
    }
  };
  NumberFormatPtr limits_;
  // Limits and clause lists read before; a format object meets the same
  // few again and again.
  std::unordered_map<String, double, TextHash> limitValues_;
  std::unordered_map<String, std::vector<ChoiceClause>, TextHash> clauses_;
};

class SubformatConcord : public SubformatChoice {
public:
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;
  int32_t match(const Variant& argument, String& out, const ChoiceClause& clause) override;
  // 0, 1 or 2 by the catalogue's plural rule.
  static int32_t pluralCategory(double value);

private:
  int32_t category_ = 0;
  String fallback_;
};

class SubformatEllipsis : public SubformatBase {
public:
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;
};

class SubformatPathEllipsis : public SubformatBase {
public:
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;
};

// The selector of the plural rule: the leading number of catalogue text 1069.
int32_t pluralRule();

} // namespace Processor
