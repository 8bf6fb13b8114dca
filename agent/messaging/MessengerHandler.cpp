/*
 * Receives packets for a messenger, delivers the messages on pooled threads and returns the
 * answers. onPacket claims a message id in pending_ and posts a job; deliverJob lets the messenger
 * fill in a response, sends it in the form the message came in, and drops the id. An answer
 * arriving from the connection, or the end of dispatching, makes the messenger withdraw ids still
 * pending. The handler's lock guards pending_ and the messenger reference, and is released before
 * the messenger or connection is called. The pool has its own lock, which is not held while a job
 * runs.
 */
#include "agent/messaging/MessengerHandler.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/messaging/MessageDocument.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Processor::Network {

// --- delivery pool ---

struct DeliveryPool::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> active;    // running workers
  std::vector<std::thread> finished;  // ended workers not yet joined
  // Workers that have not yet left their loop. It falls to zero just before the last thread
  // function returns, so the handles in finished still need joining.
  unsigned threads = 0;
  // Workers currently inside a job; threads minus running is the number free to take queued work.
  unsigned running = 0;
  unsigned peak = 0;
};

DeliveryPool::State* DeliveryPool::state() {
  static State* s = new State;  // kept until exit
  return s;
}

DeliveryPool& DeliveryPool::instance() {
  static DeliveryPool pool;
  return pool;
}

DeliveryPool::~DeliveryPool() {
  waitIdle();
  State* s = state();
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> g(s->lock);
    s->changed.wait(g, [&] { return s->threads == 0; });
    done.swap(s->finished);
  }
  for (auto& t : done) t.join();
}

// Queues the job and starts a worker when fewer are free than jobs are waiting. With 3 threads, 2
// of them running, and 2 jobs queued, 1 < 2 starts a fourth; at kDeliveryWorkers the job stays
// queued until a worker returns for it.
void DeliveryPool::post(std::function<void()> job) {
  State* s = state();
  std::vector<std::thread> done;
  std::unique_lock<std::mutex> g(s->lock);
  s->jobs.push_back(std::move(job));
  done.swap(s->finished);
  if (s->threads < kDeliveryWorkers && s->threads - s->running < s->jobs.size()) {
    ++s->threads;
    if (s->threads > s->peak) s->peak = s->threads;
    std::thread worker([s] {
      std::unique_lock<std::mutex> lock(s->lock);
      // The empty test and the decrement of threads below happen under one hold of the lock. A
      // post therefore either has its job seen by this worker or finds the worker already gone
      // from the count, and no job is stranded.
      while (!s->jobs.empty()) {
        std::function<void()> next = std::move(s->jobs.front());
        s->jobs.pop_front();
        ++s->running;
        lock.unlock();
        try {
          next();
        } catch (...) {
          // A job's failure is its own; the worker goes on.
        }
        // Destroys the job's captured references while the lock is free. Their release may run
        // destructors, and one that posted a job would block on this lock if the worker held it.
        next = nullptr;
        lock.lock();
        --s->running;
      }
      // Idle: the thread ends and is joined by the next post or waitIdle.
      for (auto it = s->active.begin(); it != s->active.end(); ++it) {
        // A thread cannot join itself, so it moves its own handle to finished for another thread
        // to join.
        if (it->get_id() == std::this_thread::get_id()) {
          s->finished.push_back(std::move(*it));
          s->active.erase(it);
          break;
        }
      }
      --s->threads;
      s->changed.notify_all();
    });
    // Stored before the worker can take the lock and look for itself.
    s->active.push_back(std::move(worker));
  }
  // Joining happens after unlocking so that other workers and posters are not held up meanwhile.
  g.unlock();
  for (auto& t : done) t.join();
}

// Must not be called from inside a job: that job's own worker keeps threads above zero, so the
// wait would not end.
void DeliveryPool::waitIdle() {
  State* s = state();
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> g(s->lock);
    s->changed.wait(g, [&] { return s->threads == 0 && s->jobs.empty(); });
    done.swap(s->finished);
  }
  for (auto& t : done) t.join();
}

unsigned DeliveryPool::peakThreads() const {
  State* s = const_cast<DeliveryPool*>(this)->state();
  std::lock_guard<std::mutex> g(s->lock);
  return s->peak;
}

// --- handler ---

MessengerConnectionHandler::MessengerConnectionHandler(ClientMessenger* messenger) {
  messenger_.attach(this, messenger, kMemberWeak);
}

// The messenger is taken out under the lock, but the connection is called after it is released.
// Jobs still queued then find no messenger and return without delivering, and a second detach does
// nothing.
void MessengerConnectionHandler::detach() {
  RefPtr<ClientMessenger> messenger;
  {
    Lock guard(*this);
    messenger = messenger_.resolve();
    messenger_.reset();
  }
  if (messenger)
    if (RefPtr<Connection> connection = messenger->connection()) connection->removeHandler(this);
}

bool MessengerConnectionHandler::isPending(uint32_t messageId) {
  Lock guard(*this);
  return pending_.count(messageId) != 0;
}

// The job's references keep the handler and connection alive until it has run. Ownership of the
// raw message passes to deliverJob, which wraps it in a unique_ptr at once.
void MessengerConnectionHandler::accept(Connection* connection, ServiceMessage* message, bool document) {
  RefPtr<MessengerConnectionHandler> self(this);
  RefPtr<Connection> hold(connection);
  DeliveryPool::instance().post([self, hold, message, document] {
    self->deliverJob(hold.get(), message, document);
  });
}

