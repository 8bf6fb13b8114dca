// Delivery of the WinPopup way: the body in pieces of 850 units, each but
// the last followed by a note that more follows.
#include "agent/core/MessageCatalogue.h"
#include "agent/notify/FailureReport.h"
#include "agent/notify/NotifyWay.h"
#include "platform/netapi32/NetApi32.h"

#include <unicode/utf16.h>

#include <algorithm>

namespace Kestrion {

using Processor::String;

namespace {
constexpr uint32_t kTextMoreFollows = 2186;
}

bool NotifyWinpopupImpl::deliver() {
  const String body = body_;
  const String server = server_;
  int32_t position = 0;
  int pieces = 0;  // sent so far
  while (position < body.length()) {
    String piece;
    int32_t length = std::min(kPieceLength, body.length() - position);
    // A cut between the halves of a surrogate pair would send two broken
    // characters: the pair goes whole into the next piece.
    if (position + length < body.length() && U16_IS_LEAD(body.charAt(position + length - 1)) &&
        U16_IS_TRAIL(body.charAt(position + length)) && length > 1)
      --length;
    body.extract(position, length, piece);
    position += piece.length();
    if (position < body.length()) {
      piece += String(u"\n");
      piece += Processor::catalogueText(kTextMoreFollows);
    }
    if (!sendPiece(server, piece)) {
      // The messenger's failure is no exit code: the user learns it here.
      const std::string why = platform::NetMessageFailureReason();
      std::string line = server.isEmpty() ? std::string("the WinPopup message was not sent: no user name is set")
                                          : "the WinPopup message to " + server.toUtf8() + " was not sent";
      if (!server.isEmpty()) {
        if (pieces > 0) line += " whole (from piece " + std::to_string(pieces + 1) + " on)";
        line += ": " + (why.empty() ? std::string("the messenger refused it") : why);
      }
      reportFailure(line);
      return false;
    }
    ++pieces;
  }
  return true;
}

bool NotifyWinpopupImpl::sendPiece(const String& server, const String& piece) {
  String name(server);
  String text(piece);
  const char16_t* units = text.terminatedBuffer();
  uint32_t result = platform::NetMessageBufferSend(nullptr, name.terminatedBuffer(), nullptr,
                                                   reinterpret_cast<const uint8_t*>(units),
                                                   static_cast<uint32_t>(text.length()) * 2);
  return result == platform::NERR_Success;
}

} // namespace Kestrion
