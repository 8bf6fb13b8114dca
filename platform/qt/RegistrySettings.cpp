/*
 * Turns a registry key into a QSettings map and writes the differences back. OpenRegistrySettings
 * makes a RegistrySettings, whose ViewFile part first puts a marker file on disk and records a
 * View under its path. QSettings then calls ReadView and WriteView with an open device, and the
 * file's name is the link from that device back to the View. ReadView flattens the key tree into
 * the map and keeps a copy as the base; WriteView compares the new map with that base and applies
 * what differs in one store update.
 */
#include "platform/qt/RegistrySettings.h"

#include "platform/folders/Folders.h"
#include "platform/lasterror/Win32Errors.h"
#include "platform/registry/RegistryStore.h"

#include <QFile>
#include <QFileDevice>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <optional>

namespace platform {

namespace {

// QSettings insists on a file of its own, which it rewrites on every save. It
// gets a small private one per settings object; the read and write functions
// below turn it into the registry key it stands for.
constexpr char kViewMarker[] = "vessora registry view\n";
const QString kDefaultName = QStringLiteral("Default");

struct View {
    RegistryStore store;
    std::optional<RegistryRoot> root;  // none: the path names no root
    std::string keyPath;
    QSettings::SettingsMap base;  // what QSettings last saw, to tell its own changes
};

// Open views by the path of their marker file, with the lock that guards the map; settings objects
// may live on different threads.
struct Views {
    QMutex lock;
    std::map<QString, View> byFile;
};

Views& AllViews()
{
    static Views views;
    return views;
}

// Hands out a copy, so the lock is not held during the registry work that follows. A new base
// reaches the map through SetBase, not through the copy. A device that is no file, or a file
// without a view, gives none.
std::optional<View> FindView(QIODevice& device)
{
    auto* file = qobject_cast<QFileDevice*>(&device);
    if (!file)
        return std::nullopt;
    Views& views = AllViews();
    QMutexLocker guard(&views.lock);
    auto it = views.byFile.find(file->fileName());
    if (it == views.byFile.end())
        return std::nullopt;
    return it->second;
}

void SetBase(QIODevice& device, const QSettings::SettingsMap& base)
{
    auto* file = qobject_cast<QFileDevice*>(&device);
    Views& views = AllViews();
    QMutexLocker guard(&views.lock);
    auto it = views.byFile.find(file->fileName());
    if (it != views.byFile.end())
        it->second.base = base;
}

std::optional<RegistryRoot> RootNamed(const QString& name)
{
    struct Name {
        const char* longName;
        const char* shortName;
        RegistryRoot root;
    };
    static const Name kNames[] = {
        {"HKEY_LOCAL_MACHINE", "HKLM", RegistryRoot::LocalMachine},
        {"HKEY_CURRENT_USER", "HKCU", RegistryRoot::CurrentUser},
        {"HKEY_CLASSES_ROOT", "HKCR", RegistryRoot::ClassesRoot},
    };
    for (const Name& n : kNames) {
        if (name.compare(QLatin1String(n.longName), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String(n.shortName), Qt::CaseInsensitive) == 0)
            return n.root;
    }
    return std::nullopt;
}

// ---- registry value <-> QVariant ----

uint64_t Number(const std::vector<uint8_t>& data, bool bigEndian)
{
    // The most significant byte goes in first. The bytes 01 00 00 00 are taken from index 3 down
    // and give 1 as little endian; from index 0 up they give 0x01000000.
    uint64_t n = 0;
    for (size_t i = 0; i < data.size(); ++i)
        n = (n << 8) | data[bigEndian ? i : data.size() - 1 - i];
    return n;
}

QString Text(const uint8_t* begin, const uint8_t* end)
{
    const uint8_t* nul = std::find(begin, end, uint8_t{0});
    return QString::fromUtf8(reinterpret_cast<const char*>(begin), nul - begin);
}

QVariant ToVariant(const RegistryValue& v)
{
    const uint8_t* begin = v.data.data();
    const uint8_t* end = begin + v.data.size();
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
        return Text(begin, end);
    case REG_MULTI_SZ: {
        QStringList list;
        // For a, NUL, bc, NUL, NUL the list is a and bc: the empty text ends it. A last text
        // without its NUL is still taken, and p then stops at `end`.
        for (const uint8_t* p = begin; p < end && *p;) {
            const uint8_t* nul = std::find(p, end, uint8_t{0});
            list << Text(p, nul);
            p = nul == end ? end : nul + 1;
        }
        return list;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
        // The cast keeps the 32 bits, so 0xFFFFFFFF reads as -1. A value of another size leaves
        // the switch and is returned as raw bytes, so nothing of it is lost.
        if (v.data.size() == 4)
            return static_cast<int>(static_cast<uint32_t>(Number(v.data, v.type == REG_DWORD_BIG_ENDIAN)));
        break;
    case REG_QWORD:
        if (v.data.size() == 8)
            return static_cast<qlonglong>(Number(v.data, false));
        break;
    case REG_NONE:
        if (v.data.empty())
            return QVariant();
        break;
    default:
        break;
    }
    return QByteArray(reinterpret_cast<const char*>(begin), static_cast<qsizetype>(v.data.size()));
}

std::vector<uint8_t> Utf8WithNul(const QString& s)
{
    QByteArray utf8 = s.toUtf8();
    std::vector<uint8_t> out(utf8.begin(), utf8.end());
    out.push_back(0);
    return out;
}

std::vector<uint8_t> LittleEndian(uint64_t n, size_t size)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(n >> (8 * i));
    return out;
}

// False for a value the registry cannot hold faithfully.
bool FromVariant(const QVariant& var, uint32_t oldType, uint32_t* type, std::vector<uint8_t>* data)
{
    switch (var.typeId()) {
    case QMetaType::UnknownType:
        *type = REG_NONE;
        data->clear();
        return true;
    case QMetaType::QString:
        *type = oldType == REG_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ;
        *data = Utf8WithNul(var.toString());
        return true;
    case QMetaType::QStringList: {
        *type = REG_MULTI_SZ;
        data->clear();
        for (const QString& s : var.toStringList()) {
            if (s.isEmpty() || s.contains(QChar(0)))
                return false;  // readers stop at the first empty text
            std::vector<uint8_t> one = Utf8WithNul(s);
            data->insert(data->end(), one.begin(), one.end());
        }
        data->push_back(0);
        return true;
    }
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
        *type = REG_DWORD;
        *data = LittleEndian(static_cast<uint32_t>(var.toUInt()), 4);
        return true;
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        *type = REG_QWORD;
        *data = LittleEndian(var.toULongLong(), 8);
        return true;
    case QMetaType::QByteArray: {
        QByteArray bytes = var.toByteArray();
        *type = REG_BINARY;
        data->assign(bytes.begin(), bytes.end());
        return true;
    }
    // A double such as 1.5 ends here as the text 1.5 and reads back as a QString. A type without a
    // text form is refused, which fails the whole save.
    default:
        if (!var.canConvert<QString>())
            return false;
        *type = REG_SZ;
        *data = Utf8WithNul(var.toString());
        return true;
    }
}

// ---- the key tree <-> QSettings' map ----

bool Addressable(const std::string& name)
{
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Depth first. `prefix` is empty at the top and ends in '/' below it, so value x of key A\B is
// stored as A/B/x. A key without values leaves no entry of its own.
void Flatten(const RegistryKey& key, const QString& prefix, QSettings::SettingsMap* map)
{
    // Both values would land on the same map entry, so the unnamed one gives way to the real one.
    const bool hasRealDefault = key.FindValue(kDefaultName.toStdString()) != nullptr;
    for (const RegistryValue& v : key.values) {
        if (!Addressable(v.name) || (v.name.empty() && hasRealDefault))
            continue;
        QString name = v.name.empty() ? kDefaultName : QString::fromStdString(v.name);
        map->insert(prefix + name, ToVariant(v));
    }
    for (const RegistryKey& sub : key.subkeys) {
        if (Addressable(sub.name))
            Flatten(sub, prefix + QString::fromStdString(sub.name) + QLatin1Char('/'), map);
    }
}

// The registry name of a QSettings key's last part in `key`.
std::string ValueName(const RegistryKey& key, const QString& last)
{
    if (last == QLatin1String("."))
        return {};
    // Mirrors Flatten: the word means the unnamed value as long as the key has no real value so
    // called. A "." reaches the unnamed value in either case.
    if (last.compare(kDefaultName, Qt::CaseInsensitive) == 0 && !key.FindValue(last.toStdString()))
        return {};
    return last.toStdString();
}

// The key that holds the value named by `settingsKey`, and that value's name.
RegistryKey* Holder(RegistryKey& root, const QString& settingsKey, bool create, std::string* valueName)
{
    QStringList parts = settingsKey.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return nullptr;
    RegistryKey* key = &root;
    // The last part names the value, so the walk stops before it: A/B/x descends through A and B.
    // Without `create` the first absent key ends the search and nothing is made.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        std::string name = parts[i].toStdString();
        RegistryKey* next = key->FindSubkey(name);
        if (!next && !create)
            return nullptr;
        key = next ? next : &key->AddSubkey(name);
    }
    *valueName = ValueName(*key, parts.last());
    return key;
}

bool ReadView(QIODevice& device, QSettings::SettingsMap& map)
{
    std::optional<View> view = FindView(device);
    if (!view || !view->root)
        return false;
    RegistryKey tree;
    uint32_t rc = view->store.ReadKey(*view->root, view->keyPath, &tree);
    if (rc == ERROR_FILE_NOT_FOUND)
        tree = RegistryKey();
    else if (rc != ERROR_SUCCESS)
        return false;
    QSettings::SettingsMap fresh;
    Flatten(tree, QString(), &fresh);
    SetBase(device, fresh);
    map = fresh;
    return true;
}

bool WriteView(QIODevice& device, const QSettings::SettingsMap& map)
{
    std::optional<View> view = FindView(device);
    if (!view || !view->root)
        return false;

    QList<QString> removed;
    QList<QString> changed;
    // Entries the base has and the map lacks were removed through QSettings. What another process
    // added to the key since the read is in neither and is left alone.
    for (auto it = view->base.cbegin(); it != view->base.cend(); ++it) {
        if (!map.contains(it.key()))
            removed << it.key();
    }
    // An equal value is skipped, so its registry type stays as stored: an untouched
    // REG_DWORD_BIG_ENDIAN is not turned into REG_DWORD.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        auto old = view->base.constFind(it.key());
        if (old == view->base.cend() || old.value() != it.value())
            changed << it.key();
    }

