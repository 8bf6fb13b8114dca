// Service messages: decoding, the pending set, replies, withdrawals, the
// message made when dispatching ends, and the bounded delivery threads.
#include "MessagingTestSupport.h"

#include "agent/messaging/MessageDocument.h"

using namespace Processor;
using namespace Processor::Network;
using kntest::Bytes;

namespace {

// The three fixed words are the message id, its code and its options, in the order the first test
// reads them back. Two ids must differ for two messages to be accepted at once, so tests that send
// several choose the numbers with care.
Bytes message(uint32_t id, const std::u16string& text = u"hello") {
  return kntest::PacketBuilder(1100, {id, 0x10002, 0x21}).text(101, text).text(103, u"Title").done();
}

// The same kind of message in its document form: no fixed words, and the whole content is XML text
// in field 201. The id is inside the document, so the handler has to parse it before it can tell a
// duplicate.
Bytes documentMessage(uint32_t id) {
  std::string doc = "<message><message_id>" + std::to_string(id) +
                    "</message_id><code>1</code><message_text>m</message_text><details>d</details>"
                    "<options>0</options><title>t</title><user_buttons>b</user_buttons>"
                    "<values><drive>C</drive></values></message>";
  return kntest::PacketBuilder(1200, {}).field(201, Bytes(doc.begin(), doc.end())).done();
}

struct MessengerTest : ::testing::Test {
  static void SetUpTestSuite() { kntest::loadCatalogue(); }
  RefPtr<kntest::RecordingConnection> connection = makeRef<kntest::RecordingConnection>();
  RefPtr<kntest::RecordingMessenger> messenger = makeRef<kntest::RecordingMessenger>(connection.get());
  RefPtr<MessengerConnectionHandler> handler = messenger->handler();
  // Unblocking comes first because a delivery still held by the messenger would keep the pool from
  // ever going idle. The messenger must not be null here, so a test that releases it has to put
  // another in its place.
  void TearDown() override {
    messenger->unblock();
    DeliveryPool::instance().waitIdle();
  }
};

// A non-zero code from the messenger becomes the answer. Here id 11 and code 6 go back as the
// words 1102, 16, 11, 6: kind, length in bytes, id, code. The absent details field reads as an
// empty string.
TEST_F(MessengerTest, MessageFieldsReachTheMessengerAndTheAnswerGoesBack) {
  messenger->code = 6;
  connection->deliver(message(11, u"Disk full"));
  ASSERT_TRUE(connection->waitSent(1));
  // The sent packet alone does not show that the delivery thread is finished, so the test waits
  // for the pool before it looks at the pending set.
  DeliveryPool::instance().waitIdle();
  auto got = messenger->takeMessages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message_id, 11u);
  EXPECT_EQ(got[0].code, 0x10002u);
  EXPECT_EQ(got[0].options, 0x21u);
  EXPECT_EQ(got[0].message_text, String(u"Disk full"));
  EXPECT_EQ(got[0].title, String(u"Title"));
  EXPECT_EQ(got[0].details, String());
  EXPECT_EQ(kntest::words(connection->sent()[0]), (std::vector<uint32_t>{1102, 16, 11, 6}));
  EXPECT_FALSE(handler->isPending(11));
  // Answered: the same id is accepted again.
  connection->deliver(message(11));
  ASSERT_TRUE(connection->waitSent(2));
}

// Holding the messenger keeps id 3 pending while the repeats arrive. The second repeat is a
// document, which shows that both message forms share one pending set.
TEST_F(MessengerTest, DuplicatesWhilePendingAreIgnored) {
  messenger->hold = true;
  messenger->code = 1;
  connection->deliver(message(3));
  ASSERT_TRUE(messenger->waitMessages(1));
  connection->deliver(message(3));
  connection->deliver(documentMessage(3));
  messenger->unblock();
  DeliveryPool::instance().waitIdle();
  EXPECT_EQ(messenger->takeMessages().size(), 1u);
  EXPECT_EQ(connection->sent().size(), 1u);
}

