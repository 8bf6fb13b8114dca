#pragma once
// The texts that belong to service messages: the captions of a button set,
// the default button, and markup removed from a message text.
#include "agent/core/String.h"

#include <cstdint>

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

} // namespace Processor
