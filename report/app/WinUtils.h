#pragma once
// Desktop helpers of the report program's console front end and the reading of
// the current user's proxy configuration into the proxy settings model.
#include <QString>
#include <QStringList>

class CDispInternetExplorerSettings;
class QUrl;

namespace WinUtils {

// Fills the model from the user's proxy configuration for `target`, the server the
// upload goes to; false when it cannot be read. `unusable`, when given, gets one
// sentence for each proxy of the manual list that cannot be used, naming the setting.
bool getSettingsFromIE(CDispInternetExplorerSettings* settings, const QUrl& target, QStringList* unusable = nullptr);

// The user's full name from the password database, else the login name.
bool getCurrentUserInformation(QString& userName);
// No visual-theme service exists here: false, as on a system without one.
bool isThemeInactive();
// There are no native window handles to order here; order must be -1 or 0.
void setWindowZOrder(void* window, int order);
// No taskbar exists here: 0, nothing changed.
int showTaskbar(bool show, bool zOrderOnly);
// $XDG_DESKTOP_DIR, else ~/Desktop; empty when the home folder is unknown.
QString getDesktopFolderPath();

} // namespace WinUtils
