#pragma once
// A progress state with a change stamp per field, so that readers ask for
// what changed since they last looked; and a commit with progress handlers.
#include "agent/core/Listener.h"
#include "agent/core/MemberRef.h"
#include "agent/messaging/Progress.h"

#include <map>
#include <memory>

namespace Processor {

class ProgressCommitImpl : public ProtectedObject, public ProgressCommit, public Progress {
public:
  ProgressCommitImpl();
  ~ProgressCommitImpl() override;

  void onProgress(const ProgressState&) override {}
  void onCommit() override {}
  bool query(ProgressState& state) override;
  void update(const ProgressState& state) override;
  uint32_t stamp() override;
  RefPtr<Messenger> messenger() override;
  void setMessenger(Messenger* messenger) override;
  uint32_t forwardMessage(const Network::ServiceMessage& message) override;
  bool setProgress(const ProgressInfo& info) override;
  InterfaceRef queryInterface(uint32_t id) override;
  MetaClass* metaClass() override { return ProgressCommit::metaClass(); }

protected:
  // With the state lock held.
  virtual void applyUpdate(const ProgressState& state, bool notify);
  // The handler set's lock (of a commit).
  const ProtectedObject& handlerLock() const { return handlerLock_; }

private:
  ProgressState state_;
  uint32_t generation_ = 1;
  std::map<uint32_t, uint32_t> stamps_;
  MemberRef<Messenger> messenger_;
  ProtectedObject handlerLock_;
  bool busy_ = false;
};

class CommitImpl : public ProgressCommitImpl, public Commit {
public:
  CommitImpl();
  ~CommitImpl() override;

  // Fans the state out to every handler.
  void onProgress(const ProgressState& state) override;
  void onCommit() override {}
  bool canCommit() override { return true; }
  void idle() override {}
  void commit() override;
  void addHandler(ProgressHandler* handler) override;
  void removeHandler(ProgressHandler* handler) override;
  bool isCommitted() override { return committed_.load(); }
  virtual int reserved() { return 5; }
  InterfaceRef queryInterface(uint32_t id) override;
  MetaClass* metaClass() override { return Commit::metaClass(); }

  // ProgressCommit operations reach the one implementation.
  bool query(ProgressState& state) override { return ProgressCommitImpl::query(state); }
  void update(const ProgressState& state) override { ProgressCommitImpl::update(state); }
  uint32_t stamp() override { return ProgressCommitImpl::stamp(); }
  RefPtr<Messenger> messenger() override { return ProgressCommitImpl::messenger(); }
  void setMessenger(Messenger* m) override { ProgressCommitImpl::setMessenger(m); }
  uint32_t forwardMessage(const Network::ServiceMessage& m) override { return ProgressCommitImpl::forwardMessage(m); }

private:
  template <class F> void fanOut(F call);
  std::map<ProgressHandler*, std::unique_ptr<MemberRef<ProgressHandler>>> handlers_;
  std::atomic<bool> committed_{false};
};

} // namespace Processor
