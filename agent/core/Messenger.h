#pragma once
// The texts that belong to service messages: the captions of a button set,
// the default button, and markup removed from a message text.
#include "agent/core/Interface.h"
#include "agent/core/String.h"

#include <cstdint>
#include <map>
#include <string>

namespace Processor {

namespace MessageButton {
constexpr uint32_t kOk = 0x20, kYes = 0x40, kNo = 0x80, kReboot = 0x100, kRetry = 0x200, kIgnore = 0x400,
                   kIgnoreAll = 0x800, kQuit = 0x10000, kCancel = 0x20000, kShutdown = 0x40000;
} // namespace MessageButton

// Caption flags.
constexpr uint32_t kCaptionAccelerators = 1;   // "&" markers removed
constexpr uint32_t kCaptionOneCapital = 2;     // with them: the letter after "&" the only capital
constexpr uint32_t kCaptionMarkDefault = 4;    // "(Enter)" after the default button

// The default button's flag (Quit, Reboot and Shutdown answer as Yes), 0 when none.
uint32_t defaultButton(uint32_t options);
void buttonCaptions(String& out, uint32_t options, uint32_t captionFlags);
void stripMessageMarkup(String& text);

namespace Network {
using ValueMap = std::map<std::string, String>;

// A service message as the messaging layer decodes it, and the answer sent back.
struct ServiceMessage {
  uint32_t message_id = 0;
  uint32_t code = 0;  // facility in the high 16 bits, number in the low 16
  String message_text;
  String details;
  uint32_t options = 0;  // kind in bits 0-3, buttons, default index in bits 20-21
  String title;
  String user_buttons;
  ValueMap values;
};
struct ServiceResponse {
  uint32_t message_id = 0;
  uint32_t response_code = 0;  // 0: no answer
  ValueMap values;
};
} // namespace Network

// The message as one text: "{text}\n{details}: {captions}".
void formatServiceMessage(String& out, const Network::ServiceMessage& message);

// The receiver of service messages. Subclasses decide the answer.
class Messenger : public Interface {
  KN_INTERFACE(Messenger, 0xa058be10u, Interface)
public:
  InterfaceRef queryInterface(uint32_t id) override;

  virtual void dispatch(const Network::ServiceMessage& message, Network::ServiceResponse& response);
  virtual uint32_t onMessage(const Network::ServiceMessage& message) = 0;
  // Kind 1 at level 4, 2 at level 2, 3 and 4 at level 3, others at level 1.
  virtual void traceMessage(const Network::ServiceMessage& message);
  virtual void traceUserResponse(const Network::ServiceMessage& message, uint32_t answer);
  virtual void traceResponse(const Network::ServiceMessage& message, const Network::ServiceResponse& response);
  // A message that must no longer be answered.
  virtual void withdraw(uint32_t messageId) = 0;
  virtual void detachConnection() = 0;

  static int32_t traceLevel(uint32_t options);
};

} // namespace Processor
