/*
 * Follows a commit that runs at the other end of a connection. The commit object creates a handler
 * that registers with the connection and asks for progress once dispatching starts. Each decoded
 * state packet updates the commit and sends the next request, so the exchange keeps itself going.
 * commit() sends its own request, apart from that exchange.
 */
#include "agent/messaging/ClientCommit.h"

namespace Processor::Network {

using namespace ProgressField;

// The second word is the length of the whole packet in bytes, 16 here and 12 in the commit
// request, so it has to change together with the array size.
void buildProgressRequest(uint8_t out[16], uint32_t stamp, uint32_t flags) {
  writeWord(out, kPacketProgressRequest);
  writeWord(out + 4, 16);
  writeWord(out + 8, stamp);
  writeWord(out + 12, flags);
}

void buildCommitRequest(uint8_t out[12]) {
  writeWord(out, kPacketCommitRequest);
  writeWord(out + 4, 12);
  writeWord(out + 8, 1);
}

namespace {
void sendRequest(Connection* connection, uint32_t stamp, uint32_t flags) {
  uint8_t request[16];
  buildProgressRequest(request, stamp, flags);
  CorvathPacket packet(request);
  connection->send(packet);
}
} // namespace

CommitConnectionHandler::CommitConnectionHandler(ClientCommitImpl* commit, uint32_t mask) : mask_(mask) {
  // A weak link, so that the handler does not keep its commit alive; each use has to resolve it
  // and allow for null.
  commit_.attach(this, commit, kMemberWeak);
  if (!commit) throwNullReference();
  RefPtr<Connection> connection = commit->connection();
  if (!connection) throwNullReference();
  // Registered last, when the mask and the link to the commit are already in place for the first
  // event.
  connection->addHandler(this);
}

CommitConnectionHandler::~CommitConnectionHandler() { commit_.release(); }

void CommitConnectionHandler::onEvent(Connection* connection, int newState) {
  if (newState == kStateDispatching) {
    // No state has arrived yet, so the stamp is 0, and the first-request flags stand in for mask_.
    sendRequest(connection, 0, kFirstProgressRequest);
  } else if (newState == kStateDispatchEnded) {
    if (RefPtr<ClientCommitImpl> commit = commit_.resolve()) {
      ProgressState s;
      // Only the state field is marked as present, and it is set to 0 when dispatching ends.
      s.flags = kState;
      s.state = 0;
      commit->update(s);
    }
  }
}

void CommitConnectionHandler::onPacket(Connection* connection, CorvathPacket& packet) {
  if (packet.kind != kPacketProgressState) return;
  ProgressState s;
  if (!decodeProgressPacket(packet.buffer(), s)) return;
  if (RefPtr<ClientCommitImpl> commit = commit_.resolve()) commit->update(s);
  // Returns the stamp of the state just handled: after a state with stamp 7, the next request
  // carries 7 and the handler's mask.
  sendRequest(connection, s.stamp, mask_);
}

ClientCommitImpl::ClientCommitImpl(Connection* connection, uint32_t mask) {
  if (!connection) throwNullReference();
  // Must come before the handler is made, because the handler's constructor asks this object for
  // its connection and throws when there is none.
  connection_.attach(static_cast<CommitImpl*>(this), connection);
  RefPtr<CommitConnectionHandler> handler = makeRef<CommitConnectionHandler>(this, mask);
  if (!handler) throw std::bad_alloc();
  handler_.attach(static_cast<CommitImpl*>(this), handler.get());
}

ClientCommitImpl::~ClientCommitImpl() {
  if (RefPtr<CommitConnectionHandler> handler = handler_.resolve()) {
    // The handler leaves the connection first and then loses its link to this object, so a
    // reference to it held elsewhere no longer leads here.
    if (RefPtr<Connection> connection = connection_.resolve()) connection->removeHandler(handler.get());
    handler->clearCommit();
  }
  handler_.release();
  connection_.release();
}

void ClientCommitImpl::commit() {
  RefPtr<Connection> c = connection_.resolve();
  // Without a live connection nothing is sent, and the caller is not told.
  if (!c || c->state() == kStateNotConnected) return;
  uint8_t request[12];
  buildCommitRequest(request);
  CorvathPacket packet(request);
  c->send(packet);
}

InterfaceRef ClientCommitImpl::queryInterface(uint32_t id) {
  if (id == ClientCommit::kInterfaceId) return interfaceRefOf<ClientCommit>(this);
  return CommitImpl::queryInterface(id);
}

RefPtr<ClientCommit> CreateClientCommit(Connection* connection, uint32_t mask) {
  if (!connection) throwNullReference();
  auto* impl = new ClientCommitImpl(connection, mask);
  if (!impl) return {};
  return RefPtr<ClientCommit>::adopt(impl);
}

} // namespace Processor::Network
