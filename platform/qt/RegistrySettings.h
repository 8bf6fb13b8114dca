#pragma once
// QSettings over the registry store, for the report program's "QSettings in its
// native format" reads of registry keys.
//
// The settings are rooted at one registry key: below it, subkeys are groups and
// values are keys ("Sub/Key/Value"); the key's default value is "Default" (or ".").
// The key path is matched case-insensitively, like every registry name, but names
// below it go through QSettings, which compares them exactly on Linux: look them
// up in their stored spelling. Names holding '/' or '\' cannot be told apart
// from groups and are left out.
//
// Values read as: REG_SZ, REG_EXPAND_SZ (not expanded) and REG_LINK as QString,
// REG_MULTI_SZ as QStringList, REG_DWORD as int, REG_QWORD as qlonglong, the
// rest as QByteArray. A write stores only what was changed through QSettings,
// with one locked update of the store, so values that others wrote meanwhile stay;
// QString becomes REG_SZ (REG_EXPAND_SZ when it was one), QStringList REG_MULTI_SZ,
// int, uint and bool REG_DWORD, 64-bit integers REG_QWORD, QByteArray REG_BINARY,
// anything else its text as REG_SZ.
//
// A settings object shows the key as it was when the object was made (QSettings
// reads its file again only when the file changed); open a new one to see later
// changes by others.
//
// status() is FormatError when the key path names no registry root or the hive
// cannot be read (damaged, no access), and AccessError when a write fails.
#include <QSettings>
#include <QString>

#include <memory>

namespace platform {

// The QSettings format behind OpenRegistrySettings, registered on first use.
QSettings::Format RegistrySettingsFormat();

// `keyPath` is a root ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
// or HKLM, HKCU, HKCR) and a key path, separated by '\' or '/', e.g.
// "HKEY_LOCAL_MACHINE\\Software\\Vessora\\Report". A missing key reads as empty.
std::unique_ptr<QSettings> OpenRegistrySettings(const QString& keyPath);

} // namespace platform
