/*
 * Carries the progress of a long operation from whoever produces it to whoever shows or commits
 * it. A ProgressState is the full snapshot that passes through onProgress, query and update, while
 * a ProgressInfo is the smaller report given to setProgress. The handler interfaces build on one
 * another, from ProgressHandler through ProgressCommit and Commit to ClientCommit, so a commit
 * object is itself a handler and can be given to another one's addHandler.
 */
#pragma once
// The progress state of a long-running operation and the interfaces that
// read, update and commit it.
#include "agent/core/Interface.h"
#include "agent/core/String.h"
#include "agent/messaging/ServiceMessage.h"

#include <cstdint>

namespace Processor {

namespace ProgressField {
// The fifteen field bits run from 0x0001 to 0x4000 and add up to kAllFields, 0x7FFF. The control
// bits further down lie above them, so one 32-bit word can hold both kinds without overlap.
constexpr uint32_t kValue1 = 0x0001, kValue2 = 0x0002, kScale = 0x0004, kPosition = 0x0008, kText1 = 0x0010,
                   kText2 = 0x0020, kFlag1 = 0x0040, kState = 0x0080, kKind = 0x0100, kShortText = 0x0200,
                   kElapsed = 0x0400, kSmallValue = 0x0800, kStartTime = 0x1000, kText4 = 0x2000,
                   kFlag2 = 0x4000, kAllFields = 0x7FFF;
// Query control bits.
constexpr uint32_t kChangedOnly = 0x10000000, kAll = 0x100000;
} // namespace ProgressField

struct ProgressState {
  uint32_t flags = 0;
  uint32_t stamp = 0;
  uint32_t state = 0;
  uint32_t kind = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t scale = 0;
  uint32_t position = 0;
  bool flag1 = false;
  uint64_t elapsed = 0;
  uint64_t startTime = 0;
  String text1;
  String text2;
  String text4;
  // decodeProgressPacket ends this text at a zero byte or after 36 characters.
  String shortText;
  uint32_t smallValue = 0;
  bool flag2 = false;
};

struct ProgressInfo {
  enum : uint32_t { kText = 1, kValue = 2 };
  uint32_t flags = 0;
  uint32_t value = 0;
  uint32_t reserved = 0;
  String text;
};

class ProgressHandler : public Interface {
  KN_INTERFACE(ProgressHandler, 0x9cc50610u, Interface)
  virtual void onProgress(const ProgressState& state) = 0;
  virtual void onCommit() {}
};

class ProgressCommit : public ProgressHandler {
  KN_INTERFACE(ProgressCommit, 0xa0a78610u, ProgressHandler)
  virtual bool query(ProgressState& state) = 0;
  virtual void update(const ProgressState& state) = 0;
  virtual uint32_t stamp() = 0;
  virtual RefPtr<Messenger> messenger() = 0;
  virtual void setMessenger(Messenger* messenger) = 0;
  virtual uint32_t forwardMessage(const Network::ServiceMessage& message) = 0;
};

class Commit : public ProgressCommit {
  KN_INTERFACE(Commit, 0xacf68610u, ProgressCommit)
  virtual bool canCommit() = 0;
  virtual void idle() = 0;
  virtual void commit() = 0;
  virtual void addHandler(ProgressHandler* handler) = 0;
  virtual void removeHandler(ProgressHandler* handler) = 0;
  virtual bool isCommitted() = 0;
};

class Progress : public Interface {
  KN_INTERFACE(Progress, 0xa2584a10u, Interface)
  virtual bool setProgress(const ProgressInfo& info) = 0;
};

namespace Network {
class Connection;

class ClientCommit : public Commit {
  KN_INTERFACE(ClientCommit, 0x9c184aaeu, Commit)
  // Null when the connection no longer exists.
  virtual RefPtr<Connection> connection() = 0;
};
} // namespace Network

} // namespace Processor
