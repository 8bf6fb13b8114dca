#pragma once
// The host's processor.
#include "ModelNode.h"

class CHwCpu : public vso::model::Node<CHwCpu> {
    VSO_MODEL_CLASS(CHwCpu)
    VSO_VALUE(quint32, Number, m_uNumber)
    VSO_VALUE(QString, Model, m_qsModel)
    // 1 with the 64-bit long mode, else 0.
    VSO_VALUE(qint32, Mode, m_iMode)
    // Megahertz.
    VSO_VALUE(quint32, Speed, m_uSpeed)
    VSO_VALUE(bool, VtxEnabled, m_bVtxEnabled)
    VSO_VALUE(qint32, VtxMode, m_iVtxMode)
};
