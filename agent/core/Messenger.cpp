/*
 * Turns the option bits of a service message into button captions, cleans markup out of message
 * texts, and traces messages and their answers. The captions come from the message catalogue and
 * are joined with the text and details by formatServiceMessage(), which both trace methods use. A
 * subclass supplies the answer through onMessage(); dispatch() only wraps it into a response. The
 * same option word carries the message kind, the buttons and the default index, so each function
 * masks out its own bits.
 */
#include "agent/core/Messenger.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace Processor {

namespace {
// Catalogue index of each button's caption, 0 for those without one.
uint32_t captionIndex(uint32_t flag) {
  switch (flag) {
    case MessageButton::kOk: return 300;
    case MessageButton::kYes: return 334;
    case MessageButton::kNo: return 297;
    case MessageButton::kReboot: return 307;
    case MessageButton::kRetry: return 313;
    case MessageButton::kIgnore: return 291;
    case MessageButton::kIgnoreAll: return 292;
    case MessageButton::kQuit: return 306;
    case MessageButton::kCancel: return 256;
    case MessageButton::kShutdown: return 321;
    default: return 0;
  }
}

// The default index counts through this order, not through the bit order that buttonCaptions()
// uses to list the buttons. Reordering it changes which button becomes the default.
const uint32_t kDefaultOrder[] = {MessageButton::kOk,     MessageButton::kYes,    MessageButton::kQuit,
                                  MessageButton::kReboot, MessageButton::kShutdown, MessageButton::kRetry,
                                  MessageButton::kIgnore, MessageButton::kIgnoreAll, MessageButton::kNo,
                                  MessageButton::kCancel, 0x1000, 0x2000, 0x4000, 0x8000};
} // namespace

uint32_t defaultButton(uint32_t options) {
  // Only buttons present in the options are counted. With kOk, kCancel and index 1 (0x120020), kOk
  // is passed over as number 0 and kCancel is returned. An index beyond the last button ends in 0.
  uint32_t wanted = (options >> 20) & 3;
  uint32_t count = 0;
  for (uint32_t flag : kDefaultOrder) {
    if ((options & flag) == 0) continue;
    if (count == wanted) {
      if (flag == MessageButton::kQuit || flag == MessageButton::kReboot || flag == MessageButton::kShutdown)
        return MessageButton::kYes;
      return flag;
    }
    ++count;
  }
  return 0;
}

void buttonCaptions(String& out, uint32_t options, uint32_t captionFlags) {
  out.remove();
  uint32_t def = defaultButton(options);
  // Bits 5 to 18 span kOk to kShutdown. Bits 12 to 15 have no caption, yet each one set still adds
  // its slash.
  for (uint32_t bit = 5; bit <= 18; ++bit) {
    uint32_t flag = 1u << bit;
    if ((options & flag) == 0) continue;
    if (uint32_t index = captionIndex(flag)) out.append(catalogueText(index));
    if ((captionFlags & kCaptionMarkDefault) != 0 && flag == def) {
      out.append(u'(');
      // The loop below removes this marker again. Its effect shows with kCaptionOneCapital, where
      // it makes the first letter of the default mark a capital.
      if ((captionFlags & kCaptionAccelerators) != 0) out.append(u'&');
      out.append(catalogueText(280));
      out.append(u')');
    }
    out.append(u'/');
  }
  if ((captionFlags & kCaptionAccelerators) != 0) {
    bool oneCapital = (captionFlags & kCaptionOneCapital) != 0;
    // Lowering must come before the markers are removed, since they show which letters to raise:
    // "&Yes/&No/" becomes "&yes/&no/" and then "Yes/No/".
    if (oneCapital) out.toLower();
    for (int32_t i = 0; i < out.length();) {
      if (out.charAt(i) != u'&') {
        ++i;
        continue;
      }
      out.remove(i, 1);
      if (oneCapital && i < out.length()) {
        String letter;
        out.extract(i, 1, letter);
        letter.toUpper();
        out.replace(i, 1, letter);
      }
      // Steps over the unit that followed the marker, so "&&" leaves one "&" in the text.
      ++i;
    }
  }
  // Drops the slash after the last button. A lone button without a caption leaves nothing here and
  // also ends as "None".
  if (out.length() > 0) out.truncate(out.length() - 1);
  if (out.isEmpty()) out = String(u"None");
}

