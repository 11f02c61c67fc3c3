#include "core/orbsettings.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSet>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kFormatName = QStringLiteral("orb-settings");
const int kFormatVersion = 1;
const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QJsonObject typed(const QString& type, const QJsonValue& value)
{
    QJsonObject object;
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("value"), value);
    return object;
}

QJsonValue encodeDouble(double value)
{
    if (std::isnan(value)) {
        return QStringLiteral("nan");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    }
    return value;
}

bool decodeDouble(const QJsonValue& value, double& result)
{
    if (value.isDouble()) {
        result = value.toDouble();
        return true;
    }
    const QString text = value.toString();
    if (text == QLatin1String("nan")) {
        result = std::nan("");
    } else if (text == QLatin1String("inf")) {
        result = HUGE_VAL;
    } else if (text == QLatin1String("-inf")) {
        result = -HUGE_VAL;
    } else {
        return false;
    }
    return true;
}

// The types kept in their binary stream form ("variant"): plain values of a bounded size.
// Containers are left out on purpose: Qt's stream reader reserves room for the element count
// the bytes claim, so a few bytes of a damaged file could ask for gigabytes; user and
// unknown types are left out as their readers are not ours to vouch for.
bool isStreamableType(int typeId)
{
    switch (typeId) {
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::QChar:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
    case QMetaType::QPoint:
    case QMetaType::QPointF:
    case QMetaType::QLine:
    case QMetaType::QLineF:
    case QMetaType::QRect:
    case QMetaType::QRectF:
    case QMetaType::QUuid:
    case QMetaType::QLocale:
    case QMetaType::QRegularExpression:
        return true;
    default:
        return false;
    }
}

// The type id at the start of a variant's stream form (big-endian, as QDataStream writes it).
int streamedTypeId(const QByteArray& bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_6_0);
    quint32 typeId = 0;
    stream >> typeId;
    return stream.status() == QDataStream::Ok ? int(typeId) : int(QMetaType::UnknownType);
}

// The copies of unreadable settings files beside the file: ".corrupt", then ".1.corrupt",
// ".2.corrupt" and on, each a name of its own.
const int kMaxCorruptCopies = 1000;

QString corruptCopyName(const QString& path, int number)
{
    return number == 0 ? path + QStringLiteral(".corrupt")
                       : QStringLiteral("%1.%2.corrupt").arg(path).arg(number);
}

bool holdsBytes(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.size() == data.size() && file.readAll() == data;
}

// Keeps a copy of the unreadable file (its bytes: data) under the first name that is free; a
// copy that already holds these bytes (the same file read again, by another settings object
// or at a later start) is kept as the one. QFile::copy replaces nothing: it writes the bytes
// to a temporary file in the folder and then gives it the name without replacing a file there
// (a process killed meanwhile leaves no half copy under the name), which fails when another
// process took that name meanwhile; the name is then looked at again. The copy's name, or
// empty with the reason in *error.
QString keepCorruptCopy(const QString& path, const QByteArray& data, bool* made, QString* error)
{
    *made = false;
    for (int number = 0, tries = 0; number < kMaxCorruptCopies && tries < 2 * kMaxCorruptCopies;
         ++tries) {
        const QString copy = corruptCopyName(path, number);
        const QFileInfo taken(copy);
        if (taken.exists() || taken.isSymLink()) {
            if (taken.isFile() && !taken.isSymLink() && holdsBytes(copy, data))
                return copy;
            ++number;
            continue;
        }
        QFile source(path);
        if (source.copy(copy)) {
            QFile::setPermissions(copy, kOwnerOnly);
            *made = true;
            return copy;
        }
        const QFileInfo after(copy);
        if (!after.exists() && !after.isSymLink()) {
            *error = source.errorString();
            return QString();
        }
    }
    *error = QStringLiteral("the names up to %1 are taken")
                 .arg(corruptCopyName(path, kMaxCorruptCopies - 1));
    return QString();
}

// The settings files that this process leaves as they are: an unreadable one whose bytes could
// not be kept, and one that cannot be opened. No settings object replaces them before the next
// start, which looks at them again.
struct LeftAsTheyAre
{
    QMutex mutex;
    QSet<QString> paths;
};

LeftAsTheyAre& leftAsTheyAre()
{
    static LeftAsTheyAre files;
    return files;
}

