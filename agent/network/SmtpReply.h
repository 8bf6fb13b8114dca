#pragma once
// Reading an SMTP server's replies: where a reply ends, its bounds, and what
// an EHLO reply offers. Kept apart from the session so that the fuzzer
// builds it alone.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Smtp {

// Scans the lines of `text` from `scanned` on (updated) for the last line of
// a reply: leading digits followed by a blank or the line end. True with its
// code when found.
bool findReplyEnd(const std::string& text, size_t& scanned, uint32_t& code);
// Limits on one reply: RFC 5321 allows 512 bytes a line; the slack is for
// servers that write long texts anyway. A line's bytes are counted without
// its CR LF.
constexpr size_t kMaxReplyLine = 2048;
constexpr size_t kMaxReplyLines = 256;

// One reply read as its bytes arrive, within the limits above, with the same
// outcome however the bytes are split into receives.
class ReplyReader {
public:
  enum State { More, Complete, LineTooLong, TooManyLines };
  // `text` is everything received for the reply so far; only what was not
  // looked at before is scanned. A state other than More is final.
  State scan(const std::string& text);
  // The reply code, once Complete.
  uint32_t code() const { return code_; }
  // The reply's bytes, once Complete: those of `text` up to its last line's
  // CR LF. What follows them is no part of the reply.
  size_t length() const { return scanned_; }
  // Why a final state other than Complete fails the reply, in words.
  static std::string failure(State state);

private:
  size_t scanned_ = 0;
  size_t lines_ = 0;
  uint32_t code_ = 0;
  State state_ = More;
};

// An extension keyword on one of the reply's lines after the first; its
// parameters (the rest of the line) in `parameters` when asked for.
bool offersExtension(const std::string& reply, const char* keyword, std::string* parameters = nullptr);
// The mechanisms of the reply's AUTH lines, "AUTH LOGIN PLAIN" and the
// older "AUTH=LOGIN" alike, blank-separated in the order offered, each
// once. Time linear in the reply.
bool authOffer(const std::string& reply, std::string& mechanisms);
// `name` is one of the blank-separated `mechanisms` (case-insensitive).
bool offersMechanism(const std::string& mechanisms, const char* name);

} // namespace Smtp
