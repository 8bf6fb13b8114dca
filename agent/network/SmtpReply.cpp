/*
 * Reads SMTP reply text in two stages. ReplyReader::scan takes the growing receive buffer line by
 * line, applies the limits and lets findReplyEnd judge whether a line is the last. The extension
 * functions then walk the reply's later lines, skipping the first, which carries no keyword.
 * authOffer reduces the AUTH lines to one blank-separated list, the form that offersMechanism
 * searches.
 */
#include "agent/network/SmtpReply.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <unordered_set>

bool Smtp::findReplyEnd(const std::string& text, size_t& scanned, uint32_t& code) {
  for (;;) {
    size_t end = text.find("\r\n", scanned);
    if (end == std::string::npos) return false;
    size_t i = scanned;
    uint64_t value = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + uint64_t(text[i] - '0');
      // Capping after each digit keeps the next value * 10 + 9 within 64 bits, however many digits
      // the line has.
      if (value > UINT32_MAX) value = UINT32_MAX;
      ++i;
    }
    // "250 ok" and a bare "250" end the reply; "250-ok" stops at the hyphen and a line without
    // leading digits has i == scanned, so both read on.
    const bool last = i > scanned && (i == end || text[i] == ' ');
    scanned = end + 2;
    if (last) {
      code = uint32_t(value);
      return true;
    }
  }
}

Smtp::ReplyReader::State Smtp::ReplyReader::scan(const std::string& text) {
  while (state_ == More) {
    const size_t end = text.find("\r\n", scanned_);
    if (end == std::string::npos) {
      // The line not yet ended: a CR at its end may be the start of its CR LF.
      size_t length = text.size() - scanned_;
      if (length != 0 && text.back() == '\r') --length;
      // The unfinished line is measured too, so a peer that never sends a line end is stopped
      // without buffering on.
      if (length > kMaxReplyLine) state_ = LineTooLong;
      break;
    }
    if (end - scanned_ > kMaxReplyLine) {
      state_ = LineTooLong;
      break;
    }
    if (++lines_ > kMaxReplyLines) {
      state_ = TooManyLines;
      break;
    }
    // The line alone, as findReplyEnd reads it.
    size_t at = 0;
    // Passing the whole text would let findReplyEnd run on into later lines before they are
    // measured and counted here.
    const std::string line = text.substr(scanned_, end + 2 - scanned_);
    scanned_ = end + 2;
    if (findReplyEnd(line, at, code_)) state_ = Complete;
  }
  return state_;
}

std::string Smtp::ReplyReader::failure(State state) {
  switch (state) {
  case LineTooLong: return "the server's reply has a line longer than " + std::to_string(kMaxReplyLine) + " bytes";
  case TooManyLines: return "the server's reply has more than " + std::to_string(kMaxReplyLines) + " lines";
  default: return "";
  }
}

bool Smtp::offersExtension(const std::string& reply, const char* keyword, std::string* parameters) {
  const size_t length = std::char_traits<char>::length(keyword);
  size_t line = reply.find("\r\n");
  while (line != std::string::npos && line + 2 < reply.size()) {
    // In "250-first\r\n250-SIZE 1000" the break is at 9, so the keyword starts at 15 and the
    // parameters at 20.
    const size_t start = line + 6;  // "250-" or "250 " after the break
    line = reply.find("\r\n", line + 2);
    if (start > reply.size()) break;
    const size_t end = line == std::string::npos ? reply.size() : line;
    // A line shorter than four characters puts start past end, where end - start would wrap
    // around.
    if (end >= start && end - start >= length && strncasecmp(reply.data() + start, keyword, length) == 0 &&
        (end - start == length || reply[start + length] == ' ')) {
      if (parameters != nullptr)
        *parameters = end - start > length ? reply.substr(start + length + 1, end - start - length - 1) : "";
      return true;
    }
  }
  return false;
}

bool Smtp::authOffer(const std::string& reply, std::string& mechanisms) {
  mechanisms.clear();
  bool offered = false;
  // The words seen so far, as views into the reply: a reply of many
  // distinct words costs its length, not its length times their count.
  std::unordered_set<std::string_view> seen;
  size_t line = reply.find("\r\n");
  while (line != std::string::npos && line + 2 < reply.size()) {
    const size_t start = line + 6;
    line = reply.find("\r\n", line + 2);
    if (start > reply.size()) break;
    const size_t end = line == std::string::npos ? reply.size() : line;
    if (end < start + 4 || strncasecmp(reply.data() + start, "AUTH", 4) != 0) continue;
    if (end > start + 4 && reply[start + 4] != ' ' && reply[start + 4] != '=') continue;
    offered = true;
    // For a bare "AUTH" this is one past end, so the loop adds nothing, yet the offer still
    // counts.
    size_t at = start + 5;
    while (at < end) {
      const void* blank = std::memchr(reply.data() + at, ' ', end - at);
      const size_t stop = blank != nullptr ? size_t(static_cast<const char*>(blank) - reply.data()) : end;
      const std::string_view word(reply.data() + at, stop - at);
      // Duplicates are compared case-sensitively: "LOGIN" and "login" both stay.
      if (!word.empty() && seen.insert(word).second) {
        if (!mechanisms.empty()) mechanisms += ' ';
        mechanisms.append(word);
      }
      at = stop + 1;
    }
  }
  return offered;
}

bool Smtp::offersMechanism(const std::string& mechanisms, const char* name) {
  const size_t length = std::char_traits<char>::length(name);
  size_t at = 0;
  while (at < mechanisms.size()) {
    size_t stop = mechanisms.find(' ', at);
    if (stop == std::string::npos) stop = mechanisms.size();
    // Equal lengths are required, so "PLAIN" does not match a longer word that begins with it.
    if (stop - at == length && strncasecmp(mechanisms.data() + at, name, length) == 0) return true;
    at = stop + 1;
  }
  return false;
}
