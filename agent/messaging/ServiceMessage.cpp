/*
 * Gives Messenger its default behaviour: answer puts the message's id into the response and the
 * result of onMessage beside it as the response code, while operations 2 to 4 do no more than
 * write a trace line.
 */
#include "agent/messaging/ServiceMessage.h"

#include "agent/core/Trace.h"

namespace Processor {

void Messenger::answer(const Network::ServiceMessage& message, Network::ServiceResponse& response) {
  response.message_id = message.message_id;
  response.response_code = onMessage(message);
}

void Messenger::operation2() { KN_TRACE(1, 10, 102, u"Messenger operation {0} has no body here.", String(u"2")); }
void Messenger::operation3() { KN_TRACE(1, 10, 102, u"Messenger operation {0} has no body here.", String(u"3")); }
void Messenger::operation4() { KN_TRACE(1, 10, 102, u"Messenger operation {0} has no body here.", String(u"4")); }

} // namespace Processor
