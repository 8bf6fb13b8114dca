#pragma once
// Change notification of shell directories: a registry of watch nodes (one
// per notification object, each with its own message number from 1024 up)
// and a proxy thread that turns the system's change events into messages,
// queues the changed folders and calls the notifications, one at a time.
#include "agent/fs/ItemIdList.h"

#include <cstdint>

namespace Processor {

// Shell change events.
enum : uint32_t {
  kShellRenameItem = 0x1,
  kShellCreate = 0x2,
  kShellDelete = 0x4,
  kShellMkdir = 0x8,
  kShellRmdir = 0x10,
  kShellMediaInserted = 0x20,
  kShellMediaRemoved = 0x40,
  kShellDriveRemoved = 0x80,
  kShellDriveAdd = 0x100,
  kShellUpdateDir = 0x1000,
  kShellUpdateItem = 0x2000,
  kShellDriveAddGui = 0x10000,
  kShellRenameFolder = 0x20000,
};

// The folder an event about `item` reports: its parent for creations,
// renames and updates, the item itself for deletions and folder updates;
// false for other events.
bool shell_change_folder(uint32_t event, const ItemIdList& item, ItemIdList& folder);

// Hands the proxy thread one change as the system would (tests; the proxy
// thread's own watches use it too).
void shell_change_post(uint32_t message, uint32_t event, const ItemIdList& item);
// Runs the messages queued for the proxy thread when called on it (a
// notification that pumps messages); elsewhere it does nothing.
void shell_pump_messages();
// The message number of the node a shell directory is registered with, 0 when none.
uint32_t shell_watch_message(const class win32_shell_dir& dir);
// Waits until the proxy thread has handled every message posted so far (tests).
void shell_wait_idle();

} // namespace Processor