// False when the file is left as it is already (and that has been said at this start).
bool leaveAsItIs(const QString& path)
{
    LeftAsTheyAre& files = leftAsTheyAre();
    const QMutexLocker locker(&files.mutex);
    if (files.paths.contains(path))
        return false;
    files.paths.insert(path);
    return true;
}

bool isLeftAsItIs(const QString& path)
{
    LeftAsTheyAre& files = leftAsTheyAre();
    const QMutexLocker locker(&files.mutex);
    return files.paths.contains(path);
}

QString fileNameOf(QIODevice& device)
{
    auto* file = qobject_cast<QFileDevice*>(&device);
    return file ? file->fileName() : QString();
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

qsizetype skipSpace(const QByteArray& text, qsizetype i)
{
    while (i < text.size() && isJsonSpace(text.at(i)))
        ++i;
    return i;
}

// The end of the JSON value that starts at i, in a text that parses as JSON; -1 when the text
// ends first.
qsizetype valueEnd(const QByteArray& text, qsizetype i)
{
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
        const char c = text.at(i);
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
                if (depth == 0)
                    return i + 1;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '{':
        case '[':
            ++depth;
            break;
        case '}':
        case ']':
            if (depth == 0)
                return i; // a number or a word before the end of its object
            if (--depth == 0)
                return i + 1;
            break;
        default:
            if (depth == 0 && (c == ',' || isJsonSpace(c)))
                return i;
            break;
        }
    }
    return depth == 0 && !inString ? i : -1;
}

// The JSON value that text holds (one value, as it stands in a document); undefined when it
// holds none. compactText is its inverse.
QJsonValue valueOfText(const QByteArray& text)
{
    return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

// The members of the JSON object at the start of text, each name with the text of its value
// as it stands there (of two members of one name, the later one). False when the text does not
// read as an object.
bool memberTexts(const QByteArray& text, QHash<QString, QByteArray>* members)
{
    qsizetype i = skipSpace(text, 0);
    if (i >= text.size() || text.at(i) != '{')
        return false;
    i = skipSpace(text, i + 1);
    if (i < text.size() && text.at(i) == '}')
        return true;
    while (i < text.size() && text.at(i) == '"') {
        const qsizetype nameEnd = valueEnd(text, i);
        if (nameEnd < 0)
            return false;
        const QString name = valueOfText(text.mid(i, nameEnd - i)).toString();
        i = skipSpace(text, nameEnd);
        if (i >= text.size() || text.at(i) != ':')
            return false;
        const qsizetype start = skipSpace(text, i + 1);
        const qsizetype end = valueEnd(text, start);
        if (end <= start)
            return false;
        members->insert(name, text.mid(start, end - start));
        i = skipSpace(text, end);
        if (i < text.size() && text.at(i) == '}')
            return true;
        if (i >= text.size() || text.at(i) != ',')
            return false;
        i = skipSpace(text, i + 1);
    }
    return false;
}

QByteArray compactText(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// The text of each entry of the settings document as the file holds it.
QHash<QString, QByteArray> entryTexts(const QByteArray& data)
{
    QHash<QString, QByteArray> root;
    QHash<QString, QByteArray> entries;
    if (memberTexts(data, &root))
        memberTexts(root.value(QStringLiteral("values")), &entries);
    return entries;
}
} // namespace

QSettings::Format OrbSettings::format()
{
    static const QSettings::Format registered = QSettings::registerFormat(QStringLiteral("json"),
        &OrbSettings::readSettings, &OrbSettings::writeSettings, Qt::CaseSensitive);
    return registered;
}

QSettings* OrbSettings::create(QObject* parent)
{
    return prepared(new QSettings(format(), QSettings::UserScope,
        QCoreApplication::organizationName(), QCoreApplication::applicationName(), parent));
}

std::unique_ptr<QSettings> OrbSettings::open()
{
    return std::unique_ptr<QSettings>(create(nullptr));
}

QSettings* OrbSettings::createForFile(const QString& path, QObject* parent)
{
    return prepared(new QSettings(path, format(), parent));
}

QString OrbSettings::fileName()
{
    return open()->fileName();
}

bool OrbSettings::isUnreadableEntry(const QVariant& value)
{
    return value.metaType() == QMetaType::fromType<UnreadableEntry>();
}

QSettings* OrbSettings::prepared(QSettings* settings)
{
    if (checkOpenable(settings->fileName()))
        restrictToOwner(settings->fileName());
    return settings;
}

bool OrbSettings::checkOpenable(const QString& path)
{
    // The settings object reads a file it cannot open as empty and then writes none; say so
    // once, with the reason. O_NONBLOCK: a pipe at the name must not hold the start.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat info
        {
        };
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
            error = EISDIR;
        ::close(fd);
    }
    if (error == 0 || error == ENOENT)
        return true;
    if (leaveAsItIs(path)) {
        qWarning("OrbSettings::checkOpenable: the settings file %s cannot be opened (%s): it is "
                 "left as it is, and the service runs on its defaults and stores no setting "
                 "before a start that can open it",
            qUtf8Printable(path), std::strerror(error));
    }
    return false;
}