void MessengerConnectionHandler::withdraw(uint32_t messageId) {
  RefPtr<ClientMessenger> messenger;
  {
    Lock guard(*this);
    // Erasing the id decides who goes on: an id that is unknown or already settled ends here, so
    // the messenger is not told twice.
    if (!pending_.erase(messageId)) return;
    messenger = messenger_.resolve();
  }
  if (messenger) messenger->withdraw(messageId);
}

void MessengerConnectionHandler::onPacket(Connection* connection, CorvathPacket& packet) {
  const uint8_t* p = packet.buffer();
  if (!p) return;
  switch (packet.kind) {
    case kPacketMessage: {
      // The fixed words at 16, 20 and 24 are read without a length test here. They rely on
      // checkPacket, which requires at least 28 bytes for this kind.
      const uint32_t id = readWord(p + 16);
      {
        Lock guard(*this);
        // An id still pending is a duplicate and is dropped: if id 7 arrives twice before its
        // answer, it is delivered once.
        if (!pending_.insert(id).second) return;
      }
      auto* message = new ServiceMessage;
      message->message_id = id;
      message->code = readWord(p + 20);
      message->options = readWord(p + 24);
      message->message_text = CorvathPacket::textField(p, kFieldMessageText);
      message->details = CorvathPacket::textField(p, kFieldDetails);
      message->title = CorvathPacket::textField(p, kFieldTitle);
      message->user_buttons = CorvathPacket::textField(p, kFieldUserButtons);
      accept(connection, message, false);
      break;
    }
    case kPacketMessageDocument: {
      const uint8_t* data = nullptr;
      uint32_t n = CorvathPacket::documentBlob(p, data);
      auto* message = new ServiceMessage;
      MessageDocument document;
      // The id is inside the XML, so the document has to be parsed before the id can be claimed.
      // Until accept is called, each early exit must delete the message itself.
      if (!document.readMessageDocument(data, n, *message)) {
        delete message;
        return;
      }
      {
        Lock guard(*this);
        if (!pending_.insert(message->message_id).second) {
          delete message;
          return;
        }
      }
      accept(connection, message, true);
      break;
    }
    case kPacketMessageAnswer:
      withdraw(readWord(p + 8));
      break;
    case kPacketResponseDocument: {
      const uint8_t* data = nullptr;
      uint32_t n = CorvathPacket::responseBlob(p, data);
      ServiceResponse response;
      MessageDocument document;
      if (!document.readResponseDocument(data, n, response)) return;
      withdraw(response.message_id);
      break;
    }
    default:
      break;
  }
}

void MessengerConnectionHandler::deliverJob(Connection* connection, ServiceMessage* message, bool document) {
  std::unique_ptr<ServiceMessage> owned(message);
  RefPtr<ClientMessenger> messenger;
  {
    Lock guard(*this);
    messenger = messenger_.resolve();
  }
  if (!messenger) return;
  ServiceResponse response;
  response.message_id = message->message_id;
  messenger->dispatch(*message, response);
  // A zero code means there is no answer to send. The id stays pending, so a later answer packet
  // or the end of dispatching can still withdraw the message.
  if (response.response_code == 0) return;
  if (!document) {
    uint8_t answer[16];
    buildMessageAnswer(answer, message->message_id, response.response_code);
    CorvathPacket packet(answer);
    connection->send(packet);
  } else {
    // Must start as null, because writeResponseDocument frees whatever block it finds in this
    // pointer.
    uint8_t* doc = nullptr;
    uint32_t n = 0;
    MessageDocument writer;
    if (writer.writeResponseDocument(response, doc, n)) {
      uint8_t* reply = buildResponsePacket(doc, n);
      CorvathPacket packet(reply);
      connection->send(packet);
      delete[] reply;
    }
    delete[] doc;
  }
  // The id is released after the send, so a repeat arriving while the messenger is still deciding
  // is refused as a duplicate.
  Lock guard(*this);
  pending_.erase(message->message_id);
}

// With nothing pending no notice is given. With three ids pending the messenger gets three
// withdrawals, then a single message saying the connection was lost.
void MessengerConnectionHandler::onEvent(Connection*, int newState) {
  if (newState != kStateDispatchEnded) return;
  RefPtr<ClientMessenger> messenger;
  std::vector<uint32_t> ids;
  {
    Lock guard(*this);
    if (pending_.empty()) return;
    ids.assign(pending_.begin(), pending_.end());
    messenger = messenger_.resolve();
  }
  if (!messenger) return;
  // Called outside the lock: a messenger that calls back cannot deadlock.
  for (uint32_t id : ids) messenger->withdraw(id);
  ServiceMessage lost;
  lost.code = kConnectionLostCode;
  lost.options = kConnectionLostOptions;
  lost.message_text = catalogueText(kTextConnectionRefused);
  lost.details = catalogueText(kTextTerminatedUnexpectedly);
  messenger->onMessage(lost);
}

// --- messenger ---

ClientMessenger::ClientMessenger(Connection* connection) {
  connection_.attach(this, connection);
  RefPtr<MessengerConnectionHandler> handler = makeRef<MessengerConnectionHandler>(this);
  if (!handler) throw std::bad_alloc();
  handler_.attach(this, handler.get());
  if (connection) connection->addHandler(handler.get());
}

// The connection is resolved before detach so that it can still be told to drop the handler. The
// member references are released last, once the handler has been taken off the connection.
ClientMessenger::~ClientMessenger() {
  if (RefPtr<MessengerConnectionHandler> handler = handler_.resolve()) {
    RefPtr<Connection> connection = connection_.resolve();
    handler->detach();
    // detach found no messenger (this one is being destroyed): leave the connection here.
    if (connection) connection->removeHandler(handler.get());
  }
  handler_.release();
  connection_.release();
}

} // namespace Processor::Network
