/*
 * Maps the proxy settings models to their XML elements through field tables: a system-level
 * element that contains one block of user settings. Writing the user block goes through an
 * override that strips the credentials and their flags when saving is off.
 */
#include "CDispInternetExplorerSettings.h"

namespace {
// Written after the five required children, and only when Save is set.
const char* const kSavedOnly[] = {"UseCommonSettings", "EnableHttpAuth", "EnableHttpsAuth", "HttpsProxyUser",
                                  "HttpProxyUser",     "HttpsProxyPassword", "HttpProxyPassword", "Save"};
} // namespace

QDomElement CDispUserSettings::toXmlElement(QDomDocument* doc) const
{
    // The children are taken out by name after the base class has built the element. A new
    // credential field therefore has to be added to kSavedOnly as well as to the table, or it
    // stays in the XML with Save off.
    QDomElement element = ModelNodeBase::toXmlElement(doc);
    if (!m_bSave) {
        for (const char* tag : kSavedOnly) {
            QDomElement child = element.firstChildElement(QString::fromLatin1(tag));
            if (!child.isNull())
                element.removeChild(child);
        }
    }
    return element;
}

VSO_MODEL_TABLE(CDispUserSettings, "UserSettings",
    VSO_FIELD(Enabled).required(),
    VSO_FIELD(HttpSslProxyName).required(),
    VSO_FIELD(HttpSslProxyPort).required(),
    VSO_FIELD(HttpProxyName).required(),
    VSO_FIELD(HttpProxyPort).required(),
    VSO_FIELD(UseCommonSettings),
    VSO_FIELD(EnableHttpAuth),
    VSO_FIELD(EnableHttpsAuth),
    VSO_FIELD(HttpsProxyUser),
    VSO_FIELD(HttpProxyUser),
    VSO_FIELD(HttpsProxyPassword),
    VSO_FIELD(HttpProxyPassword),
    VSO_FIELD(Save))

VSO_MODEL_TABLE(CDispInternetExplorerSettings, "SystemSettings",
    VSO_FIELD(Enabled).required(),
    VSO_FIELD(UseAutoSettings).required(),
    VSO_FIELD(UseAutoPacScript).required(),
    VSO_FIELD(AutoPacScript).required(),
    VSO_FIXED_LIST(UserSettings, 1))