    if (!removed.isEmpty() || !changed.isEmpty()) {
        // The create argument is true only when there is something to store; removals alone must
        // not bring the key into being.
        uint32_t rc = view->store.Update(*view->root, view->keyPath, !changed.isEmpty(), [&](RegistryKey& key) {
            for (const QString& k : removed) {
                std::string name;
                if (RegistryKey* holder = Holder(key, k, false, &name))
                    holder->RemoveValue(name);
            }
            for (const QString& k : changed) {
                std::string name;
                RegistryKey* holder = Holder(key, k, true, &name);
                if (!holder)
                    return ERROR_INVALID_PARAMETER;
                // The old value is asked for its type before SetValue replaces it, since
                // REG_EXPAND_SZ is kept for a text.
                const RegistryValue* old = holder->FindValue(name);
                uint32_t type = REG_NONE;
                std::vector<uint8_t> data;
                if (!FromVariant(map.value(k), old ? old->type : REG_NONE, &type, &data))
                    return ERROR_INVALID_PARAMETER;
                holder->SetValue(name, type, std::move(data));
            }
            return ERROR_SUCCESS;
        });
        // Only removals, and the key is gone already: nothing left to remove.
        if (rc != ERROR_SUCCESS && !(rc == ERROR_FILE_NOT_FOUND && changed.isEmpty()))
            return false;
    }
    // Moved on only after the store took the changes. After a failed update the old base stays,
    // and the next save finds the same differences again.
    SetBase(device, map);
    return device.write(kViewMarker, sizeof kViewMarker - 1) == qint64(sizeof kViewMarker - 1);
}

