#pragma once
// A QObject and a CBaseNode in one, counting connected receivers so that the
// property setters of signalling model classes emit only while someone listens.
#include "CBaseNode.h"

#include <QObject>

class CBaseNodeSignals : public QObject, public CBaseNode {
    Q_OBJECT
public:
    CBaseNodeSignals();
    ~CBaseNodeSignals() override;

    // Every connection to any signal counts, so one listener switches on the
    // change signals of all properties.
    bool hasReceivers() const;

    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

    int m_iReceiversCount;
};
