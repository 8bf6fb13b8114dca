/*
 * Copies the current user's proxy configuration into the settings model and answers a few desktop
 * questions for a console program. getSettingsFromIE reads the configuration once, then applies
 * automatic detection, the script address and the manual list in turn; each step adds to the model
 * and none resets what it already holds. Manual settings that cannot be used become sentences for
 * the caller and do not make the call fail. The remaining functions stand alone and share no
 * state.
 */
#include "WinUtils.h"

#include "CDispInternetExplorerSettings.h"
#include "LogText.h"
#include "Logging.h"
#include "ProxyInfo.h"
#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"
#include "platform/proxy/WinHttpProxy.h"

#include <QUrl>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace WinUtils {

// True means the configuration was read, not that a proxy was found: with nothing configured the
// model stays as it came. Callers should look at `unusable` even after a true result.
bool getSettingsFromIE(CDispInternetExplorerSettings* settings, const QUrl& target, QStringList* unusable)
{
    if (settings == nullptr || !Vessora::isWinhttpSupported())
        return false;

    platform::WinHttpCurrentUserIEProxyConfig config;
    if (!Vessora::getCurrentUserProxyConfig(&config, target)) {
        // The error code is fetched right after the failed call, before another platform call can
        // replace it.
        VSO_LOG("vso_report", DBG_FATAL, "WinUtils::getSettingsFromIE", "can not get IE settings by reason error %d",
                static_cast<int>(platform::GetLastError()));
        return false;
    }
    if (config.fAutoDetect) {
        VSO_LOG("vso_report", DBG_FATAL, "WinUtils::getSettingsFromIE", "fAutoDetect from IE true !");
        settings->setUseAutoSettings(true);
    }
    // Independent of automatic detection: both can be switched on in the model together.
    if (!config.autoConfigUrl.empty()) {
        settings->setUseAutoPacScript(true);
        settings->setAutoPacScript(QString::fromStdString(config.autoConfigUrl));
        VSO_LOG("vso_report", DBG_FATAL, "WinUtils::getSettingsFromIE", "AutoPacScript from IE was detected!");
    }
    // A manual list that ProxyEnable does not switch on would be passed over in silence.
    if (unusable && !config.proxyOff.empty())
        *unusable << QStringLiteral("The proxy setting ProxyServer of HKEY_CURRENT_USER\\%1: '%2' is not used: the "
                                    "proxy is off, since ProxyEnable of the same key is %3 (1 switches it on).")
                         .arg(QString::fromLatin1(platform::kInternetSettingsKey),
                              Vessora::listWithoutCredentials(QString::fromStdString(config.proxyOff)),
                              config.proxyEnable ? QString::number(*config.proxyEnable) : QStringLiteral("not set"));
    // Without a user part in the model the manual list is passed over, and the function still
    // returns true.
    CDispUserSettings* user = settings->getUserSettings();
    if (!config.proxy.empty() && user != nullptr) {
        const QString list = QString::fromStdString(config.proxy);
        if (unusable) {
            // These sentences do not stop the lookups below: a list with one bad entry can still
            // supply a proxy from another.
            for (const QString& reason : Vessora::unusableProxyEntries(list))
                *unusable << QStringLiteral("The proxy setting %1: %2.")
                                 .arg(QString::fromStdString(config.proxySource), reason);
            // The report's proxy is taken for every server: a bypass list would be ignored in silence.
            if (!config.proxyBypass.empty())
                *unusable << QStringLiteral("The proxy setting ProxyOverride of HKEY_CURRENT_USER\\%1: '%2' is not "
                                            "used: the report takes no bypass list, so the proxy carries it whatever "
                                            "the list says.")
                                 .arg(QString::fromLatin1(platform::kInternetSettingsKey),
                                      QString::fromStdString(config.proxyBypass));
        }
        QString host;
        int port = 0;
        // The list is searched once for each scheme, since it may name a proxy for one and not the
        // other. Either hit enables the user proxy and fills only its own name and port.
        if (Vessora::parseWinProxyHostList(list, host, port, QStringLiteral("http"))) {
            user->setEnabled(true);
            user->setHttpProxyName(host);
            user->setHttpProxyPort(static_cast<quint32>(port));
            VSO_LOG("vso_report", DBG_FATAL, "WinUtils::getSettingsFromIE",
                    "User HTTP Proxy Data from IE was detected Name = %s, Port = %d!", EscapeLogText(host).constData(), port);
        }
        // Reset so that the https lookup does not start from the http result.
        host.clear();
        port = 0;
        if (Vessora::parseWinProxyHostList(list, host, port, QStringLiteral("https"))) {
            user->setEnabled(true);
            user->setHttpSslProxyName(host);
            user->setHttpSslProxyPort(static_cast<quint32>(port));
            VSO_LOG("vso_report", DBG_FATAL, "WinUtils::getSettingsFromIE",
                    "User HTTPS Proxy Data from IE was detected Name = %s, Port = %d!", EscapeLogText(host).constData(), port);
        }
    }
    VSO_LOG("vso_report", DBG_FATAL, "WinUtils::getSettingsFromIE", "WinUtils::getSettingsFromIE returned true!");
    return true;
}

bool getCurrentUserInformation(QString& userName)
{
    // The strings that `pw` points to live in `buf`, so they must be copied into QStrings before
    // this function returns.
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    const int rc = getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested and
    // ENOENT is logged for that case.
    if (rc != 0 || found == nullptr) {
        VSO_LOG("vso_report", DBG_FATAL, "WinUtils::getCurrentUserInformation",
                "cannot find user display information error = %d", rc != 0 ? rc : ENOENT);
        return false;
    }
    // The display name is the first comma-separated field of the GECOS text.
    QString display = QString::fromUtf8(pw.pw_gecos ? pw.pw_gecos : "").section(QLatin1Char(','), 0, 0).trimmed();
    // "Full Name,Room 12" gives "Full Name"; a missing text, or one such as ",,,", falls back to
    // the login name.
    userName = display.isEmpty() ? QString::fromUtf8(pw.pw_name) : display;
    return true;
}

bool isThemeInactive() { return false; }

void setWindowZOrder(void*, int order)
{
    // The order is only checked, and the window pointer is ignored.
    VSO_ASSERT(order == -1 || order == 0, "WinUtils::setWindowZOrder");
}

int showTaskbar(bool, bool) { return 0; }

QString getDesktopFolderPath()
{
    const char* dir = std::getenv("XDG_DESKTOP_DIR");
    // Only an absolute path is taken; an empty or relative one falls through to the home folder.
    // The folder's existence is not checked.
    if (dir != nullptr && dir[0] == '/')
        return QString::fromUtf8(dir);
    const std::string home = platform::UserHomeDir();
    return home.empty() ? QString() : QString::fromStdString(home + "/Desktop");
}

} // namespace WinUtils