// Made before the QSettings part of RegistrySettings, which reads the file at once.
class ViewFile {
public:
    explicit ViewFile(const QString& keyPath)
        : m_dir(QString::fromStdString(TempDir()) + QStringLiteral("/vso-registry-XXXXXX"))
    {
        if (!m_dir.isValid())
            return;
        QString path = m_dir.filePath(QStringLiteral("view"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(kViewMarker) != qint64(sizeof kViewMarker - 1))
            return;
        file.close();

        View view;
        // HKLM\Software/Vessora gives the root HKLM and the key path Software\Vessora; doubled
        // separators drop out. An unknown root is recorded as none, and ReadView and WriteView
        // then refuse the view.
        QStringList parts = keyPath.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
        if (!parts.isEmpty()) {
            view.root = RootNamed(parts.takeFirst());
            view.keyPath = parts.join(QLatin1Char('\\')).toStdString();
        }
        Views& views = AllViews();
        QMutexLocker guard(&views.lock);
        views.byFile[path] = std::move(view);
        m_path = path;
    }
    // The view is taken out before m_dir, destroyed after this body, deletes the folder and the
    // marker in it.
    ~ViewFile()
    {
        Views& views = AllViews();
        QMutexLocker guard(&views.lock);
        views.byFile.erase(m_path);
    }
    ViewFile(const ViewFile&) = delete;
    ViewFile& operator=(const ViewFile&) = delete;

    const QString& Path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// Base order matters: ViewFile is built first and destroyed last, so the view outlives the
// QSettings part that looks it up.
class RegistrySettings final : private ViewFile, public QSettings {
public:
    explicit RegistrySettings(const QString& keyPath)
        : ViewFile(keyPath), QSettings(ViewFile::Path(), RegistrySettingsFormat())
    {
    }
    // Saves while the view still stands; ~QSettings then finds nothing pending.
    ~RegistrySettings() override { sync(); }
};

} // namespace

QSettings::Format RegistrySettingsFormat()
{
    // A function static, because each registerFormat call takes up one of QSettings' few custom
    // formats.
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("vsoregistry"), ReadView, WriteView, Qt::CaseSensitive);
    return format;
}

std::unique_ptr<QSettings> OpenRegistrySettings(const QString& keyPath)
{
    return std::make_unique<RegistrySettings>(keyPath);
}

} // namespace platform