void OrbSettings::restrictToOwner(const QString& path)
{
    // A file written by an older build or copied in with wider rights is narrowed at once.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
        | QFileDevice::ExeOther;
    QFile file(path);
    if (file.exists() && (file.permissions() & others) && !file.setPermissions(kOwnerOnly)) {
        qWarning("OrbSettings::restrictToOwner: cannot restrict the settings file %s",
            qUtf8Printable(path));
    }
}

bool OrbSettings::readSettings(QIODevice& device, QSettings::SettingsMap& map)
{
    const QByteArray data = device.readAll();
    if (data.trimmed().isEmpty()) {
        return true; // a new, empty file
    }
    const QString path = fileNameOf(device);
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    const QJsonObject root = document.object();
    const QJsonValue values = root.value(QStringLiteral("values"));
    if (document.isNull() || !document.isObject() || !values.isObject()) {
        if (path.isEmpty()) {
            qWarning("OrbSettings::readSettings: the settings are not readable (%s)",
                qUtf8Printable(error.errorString()));
            return false;
        }
        // Keep the unreadable file: the settings object would overwrite it at its next sync.
        bool made = false;
        QString why;
        const QString copy = keepCorruptCopy(path, data, &made, &why);
        if (copy.isEmpty()) {
            // Nowhere to keep its bytes: nothing replaces it at this start.
            if (leaveAsItIs(path)) {
                qWarning("OrbSettings::readSettings: the settings file %s is not readable (%s) "
                         "and no copy of it could be kept (%s): it is left as it is, and the "
                         "service runs on its defaults and stores no setting before the next "
                         "start, which tries again",
                    qUtf8Printable(path), qUtf8Printable(error.errorString()), qUtf8Printable(why));
            }
            return false;
        }
        qWarning("OrbSettings::readSettings: the settings file %s is not readable (%s)",
            qUtf8Printable(path), qUtf8Printable(error.errorString()));
        if (made) {
            qWarning("OrbSettings::readSettings: kept a copy as %s", qUtf8Printable(copy));
        } else {
            qWarning("OrbSettings::readSettings: a copy of it is kept as %s already",
                qUtf8Printable(copy));
        }
        return false;
    }
    const QJsonObject entries = values.toObject();
    std::optional<QHash<QString, QByteArray>> texts; // the entries' own texts, once one is needed
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        bool ok = false;
        const QVariant value = decodeValue(it.value(), &ok);
        if (ok) {
            map.insert(it.key(), value);
            continue;
        }
        // Written by a newer build, say: kept as its very text, which is written back.
        if (!texts)
            texts = entryTexts(data);
        QByteArray text = texts->value(it.key());
        if (text.isEmpty() || valueOfText(text) != it.value()) {
            text = compactText(it.value());
        }
        map.insert(it.key(), QVariant::fromValue(UnreadableEntry { text }));
        qWarning("OrbSettings::readSettings: the entry %s of %s cannot be read by this build: "
                 "it is kept in the file as it is",
            qUtf8Printable(it.key()),
            qUtf8Printable(path.isEmpty() ? QStringLiteral("the settings") : path));
    }
    return true;
}

