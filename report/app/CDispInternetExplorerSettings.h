#pragma once
// Proxy settings of the current user: the system-level choice (automatic
// detection or a PAC script) and the manual HTTP and HTTPS proxies.
#include "ModelNode.h"

class CDispUserSettings : public vso::model::Node<CDispUserSettings> {
    VSO_MODEL_CLASS(CDispUserSettings)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    VSO_VALUE(QString, HttpSslProxyName, m_qsHttpSslProxyName)
    VSO_VALUE(quint32, HttpSslProxyPort, m_uiHttpSslProxyPort)
    VSO_VALUE(QString, HttpProxyName, m_qsHttpProxyName)
    VSO_VALUE(quint32, HttpProxyPort, m_uiHttpProxyPort)
    VSO_VALUE(bool, UseCommonSettings, m_bUseCommonSettings)
    VSO_VALUE(bool, EnableHttpAuth, m_bEnableHttpAuth)
    VSO_VALUE(bool, EnableHttpsAuth, m_bEnableHttpsAuth)
    VSO_VALUE(QString, HttpsProxyUser, m_qsHttpsProxyUser)
    VSO_VALUE(QString, HttpProxyUser, m_qsHttpProxyUser)
    VSO_VALUE(QString, HttpsProxyPassword, m_qsHttpsProxyPassword)
    VSO_VALUE(QString, HttpProxyPassword, m_qsHttpProxyPassword)
    VSO_VALUE(bool, Save, m_bSave)
public:
    // The credentials and their flags are written only when Save is set.
    QDomElement toXmlElement(QDomDocument* doc) const override;
};

class CDispInternetExplorerSettings : public vso::model::Node<CDispInternetExplorerSettings> {
    VSO_MODEL_CLASS(CDispInternetExplorerSettings)
    VSO_CHILD(CDispUserSettings, UserSettings)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    VSO_VALUE(bool, UseAutoSettings, m_bUseAutoSettings)
    VSO_VALUE(bool, UseAutoPacScript, m_bUseAutoPacScript)
    VSO_VALUE(QString, AutoPacScript, m_qsAutoPacScript)
};
