/*
 * Chooses or shortens text for a message argument, steered by the style in segment 3. Choice and
 * concord share one scan: the style is split into clauses, cached, and offered in order to
 * match(), where the two differ. Choice compares the argument with a clause's limit, while concord
 * first reduces the argument to a plural category and looks for the clause with that number. The
 * ellipsis formats take a maximum length from the same segment and cut at a word or at path
 * separators. Results are appended to out, and the returned length covers everything in out.
 */
#include "agent/text/SubformatChoice.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/text/BreakIterator.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace Processor {

namespace {

constexpr uint32_t kPluralRuleEntry = 1069;
constexpr char16_t kLessOrEqual = 0x2264;

} // namespace

// Reads the catalogue on each call; text that does not start with a number gives rule 0.
int32_t pluralRule() {
  std::string text = messageCatalogue().narrow(kPluralRuleEntry);
  return std::atoi(text.c_str());
}

// ---- choice -----------------------------------------------------------------

double SubformatChoice::numericValue(const Variant& a) {
  switch (a.type()) {
    case Variant::TDate: return a.toDate();
    case Variant::TDouble: return a.toDouble();
    case Variant::TLong: return a.toLong();
    case Variant::TULong: return a.toULong();
    case Variant::TLong64: return static_cast<double>(a.toLong64());
    case Variant::TULong64: return static_cast<double>(a.toULong64());
    // A string counts by its length, so a choice can tell an empty text from a filled one.
    case Variant::TString: return a.getString().length();
    case Variant::TBool: return a.toBool() ? 1 : 0;
    default: return 0;
  }
}

double SubformatChoice::limitValue(const String& limit) {
  auto it = limitValues_.find(limit);
  if (it != limitValues_.end()) return it->second;
  if (!limits_) limits_ = createNumberFormat(0);
  double v = limits_ ? limits_->parse(limit, nullptr) : 0;
  // Limits are whole numbers: 2.9 becomes 2, and a result that is not finite becomes 0.
  v = std::isfinite(v) ? std::trunc(v) : 0;
  if (limitValues_.size() >= 256) limitValues_.clear();
  limitValues_.emplace(limit, v);
  return v;
}

int32_t SubformatChoice::match(const Variant& argument, String& out, const ChoiceClause& clause) {
  double limit = limitValue(clause.limit);
  double value = numericValue(argument);
  int d = 0;
  if (!std::isnan(limit) && !std::isnan(value)) d = value > limit ? 1 : value < limit ? -1 : 0;
  for (int32_t i = 0; i < clause.relation.length(); ++i) {
    char16_t r = clause.relation.charAt(i);
    // The relation reads from limit to value: "5<" holds for 6, and "5>" holds for 4. Several
    // signs act as alternatives, so "5<#" holds from 5 upwards.
    bool holds = ((r == u'#' || r == kLessOrEqual) && d == 0) || (r == u'<' && d == 1) || (r == u'>' && d == -1);
    if (holds) {
      out.append(clause.text);
      return out.length();
    }
  }
  return 0;
}

namespace {

// The clauses in order; the last one is the text after the last "|".
std::vector<ChoiceClause> splitClauses(const String& style) {
  std::vector<ChoiceClause> clauses;
  ChoiceClause c;
  // These pointers stay good across clauses because c is reassigned in place.
  String* part[3] = {&c.limit, &c.relation, &c.text};
  int p = 0;
  bool literal = false;
  for (int32_t i = 0; i < style.length(); ++i) {
    char16_t ch = style.charAt(i);
    if (ch == kLiteralToggle) {
      // A literal right after the relation already belongs to the text, even if it starts with a
      // sign or a space.
      if (p == 1) p = 2;
      literal = !literal;
      continue;
    }
    if (literal) {
      part[p]->append(ch);
      continue;
    }
    switch (ch) {
      case u' ':
        if (p == 1) p = 2;
        // Spaces in the limit are dropped; from the relation on they start or continue the text.
        if (p != 0) part[p]->append(ch);
        break;
      case u'#': case u'>': case kLessOrEqual:
        if (p == 2) {
          c.text.append(ch);
        } else {
          c.relation.append(ch);
          p = 1;
        }
        break;
      case u'<':
        if (p == 0) {
          c.relation.append(ch);
          p = 1;
        } else {
          // Once a relation has begun, "<" opens the text, so "5<#" has two signs but "5#<b" has
          // the text "<b".
          p = 2;
          c.text.append(ch);
        }
        break;
      case u'|':
        if (p == 0) {
          c.limit.append(ch);
          break;
        }
        clauses.push_back(std::move(c));
        c = ChoiceClause{};
        p = 0;
        break;
      default:
        if (p == 1) p = 2;
        part[p]->append(ch);
        break;
    }
  }
  clauses.push_back(std::move(c));
  return clauses;
}

} // namespace