void stripMessageMarkup(String& text) {
  const char16_t* units = text.getBuffer();
  const int32_t length = text.length();
  if (units == nullptr) return;
  // Only a tab or a closed tag changes anything: most messages have neither.
  {
    bool plain = true;
    for (int32_t k = 0; plain && k < length; ++k) plain = units[k] != u'\t' && units[k] != u'>';
    if (plain) return;
  }
  // One pass into a new text. What is written so far is the text before
  // the scan position, so an open tag's "<" is a position in the output and
  // removing the tag cuts the output back to it. The column counts every
  // unit scanned except a tag's closing ">" (after a line feed it is 1).
  // Tabs are doubled in at most eight columns of a line, so the result is
  // at most twice as long; pages of the buffer never written cost nothing.
  icu::UnicodeString result;
  char16_t* out = result.getBuffer(int32_t(std::min<int64_t>(int64_t(length) * 2 + 16, INT32_MAX)));
  // Without a buffer the text stays as it was, because it is replaced only at the very end.
  if (out == nullptr) return;
  int32_t size = 0, column = 0, open = -1;
  for (int32_t k = 0; k < length; ++k) {
    const char16_t c = units[k];
    if (c == u'\t' && column < 8) {
      out[size++] = u'\t';
      out[size++] = u'\t';
      ++column;
      continue;
    }
    if (c == u'\n') column = 0;
    // A later "<" replaces an earlier open one, which then stays as plain text: "a<b<c>d" becomes
    // "a<bd". A "<" that is never closed is kept too.
    if (c == u'<') open = size;
    if (c == u'>' && open >= 0) {
      // The closing ">" is not written yet, so the output holds "<endl/", six units from the open
      // position. This tag alone leaves a space, which keeps the words around it apart.
      const bool endl = size - open == 6 && std::char_traits<char16_t>::compare(out + open + 1, u"endl/", 5) == 0;
      size = open;
      open = -1;
      if (endl) {
        out[size++] = u' ';
        ++column;
      }
      continue;
    }
    out[size++] = c;
    ++column;
  }
  result.releaseBuffer(size);
  static_cast<icu::UnicodeString&>(text) = std::move(result);
}

void formatServiceMessage(String& out, const Network::ServiceMessage& message) {
  String captions;
  buttonCaptions(captions, message.options, kCaptionAccelerators);
  // Works on a copy, since the message is const and the details are joined on after a line feed.
  String text = message.message_text;
  text.append(u'\n');
  text.append(message.details);
  out = formatMessage2(catalogueText(1188), Variant(text), Variant(captions));
}

InterfaceRef Messenger::queryInterface(uint32_t id) { return queryInterfaces<Messenger>(this, id); }

void Messenger::dispatch(const Network::ServiceMessage& message, Network::ServiceResponse& response) {
  response.response_code = onMessage(message);
  // Echoes the id so that the answer can be matched to its message.
  response.message_id = message.message_id;
}

int32_t Messenger::traceLevel(uint32_t options) {
  switch (options & 0xF) {
    case 1: return 4;
    case 2: return 2;
    case 3:
    case 4: return 3;
    default: return 1;
  }
}

void Messenger::traceMessage(const Network::ServiceMessage& message) {
  int32_t level = traceLevel(message.options);
  // Checked before formatting, so a message that is not traced costs no catalogue lookups or
  // string building.
  if (!traceEnabled(level)) return;
  String text;
  formatServiceMessage(text, message);
  trace(level, static_cast<uint16_t>(message.code >> 16), static_cast<uint16_t>(message.code & 0xFFFF), text,
        nullptr, 0);
}

void Messenger::traceUserResponse(const Network::ServiceMessage& message, uint32_t answer) {
  if (!traceEnabled(2)) return;
  String answers, text;
  // The answer is a button flag like those in the options, so the same function names it; an
  // answer of 0 reads "None".
  buttonCaptions(answers, answer, kCaptionAccelerators);
  formatServiceMessage(text, message);
  String line = formatMessage2(catalogueText(1189), Variant(text), Variant(answers));
  trace(2, static_cast<uint16_t>(message.code >> 16), static_cast<uint16_t>(message.code & 0xFFFF), line, nullptr, 0);
}

void Messenger::traceResponse(const Network::ServiceMessage& message, const Network::ServiceResponse& response) {
  traceUserResponse(message, response.response_code);
}

} // namespace Processor