bool OrbSettings::writeSettings(QIODevice& device, const QSettings::SettingsMap& map)
{
    if (auto* file = qobject_cast<QFileDevice*>(&device)) {
        // A file left as it is at this start is not replaced (said when it was read).
        if (isLeftAsItIs(file->fileName()))
            return false;
        // The settings can hold private data: owner only, also for a newly created file.
        if (!file->setPermissions(kOwnerOnly)) {
            qWarning("OrbSettings::writeSettings: cannot restrict the settings file %s",
                qUtf8Printable(file->fileName()));
        }
    }
    QByteArray data;
    for (bool marksUnique = false; !marksUnique;) {
        // An unreadable entry goes in as a mark that is then replaced by the entry's own text;
        // the mark is drawn again in the unlikely case that it is found elsewhere.
        const QByteArray mark = "orb-unreadable-entry:"
            + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ':';
        QList<std::pair<QByteArray, QByteArray>> kept; // the quoted mark, the entry's text
        QJsonObject values;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (isUnreadableEntry(it.value())) {
                const QByteArray one = mark + QByteArray::number(kept.size());
                kept.append({ '"' + one + '"', it.value().value<UnreadableEntry>().json });
                values.insert(it.key(), QString::fromLatin1(one));
            } else {
                values.insert(it.key(), encodeValue(it.value()));
            }
        }
        QJsonObject root;
        root.insert(QStringLiteral("format"), kFormatName);
        root.insert(QStringLiteral("version"), kFormatVersion);
        root.insert(QStringLiteral("values"), values);
        data = QJsonDocument(root).toJson(QJsonDocument::Indented);
        marksUnique = std::all_of(kept.cbegin(), kept.cend(),
            [&](const auto& entry) { return data.count(entry.first) == 1; });
        if (marksUnique) {
            for (const auto& [quotedMark, text] : std::as_const(kept))
                data.replace(quotedMark, text);
        }
    }
    return device.write(data) == data.size();
}

QJsonValue OrbSettings::encodeValue(const QVariant& value)
{
    if (isUnreadableEntry(value)) {
        return valueOfText(value.value<UnreadableEntry>().json);
    }
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return typed(QStringLiteral("invalid"), QJsonValue());
    case QMetaType::Bool:
        return typed(QStringLiteral("bool"), value.toBool());
    case QMetaType::Int:
        return typed(QStringLiteral("int"), value.toInt());
    case QMetaType::UInt:
        return typed(QStringLiteral("uint"), qint64(value.toUInt()));
    case QMetaType::LongLong:
        // As text: a JSON number keeps only 53 bits exactly.
        return typed(QStringLiteral("int64"), QString::number(value.toLongLong()));
    case QMetaType::ULongLong:
        return typed(QStringLiteral("uint64"), QString::number(value.toULongLong()));
    case QMetaType::Double:
        return typed(QStringLiteral("double"), encodeDouble(value.toDouble()));
    case QMetaType::Float:
        return typed(QStringLiteral("float"), encodeDouble(double(value.toFloat())));
    case QMetaType::QString:
        return typed(QStringLiteral("string"), value.toString());
    case QMetaType::QStringList:
        return typed(
            QStringLiteral("stringlist"), QJsonArray::fromStringList(value.toStringList()));
    case QMetaType::QByteArray:
        return typed(QStringLiteral("bytes"), QString::fromLatin1(value.toByteArray().toBase64()));
    case QMetaType::QDateTime: {
        const QDateTime dateTime = value.toDateTime();
        return typed(QStringLiteral("datetime"),
            dateTime.isValid() ? dateTime.toString(Qt::ISODateWithMs) : QString());
    }
    case QMetaType::QDate: {
        const QDate date = value.toDate();
        return typed(
            QStringLiteral("date"), date.isValid() ? date.toString(Qt::ISODate) : QString());
    }
    case QMetaType::QTime: {
        const QTime time = value.toTime();
        return typed(
            QStringLiteral("time"), time.isValid() ? time.toString(Qt::ISODateWithMs) : QString());
    }
    case QMetaType::QUrl:
        return typed(QStringLiteral("url"), value.toUrl().toString(QUrl::FullyEncoded));
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& element : value.toList()) {
            array.append(encodeValue(element));
        }
        return typed(QStringLiteral("list"), array);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        const bool isHash = value.typeId() == QMetaType::QVariantHash;
        if (isHash) {
            const QVariantHash hash = value.toHash();
            for (auto it = hash.constBegin(); it != hash.constEnd(); ++it) {
                object.insert(it.key(), encodeValue(it.value()));
            }
        } else {
            const QVariantMap map = value.toMap();
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                object.insert(it.key(), encodeValue(it.value()));
            }
        }
        return typed(isHash ? QStringLiteral("hash") : QStringLiteral("map"), object);
    }
    default:
        break;
    }
    // A plain value type of Qt: its binary stream form.
    QByteArray bytes;
    if (isStreamableType(value.typeId())) {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_6_0);
        stream << value;
        if (stream.status() == QDataStream::Ok) {
            return typed(QStringLiteral("variant"), QString::fromLatin1(bytes.toBase64()));
        }
    }
    qWarning("OrbSettings::encodeValue: type %s cannot be stored, keeping its text",
        value.metaType().name());
    return typed(QStringLiteral("string"), value.toString());
}