int32_t SubformatChoice::scanClauses(const Variant& argument, String& out, const String& style) {
  auto it = clauses_.find(style);
  if (it == clauses_.end()) {
    // Clearing must come before the insertion, since the reference taken below points into the
    // map.
    if (clauses_.size() >= 256) clauses_.clear();
    it = clauses_.emplace(style, splitClauses(style)).first;
  }
  const std::vector<ChoiceClause>& clauses = it->second;
  for (size_t k = 0; k + 1 < clauses.size(); ++k)
    if (int32_t r = match(argument, out, clauses[k])) return r;
  // splitClauses returns at least one clause, so back() is valid even for an empty style.
  return match(argument, out, clauses.back());
}

int32_t SubformatChoice::format(const Variant& argument, String& out, const Segments& s) {
  return scanClauses(argument, out, s[3]);
}

// ---- concord ----------------------------------------------------------------

int32_t SubformatConcord::pluralCategory(double value) {
  if (pluralRule() != 0) return value == 1 ? 0 : 1;
  // Fractions, NaN and values outside the 32-bit range leave here, before the cast to an integer.
  if (value != std::trunc(value) || value < -2147483648.0 || value > 2147483647.0) return 1;
  int64_t m = static_cast<int64_t>(std::fabs(value)) % 100;
  // The teens go first, or 11 would count as 1: 21 gives 0, 22 gives 1, while 11 and 25 give 2.
  if (m >= 5 && m <= 20) return 2;
  if (m % 10 == 1) return 0;
  if (m % 10 >= 2 && m % 10 <= 4) return 1;
  return 2;
}

int32_t SubformatConcord::match(const Variant&, String& out, const ChoiceClause& clause) {
  if (limitValue(clause.limit) == category_) {
    out.append(clause.text);
    return out.length();
  }
  // Each miss overwrites the fallback, so when no clause fits, format() appends the last clause's
  // text: "0#file|1#files" gives "files" for category 2.
  fallback_ = clause.text;
  return 0;
}

int32_t SubformatConcord::format(const Variant& argument, String& out, const Segments& s) {
  fallback_.remove();
  // Must be set before the scan, because match() compares against it.
  category_ = pluralCategory(numericValue(argument));
  if (int32_t r = scanClauses(argument, out, s[3])) return r;
  out.append(fallback_);
  return out.length();
}

// ---- ellipsis ---------------------------------------------------------------

int32_t SubformatEllipsis::format(const Variant& argument, String& out, const Segments& s) {
  String text = argument.toString();
  int32_t max = segmentToInt(s[3]);
  // Below 4 there is no room for a character plus the three dots, so the text stays whole.
  if (max >= 4 && text.length() > max) {
    int32_t cut = 0;
    std::unique_ptr<BreakIterator> words = createBreakIterator(kWordBreaks);
    if (words) {
      words->setText(text);
      // Keeps the last word boundary that leaves room for the dots. With max 10 and boundaries at
      // 0, 5, 6 and 10, cut becomes 6.
      for (; words->isValid() && words->current() <= max - 3; words->next()) cut = words->current();
    }
    // The first word alone is too long, or there is no iterator, so the cut falls inside the word.
    if (cut == 0) cut = max - 3;
    text.truncate(cut);
    text.append(String(u"..."));
  }
  out.append(text);
  return out.length();
}

int32_t SubformatPathEllipsis::format(const Variant& argument, String& out, const Segments& s) {
  String text = argument.toString();
  int32_t max = segmentToInt(s[3]);
  std::vector<int32_t> seps;
  for (int32_t i = 0; i < text.length() && seps.size() < 10; ++i)
    if (text.charAt(i) == u'\\' || text.charAt(i) == u'/') seps.push_back(i);
  int32_t n = static_cast<int32_t>(seps.size());
  // A path that fits is shown whole.
  if (n <= 2 || text.length() <= max) {
    out.append(text);
    return out.length();
  }
  // The tail starts at separator t: with four or more separators it keeps the last two parts, with
  // three only the last.
  int32_t t = n >= 4 ? n - 2 : n - 1;
  String candidate;
  auto attempt = [&]() {
    for (int32_t h = t - 1; h >= 0; --h) {
      candidate = String(icu::UnicodeString(text, 0, seps[h] + 1));
      candidate.append(String(u"...")).append(text, seps[t], text.length() - seps[t]);
      if (candidate.length() <= max) return true;
    }
    return false;
  };
  bool fits = attempt();
  if (!fits && t < n - 1) {
    // Second try with the last part alone: max 15 gives C:\...\file.txt. If that fails too, this
    // shortest candidate is still written, although it is longer than max.
    t = n - 1;
    fits = attempt();
  }
  out.append(candidate);
  return out.length();
}

} // namespace Processor
