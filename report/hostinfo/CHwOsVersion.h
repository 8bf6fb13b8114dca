/*
 * Holds an operating system as a numeric type, three version numbers, two texts and a flag, each a
 * typed value of one model node.
 */
#pragma once
// The host's operating system.
#include "ModelNode.h"

class CHwOsVersion : public vso::model::Node<CHwOsVersion> {
    VSO_MODEL_CLASS(CHwOsVersion)
    VSO_VALUE(qint32, Type, m_iType)
    VSO_VALUE(quint32, Major, m_uMajor)
    VSO_VALUE(quint32, Minor, m_uMinor)
    VSO_VALUE(quint32, SubMinor, m_uSubMinor)
    VSO_VALUE(QString, StringPresentation, m_qsStringPresentation)
    // "32" or "64".
    VSO_VALUE(QString, OsArchitecture, m_qsOsArchitecture)
    VSO_VALUE(bool, DxRunning, m_bDxRunning)
};