// Code 0 means that no answer is sent, so the id stays pending after the delivery has ended. An
// incoming 1102 packet with that id then withdraws it, once: of the three packets below only the
// second has an effect.
TEST_F(MessengerTest, UnansweredMessagesStayPendingUntilTheEngineWithdrawsThem) {
  messenger->code = 0;
  connection->deliver(message(21));
  ASSERT_TRUE(messenger->waitMessages(1));
  DeliveryPool::instance().waitIdle();
  EXPECT_TRUE(connection->sent().empty());
  EXPECT_TRUE(handler->isPending(21));
  connection->deliver(kntest::bare({1102, 16, 99, 1}));  // not pending: ignored
  connection->deliver(kntest::bare({1102, 16, 21, 1}));
  connection->deliver(kntest::bare({1102, 16, 21, 1}));  // forgotten already
  EXPECT_EQ(messenger->takeWithdrawn(), (std::vector<uint32_t>{21}));
  EXPECT_FALSE(handler->isPending(21));
}

// The engine can also withdraw with a 1202 packet carrying a document in field 301. Id 30 must
// still be pending when the good document arrives, so each damaged one is checked to have left it
// alone.
TEST_F(MessengerTest, ResponseDocumentWithdrawsAndBadOnesAreDropped) {
  connection->deliver(message(30));
  ASSERT_TRUE(messenger->waitMessages(1));
  DeliveryPool::instance().waitIdle();
  // Damaged ones withdraw nothing: a number past 32 bits is not taken for the
  // pending one it would wrap to (2^32 + 30).
  for (const std::string bad : {
           "<response><message_id>30</message_id></response>",
           "<response><message_id>4294967326</message_id><response_code>1</response_code><values/></response>",
           "<response><message_id>30</message_id><response_code>4294967296</response_code><values/></response>",
       }) {
    SCOPED_TRACE(bad);
    connection->deliver(kntest::PacketBuilder(1202, {}).field(301, Bytes(bad.begin(), bad.end())).done());
    EXPECT_TRUE(handler->isPending(30));
    EXPECT_TRUE(messenger->takeWithdrawn().empty());
  }
  std::string good = "<response><message_id>30</message_id><response_code>1</response_code><values/></response>";
  connection->deliver(kntest::PacketBuilder(1202, {}).field(301, Bytes(good.begin(), good.end())).done());
  EXPECT_EQ(messenger->takeWithdrawn(), (std::vector<uint32_t>{30}));
}

// A message that came as a document is answered in kind, with a 1202 packet. The reply is parsed
// back instead of compared as text, so the test depends on the id and code and not on how the XML
// is laid out.
TEST_F(MessengerTest, DocumentMessageIsAnsweredWithAResponseDocument) {
  messenger->code = 7;
  connection->deliver(documentMessage(12));
  ASSERT_TRUE(connection->waitSent(1));
  auto got = messenger->takeMessages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].values.at("drive"), String(u"C"));
  Bytes reply = connection->sent()[0];
  ASSERT_TRUE(wellFormed(reply.data(), reply.size()));
  EXPECT_EQ(readWord(reply.data()), 1202u);
  const uint8_t* doc = nullptr;
  uint32_t n = CorvathPacket::responseBlob(reply.data(), doc);
  ServiceResponse r;
  MessageDocument d;
  ASSERT_TRUE(d.readResponseDocument(doc, n, r));
  EXPECT_EQ(r.message_id, 12u);
  EXPECT_EQ(r.response_code, 7u);
  // A document that cannot be read is dropped without a delivery.
  std::string junk = "<message/>";
  // The first packet has a document without the expected content, the second has no field 201 at
  // all. The messenger's record is not emptied by reading it, so a count of 1 is still the message
  // with id 12.
  connection->deliver(kntest::PacketBuilder(1200, {}).field(201, Bytes(junk.begin(), junk.end())).done());
  connection->deliver(kntest::PacketBuilder(1200, {}).done());
  DeliveryPool::instance().waitIdle();
  EXPECT_EQ(messenger->takeMessages().size(), 1u);
}

