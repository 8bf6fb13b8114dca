/*
 * Counts connections through Qt's connect and disconnect hooks, so asking whether anyone listens
 * is one comparison; the count does not go below zero.
 */
#include "CBaseNodeSignals.h"

CBaseNodeSignals::CBaseNodeSignals() : QObject(nullptr), m_iReceiversCount(0) {}

CBaseNodeSignals::~CBaseNodeSignals() = default;

bool CBaseNodeSignals::hasReceivers() const
{
    return m_iReceiversCount != 0;
}

void CBaseNodeSignals::connectNotify(const QMetaMethod&)
{
    ++m_iReceiversCount;
}

void CBaseNodeSignals::disconnectNotify(const QMetaMethod&)
{
    if (m_iReceiversCount > 0)
        --m_iReceiversCount;
}
