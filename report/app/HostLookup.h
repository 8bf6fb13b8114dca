#pragma once
// Name look-ups with a time limit of their own. The look-up runs on c-ares in the
// calling thread: when resolve() returns, nothing of it is left running, however
// slowly the name servers answer.
#include <QHostAddress>
#include <QList>
#include <QString>

class HostLookup {
public:
    enum Outcome { Found, NotFound, TimedOut, Failed };
    struct Result {
        Outcome outcome = Failed;
        QList<QHostAddress> addresses;  // when Found: at least one, in the resolver's order
        QString reason;                 // otherwise: why, as a sentence part
    };

    // `name` is a host name (converted to its ASCII form) or an address literal.
    static Result resolve(const QString& name, int timeoutMs);
};