TEST_F(MessengerTest, EndOfDispatchingWithdrawsPendingAndReportsTheLostConnection) {
  connection->setState(kStateDispatchEnded);
  connection->setState(kStateDispatching);
  EXPECT_TRUE(messenger->takeMessages().empty());  // nothing pending: nothing said

  connection->deliver(message(5));
  connection->deliver(message(2));
  ASSERT_TRUE(messenger->waitMessages(2));
  DeliveryPool::instance().waitIdle();
  // The results are read straight after this call without waiting for the pool, so the withdrawals
  // and the final message must have reached the messenger by the time it returns.
  connection->setState(kStateDispatchEnded);
  // The ids come out in ascending order although 5 was delivered before 2.
  EXPECT_EQ(messenger->takeWithdrawn(), (std::vector<uint32_t>{2, 5}));
  auto got = messenger->takeMessages();
  ASSERT_EQ(got.size(), 3u);
  // The first two entries are the delivered messages; the third was made by the handler itself. It
  // gets no answer on the connection, which the empty sent list confirms.
  const ServiceMessage& lost = got[2];
  EXPECT_EQ(lost.code, 0x000807D4u);
  EXPECT_EQ(lost.options, 0x80000021u);
  EXPECT_EQ(lost.message_text, String(u"Connection to the service is refused."));
  EXPECT_EQ(lost.details, String(u"The operation was terminated unexpectedly."));
  EXPECT_TRUE(connection->sent().empty());
}

TEST_F(MessengerTest, DeliveryThreadsAreBounded) {
  messenger->hold = true;
  messenger->code = 1;
  // Three times as many messages as workers leaves two thirds of them queued while the messenger
  // holds the rest. The ids are all different, since a repeated one would be ignored and the final
  // count would fall short.
  const uint32_t count = kDeliveryWorkers * 3;
  for (uint32_t id = 100; id < 100 + count; ++id) connection->deliver(message(id));
  // The dispatching thread never waited: all are accepted while the first ones are held.
  ASSERT_TRUE(messenger->waitMessages(kDeliveryWorkers));
  EXPECT_LE(DeliveryPool::instance().peakThreads(), kDeliveryWorkers);
  messenger->unblock();
  ASSERT_TRUE(connection->waitSent(count));
  DeliveryPool::instance().waitIdle();
  EXPECT_EQ(messenger->takeMessages().size(), count);
  EXPECT_LE(DeliveryPool::instance().peakThreads(), kDeliveryWorkers);
}

TEST_F(MessengerTest, MessagesAfterTheMessengerHasGoneAreDropped) {
  messenger->hold = true;
  connection->deliver(message(40));
  ASSERT_TRUE(messenger->waitMessages(1));
  connection->deliver(message(41));  // queued behind nothing: delivered after the messenger is gone
  // This reference keeps the handler alive after the messenger is released, which is the situation
  // under test.
  RefPtr<MessengerConnectionHandler> h = handler;
  messenger->unblock();
  DeliveryPool::instance().waitIdle();
  RefPtr<kntest::RecordingConnection> keep = connection;
  handler.reset();
  messenger.reset();
  EXPECT_EQ(connection->handlerCount(), 0u);
  // The connection no longer knows the handler, so the packet is passed to it directly. The bytes
  // and the packet are temporaries that live until the end of this full expression, hence until
  // the call returns.
  h->onPacket(connection.get(), *std::make_unique<CorvathPacket>(message(42).data()));
  DeliveryPool::instance().waitIdle();
  EXPECT_TRUE(connection->sent().empty());
  messenger = makeRef<kntest::RecordingMessenger>(connection.get());  // for TearDown
}

} // namespace
