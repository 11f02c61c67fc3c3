#pragma once

#include <QJsonValue>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

class QIODevice;
class QObject;

// The one way the service makes settings objects.
//
// Every settings object of the service uses a typed JSON file format registered with
// QSettings: a stored boolean comes back as a boolean, an int as an int, a 64-bit integer as a
// 64-bit integer, a date-time as a date-time, and so on, also after a restart (the platform's
// INI format would give them back as texts). The file is kept readable by its owner only.
//
// The user-scope file lies in the configuration location under the organisation and
// application names of QCoreApplication, with the extension "json".
//
// Nothing a person has in the file is lost by a start: an entry this build cannot read is
// written back unchanged; an unreadable file is copied aside before it is replaced; and a file
// whose bytes cannot be copied, or that cannot be opened, is left as it is for the rest of the
// process (one warning naming it), while the service runs on its defaults.
class OrbSettings
{
public:
    OrbSettings() = delete;

    // The registered format (registered on first use; safe from any thread).
    static QSettings::Format format();

    // A new settings object of user scope for the organisation and application of
    // QCoreApplication, in the typed format. Owned by parent, or by the caller without one.
    static QSettings* create(QObject* parent = nullptr);
    // The same as create(), owned by the returned pointer.
    static std::unique_ptr<QSettings> open();
    // A settings object in the typed format on the given file (tests, tools).
    static QSettings* createForFile(const QString& path, QObject* parent = nullptr);
    // The file of the user-scope settings.
    static QString fileName();

    // An entry of the file that this build cannot read (a type of a newer build, say). The
    // settings map holds it as it is, and the file is written with it unchanged, byte for byte,
    // until a caller sets or removes the key; readers of the settings take it as absent.
    struct UnreadableEntry
    {
        QByteArray json; // the entry's value, as the file held it
        bool operator==(const UnreadableEntry& other) const { return json == other.json; }
    };
    static bool isUnreadableEntry(const QVariant& value);

    // The file format itself (public for tests). readSettings fails on a document that is not
    // a settings document and keeps a copy of such a file beside it before the settings object
    // can overwrite it, each under a name of its own (".corrupt", then ".1.corrupt",
    // ".2.corrupt" and on; the same bytes read again keep the copy they have), with a warning
    // naming it. When no copy can be made, the file is left as it is for the rest of the
    // process: writeSettings refuses to replace it, so the service runs on its defaults and a
    // later start tries again. A single unreadable entry is kept as an UnreadableEntry.
    static bool readSettings(QIODevice& device, QSettings::SettingsMap& map);
    static bool writeSettings(QIODevice& device, const QSettings::SettingsMap& map);

    // One value with its type, and back. Qt's plain value types without a member of their own
    // (QSize, QPoint, QUuid and the like) travel in their binary stream form; any other type
    // is kept as its text. decodeValue sets *ok to false for an entry it cannot
    // read and returns an invalid QVariant then.
    static QJsonValue encodeValue(const QVariant& value);
    static QVariant decodeValue(const QJsonValue& value, bool* ok = nullptr);

private:
    static QSettings* prepared(QSettings* settings);
    static void restrictToOwner(const QString& path);
    // False, with one warning per process, when the file is there but cannot be opened.
    static bool checkOpenable(const QString& path);
};

Q_DECLARE_METATYPE(OrbSettings::UnreadableEntry)
