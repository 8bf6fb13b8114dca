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
// servers that write long texts anyway.
constexpr size_t kMaxReplyLine = 2048;
constexpr size_t kMaxReplyLines = 256;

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