QVariant OrbSettings::decodeValue(const QJsonValue& json, bool* ok)
{
    bool good = false;
    QVariant result;
    const QJsonObject object = json.toObject();
    const QString type = object.value(QStringLiteral("type")).toString();
    const QJsonValue value = object.value(QStringLiteral("value"));

    if (type == QLatin1String("invalid")) {
        good = true;
    } else if (type == QLatin1String("bool")) {
        good = value.isBool();
        result = value.toBool();
    } else if (type == QLatin1String("int")) {
        const double number = value.toDouble();
        good = value.isDouble() && number == std::floor(number) && number >= INT_MIN
            && number <= INT_MAX;
        // Converted only when in range: an out-of-range double to int is undefined behaviour.
        if (good)
            result = int(number);
    } else if (type == QLatin1String("uint")) {
        const double number = value.toDouble();
        good = value.isDouble() && number == std::floor(number) && number >= 0
            && number <= double(UINT_MAX);
        if (good)
            result = uint(number);
    } else if (type == QLatin1String("int64")) {
        result = value.toString().toLongLong(&good);
    } else if (type == QLatin1String("uint64")) {
        result = value.toString().toULongLong(&good);
    } else if (type == QLatin1String("double") || type == QLatin1String("float")) {
        double number = 0;
        good = decodeDouble(value, number);
        result = type == QLatin1String("float") ? QVariant(float(number)) : QVariant(number);
    } else if (type == QLatin1String("string") || type == QLatin1String("url")) {
        good = value.isString();
        result = type == QLatin1String("url") ? QVariant(QUrl(value.toString()))
                                              : QVariant(value.toString());
    } else if (type == QLatin1String("stringlist")) {
        good = value.isArray();
        QStringList list;
        for (const QJsonValue& element : value.toArray()) {
            good = good && element.isString();
            list << element.toString();
        }
        result = list;
    } else if (type == QLatin1String("bytes")) {
        good = value.isString();
        result = QByteArray::fromBase64(value.toString().toLatin1());
    } else if (type == QLatin1String("datetime")) {
        const QString text = value.toString();
        const QDateTime dateTime = QDateTime::fromString(text, Qt::ISODateWithMs);
        good = value.isString() && (text.isEmpty() || dateTime.isValid());
        result = dateTime;
    } else if (type == QLatin1String("date")) {
        const QString text = value.toString();
        const QDate date = QDate::fromString(text, Qt::ISODate);
        good = value.isString() && (text.isEmpty() || date.isValid());
        result = date;
    } else if (type == QLatin1String("time")) {
        const QString text = value.toString();
        const QTime time = QTime::fromString(text, Qt::ISODateWithMs);
        good = value.isString() && (text.isEmpty() || time.isValid());
        result = time;
    } else if (type == QLatin1String("list")) {
        good = value.isArray();
        QVariantList list;
        for (const QJsonValue& element : value.toArray()) {
            bool elementOk = false;
            list << decodeValue(element, &elementOk);
            good = good && elementOk;
        }
        result = list;
    } else if (type == QLatin1String("map") || type == QLatin1String("hash")) {
        good = value.isObject();
        const QJsonObject members = value.toObject();
        QVariantMap map;
        QVariantHash hash;
        for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
            bool memberOk = false;
            const QVariant member = decodeValue(it.value(), &memberOk);
            good = good && memberOk;
            map.insert(it.key(), member);
            hash.insert(it.key(), member);
        }
        result = type == QLatin1String("map") ? QVariant(map) : QVariant(hash);
    } else if (type == QLatin1String("variant")) {
        QByteArray bytes = QByteArray::fromBase64(value.toString().toLatin1());
        if (value.isString() && isStreamableType(streamedTypeId(bytes))) {
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(QDataStream::Qt_6_0);
            stream >> result;
            good = stream.status() == QDataStream::Ok;
        }
    }
    if (!good) {
        result = QVariant();
    }
    if (ok) {
        *ok = good;
    }
    return result;
}
