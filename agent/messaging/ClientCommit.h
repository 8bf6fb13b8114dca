#pragma once
// The agent's copy of the progress state of an operation that runs in the
// engine, fed by its progress packets over a connection; commit requests go
// to the engine.
#include "agent/messaging/CommitImpl.h"
#include "agent/messaging/Connection.h"

namespace Processor::Network {

// The request of every progress packet's answer in the agent.
constexpr uint32_t kAgentProgressMask = 0x10007FFF;
// The first request after dispatching starts: all fields, stamp 0.
constexpr uint32_t kFirstProgressRequest = 0x107FFF;

// Decodes a checked 40003 packet (false when it is not one or too short).
bool decodeProgressPacket(const uint8_t* packet, ProgressState& state);
// {20001, 16, stamp, flags} and {20002, 12, 1}.
void buildProgressRequest(uint8_t out[16], uint32_t stamp, uint32_t flags);
void buildCommitRequest(uint8_t out[12]);

class ClientCommitImpl;

class CommitConnectionHandler : public ConnectionHandler {
public:
  CommitConnectionHandler(ClientCommitImpl* commit, uint32_t mask);
  ~CommitConnectionHandler() override;
  void onEvent(Connection* connection, int newState) override;
  void onPacket(Connection* connection, CorvathPacket& packet) override;
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ConnectionHandler>(this, id); }
  void clearCommit() { commit_.reset(); }
  RefPtr<ClientCommitImpl> commit() const { return commit_.resolve(); }

private:
  MemberRef<ClientCommitImpl> commit_;  // weak: the commit owns this handler
  uint32_t mask_;
};

class ClientCommitImpl : public CommitImpl, public ClientCommit {
public:
  ClientCommitImpl(Connection* connection, uint32_t mask);
  ~ClientCommitImpl() override;

  RefPtr<Connection> connection() override { return connection_.resolve(); }
  void commit() override;
  InterfaceRef queryInterface(uint32_t id) override;
  MetaClass* metaClass() override { return InterfaceMetaClass<Commit>::instance(); }

  void onProgress(const ProgressState& state) override { CommitImpl::onProgress(state); }
  void onCommit() override {}
  bool query(ProgressState& state) override { return CommitImpl::query(state); }
  void update(const ProgressState& state) override { CommitImpl::update(state); }
  uint32_t stamp() override { return CommitImpl::stamp(); }
  RefPtr<Messenger> messenger() override { return CommitImpl::messenger(); }
  void setMessenger(Messenger* m) override { CommitImpl::setMessenger(m); }
  uint32_t forwardMessage(const ServiceMessage& m) override { return CommitImpl::forwardMessage(m); }
  bool canCommit() override { return true; }
  void idle() override {}
  void addHandler(ProgressHandler* handler) override { CommitImpl::addHandler(handler); }
  void removeHandler(ProgressHandler* handler) override { CommitImpl::removeHandler(handler); }
  bool isCommitted() override { return CommitImpl::isCommitted(); }

private:
  MemberRef<Connection> connection_;
  MemberRef<CommitConnectionHandler> handler_;
};

// Null when memory runs out; a null connection raises the null-reference error.
RefPtr<ClientCommit> CreateClientCommit(Connection* connection, uint32_t mask);

} // namespace Processor::Network
