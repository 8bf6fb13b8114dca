/*
 * Keeps a progress state whose changed fields carry the generation they changed in, and passes
 * updates and commits on to handlers. An update goes through update() to applyUpdate(), which
 * stores and stamps the differences, raises generation_ and calls onProgress(); CommitImpl fans
 * that out. Readers come back through query() with the last stamp they got. State and handler set
 * have separate locks, so progress handlers run with the state lock held but the handler lock
 * free.
 */
#include "agent/messaging/CommitImpl.h"

#include <ctime>
#include <vector>

namespace Processor {

using namespace ProgressField;

ProgressCommitImpl::ProgressCommitImpl() { messenger_.attach(this, nullptr); }

ProgressCommitImpl::~ProgressCommitImpl() {
  messenger_.release();
  stamps_.clear();
}

InterfaceRef ProgressCommitImpl::queryInterface(uint32_t id) {
  if (id == Messenger::kInterfaceId) {
    RefPtr<Messenger> m = messenger();
    return {m ? static_cast<Interface*>(m.detach()) : nullptr, InterfaceMetaClass<Messenger>::instance()};
  }
  return queryInterfaces<ProgressCommit, Progress>(this, id);
}

void ProgressCommitImpl::update(const ProgressState& state) {
  Lock guard(*this);
  // An update from inside a handler of this same update is dropped.
  if (busy_) return;
  busy_ = true;
  try {
    applyUpdate(state, true);
  } catch (...) {
    // Without this reset, one throwing handler would leave busy_ set and later updates would all
    // be dropped.
    busy_ = false;
    throw;
  }
  busy_ = false;
}

void ProgressCommitImpl::applyUpdate(const ProgressState& in, bool notify) {
  const ProgressState incoming = in;
  bool changed = false;
  // With generation_ at 1, a new value1 gets stamp 1; the update then raises generation_ to 2, so
  // stamp() answers 1.
  auto field = [&](uint32_t bit, auto& stored, const auto& value) {
    if ((incoming.flags & bit) && !(stored == value)) {
      stored = value;
      stamps_[bit] = generation_;
      changed = true;
    }
  };
  field(kValue1, state_.value1, incoming.value1);
  field(kValue2, state_.value2, incoming.value2);
  field(kText1, state_.text1, incoming.text1);
  field(kText4, state_.text4, incoming.text4);
  field(kScale, state_.scale, incoming.scale);
  field(kPosition, state_.position, incoming.position);
  field(kText2, state_.text2, incoming.text2);
  field(kFlag1, state_.flag1, incoming.flag1);
  field(kStartTime, state_.startTime, incoming.startTime);
  field(kState, state_.state, incoming.state);
  field(kKind, state_.kind, incoming.kind);
  field(kShortText, state_.shortText, incoming.shortText);
  field(kSmallValue, state_.smallValue, incoming.smallValue);
  bool announce;
  if ((incoming.flags & kFlag2) && state_.flag2 != incoming.flag2) {
    state_.flag2 = incoming.flag2;
    stamps_[kFlag2] = generation_;
    announce = true;
  } else {
    announce = changed || generation_ <= 1;
  }
  if (announce) {
    ++generation_;
    if (notify) onProgress(incoming);
  }
  // Back at 1, stamp() answers 0 and the next update is announced even when it changes nothing,
  // just like the very first one.
  if (incoming.state == 4 || incoming.state == 5 || incoming.state == 6) generation_ = 1;
}

// On entry flags names the wanted fields and stamp the last one seen. On return flags has lost the
// bits of the fields left out, and stamp is the newest one handed out. False means that no stamped
// field was handed out, though unstamped ones may have been copied.
bool ProgressCommitImpl::query(ProgressState& state) {
  Lock guard(*this);
  const uint32_t wanted = state.flags;
  const uint32_t since = state.stamp;
  uint32_t newest = 0;
  auto field = [&](uint32_t bit, auto& out, const auto& stored) {
    if (!(wanted & bit)) return;
    auto it = stamps_.find(bit);
    uint32_t s = it == stamps_.end() ? 0 : it->second;
    // kAll overrides kChangedOnly. With kChangedOnly and stamp 3, a field stamped 4 is copied and
    // one stamped 3 is not; a field without a stamp counts as 0 and is left out too.
    if ((wanted & kAll) || !(wanted & kChangedOnly) || since < s) {
      out = stored;
      if (s > newest) newest = s;
    } else {
      state.flags &= ~bit;
    }
  };
  field(kValue1, state.value1, state_.value1);
  field(kValue2, state.value2, state_.value2);
  field(kText1, state.text1, state_.text1);
  field(kText4, state.text4, state_.text4);
  field(kScale, state.scale, state_.scale);
  field(kPosition, state.position, state_.position);
  field(kText2, state.text2, state_.text2);
  field(kFlag1, state.flag1, state_.flag1);
  field(kState, state.state, state_.state);
  field(kKind, state.kind, state_.kind);
  field(kShortText, state.shortText, state_.shortText);
  field(kSmallValue, state.smallValue, state_.smallValue);
  field(kStartTime, state.startTime, state_.startTime);
  field(kFlag2, state.flag2, state_.flag2);
  // Tests the filtered state.flags, so it must come after the kValue2 line: where value2 was left
  // out as unchanged, elapsed is left out as well.
  if ((wanted & kElapsed) && (state.flags & kValue2) && state_.startTime != 0) {
    uint64_t now = uint64_t(std::time(nullptr));
    // A start in the future (clock set back) is no negative time.
    state.elapsed = now > state_.startTime ? now - state_.startTime : 0;
  } else {
    state.flags &= ~kElapsed;
  }
  if (newest > 0) state.stamp = newest;
  return newest > 0;
}

uint32_t ProgressCommitImpl::stamp() {
  Lock guard(*this);
  return generation_ - 1;
}

RefPtr<Messenger> ProgressCommitImpl::messenger() {
  Lock guard(*this);
  return messenger_.resolve();
}

void ProgressCommitImpl::setMessenger(Messenger* messenger) {
  Lock guard(*this);
  messenger_.set(messenger);
}

uint32_t ProgressCommitImpl::forwardMessage(const Network::ServiceMessage& message) {
  RefPtr<Messenger> m = messenger();
  return m ? m->onMessage(message) : 0;
}

// A text goes in as kind 2, a value as a position on a scale of 100. Answers true even when
// update() drops the change.
bool ProgressCommitImpl::setProgress(const ProgressInfo& info) {
  ProgressState s;
  if (info.flags & ProgressInfo::kText) {
    s.flags |= kKind | kText2;
    s.kind = 2;
    s.text2 = info.text;
  }
  if (info.flags & ProgressInfo::kValue) {
    s.flags |= kScale | kPosition;
    s.scale = 100;
    s.position = info.value;
  }
  update(s);
  return true;
}

CommitImpl::CommitImpl() = default;

CommitImpl::~CommitImpl() {
  Lock guard(handlerLock());
  handlers_.clear();
}

InterfaceRef CommitImpl::queryInterface(uint32_t id) {
  InterfaceRef r = queryInterfaces<Commit>(this, id);
  if (r.object) return r;
  return ProgressCommitImpl::queryInterface(id);
}

template <class F>
void CommitImpl::fanOut(F call) {
  // The calls are made from this list of counted references, outside the lock, so a handler may
  // add or remove handlers; one removed meanwhile can still get this call.
  std::vector<RefPtr<ProgressHandler>> local;
  {
    Lock guard(handlerLock());
    for (auto& [pointer, ref] : handlers_) {
      RefPtr<ProgressHandler> h = ref->resolve();
      if (h) local.push_back(std::move(h));
    }
  }
  for (auto& h : local) call(*h);
}

void CommitImpl::onProgress(const ProgressState& state) {
  fanOut([&](ProgressHandler& h) {
    ProgressState copy = state;
    h.onProgress(copy);
  });
}

void CommitImpl::commit() {
  committed_.store(true);
  fanOut([](ProgressHandler& h) { h.onCommit(); });
}

void CommitImpl::addHandler(ProgressHandler* handler) {
  if (!handler) return;
  Lock guard(handlerLock());
  // A second add has no effect, so one removeHandler() undoes both.
  if (handlers_.count(handler)) return;
  auto ref = std::make_unique<MemberRef<ProgressHandler>>();
  ref->attach(static_cast<ProgressCommitImpl*>(this), handler);
  handlers_.emplace(handler, std::move(ref));
}

void CommitImpl::removeHandler(ProgressHandler* handler) {
  // Declared before the guard and so destroyed after it: the reference is dropped with the lock
  // free, in case the handler's destructor comes back here.
  std::unique_ptr<MemberRef<ProgressHandler>> gone;
  Lock guard(handlerLock());
  auto it = handlers_.find(handler);
  if (it == handlers_.end()) return;
  gone = std::move(it->second);
  handlers_.erase(it);
}

} // namespace Processor
