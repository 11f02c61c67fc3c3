#ifndef ORB_TESTS_LEGACYSAFEFIXTURE_H
#define ORB_TESTS_LEGACYSAFEFIXTURE_H

// Locally encrypted safe folders made by an independent writer (Python's cryptography on
// Debian's /usr/bin/python3, tests/crypto/legacysafe.py), snapshots of folder trees, and file
// operations with injected failures.

#include "crypto/safefileoperations.h"
#include "crypto/streamfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace LegacySafe {

inline QString script()
{
    return QStringLiteral(ORB_TEST_SOURCE_DIR "/tests/crypto/legacysafe.py");
}

// A shadow folder to be written by the independent writer.
class Builder
{
public:
    // key: the setting's raw 32-byte key; mapping: "legacy" or "standard".
    Builder(const QByteArray& key, const QString& mapping, const QString& shadow)
        : spec { { QStringLiteral("key"), QString::fromLatin1(key.toHex()) },
            { QStringLiteral("mapping"), mapping }, { QStringLiteral("shadow"), shadow } }
    {
        records = QJsonArray();
    }

    Builder& record(quint32 number, const QString& name, bool goodChecksum = true)
    {
        records.append(QJsonObject { { QStringLiteral("number"), double(number) },
            { QStringLiteral("name"), name },
            { QStringLiteral("checksum"),
                goodChecksum ? QStringLiteral("good") : QStringLiteral("bad") } });
        return *this;
    }
    Builder& dir(const QString& path, quint32 number, const QString& name)
    {
        dirs.append(path);
        return record(number, name);
    }
    Builder& dirOnly(const QString& path)
    {
        dirs.append(path);
        return *this;
    }
    Builder& file(const QString& path, quint32 number, const QString& name, const QByteArray& plain)
    {
        fileOnly(path, plain);
        return record(number, name);
    }
    Builder& fileOnly(const QString& path, const QByteArray& plain)
    {
        const QString plainPath = plainDir.filePath(QString::number(files.size()));
        QFile f(plainPath);
        if (f.open(QIODevice::WriteOnly))
            f.write(plain);
        files.append(QJsonObject {
            { QStringLiteral("path"), path }, { QStringLiteral("plain"), plainPath } });
        return *this;
    }
    Builder& raw(const QString& path, const QByteArray& bytes)
    {
        raws.append(QJsonObject { { QStringLiteral("path"), path },
            { QStringLiteral("hex"), QString::fromLatin1(bytes.toHex()) } });
        return *this;
    }
    Builder& pad(int count, int length)
    {
        spec.insert(QStringLiteral("pad"),
            QJsonObject {
                { QStringLiteral("count"), count }, { QStringLiteral("length"), length } });
        return *this;
    }
    Builder& noTable()
    {
        withTable = false;
        return *this;
    }

    // Runs the writer; false with its error output in *error when it fails.
    bool write(QString* error = nullptr)
    {
        QJsonObject s = spec;
        if (withTable)
            s.insert(QStringLiteral("records"), records);
        s.insert(QStringLiteral("dirs"), dirs);
        s.insert(QStringLiteral("files"), files);
        s.insert(QStringLiteral("raw"), raws);
        const QString specPath = plainDir.filePath(QStringLiteral("spec.json"));
        QFile f(specPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(QJsonDocument(s).toJson());
        f.close();
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"), { script(), specPath });
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit
            && p.exitCode() == 0;
        if (!ok && error)
            *error = QString::fromUtf8(p.readAllStandardError());
        return ok;
    }

private:
    QTemporaryDir plainDir;
    QJsonObject spec;
    QJsonArray records;
    QJsonArray dirs;
    QJsonArray files;
    QJsonArray raws;
    bool withTable = true;
};

// Every entry below root (hidden ones and links included) with its kind and contents' hash.
inline QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = base.relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            out.insert(rel, QStringLiteral("L:") + info.symLinkTarget());
        } else if (info.isDir()) {
            out.insert(rel, QStringLiteral("D"));
        } else {
            QFile f(info.filePath());
            f.open(QIODevice::ReadOnly);
            out.insert(rel,
                QStringLiteral("F:")
                    + QString::fromLatin1(
                        QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()));
        }
    }
    return out;
}

// The plain files below root with their contents, folders as "<dir>".
inline QMap<QString, QByteArray> plainTree(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = base.relativeFilePath(info.filePath());
        if (info.isDir()) {
            out.insert(rel, QByteArray("<dir>"));
        } else {
            QFile f(info.filePath());
            f.open(QIODevice::ReadOnly);
            out.insert(rel, f.readAll());
        }
    }
    return out;
}

inline QByteArray pattern(int size, int seed)
{
    QByteArray out(size, '\0');
    quint32 x = 2463534242u + quint32(seed);
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xff);
    }
    return out;
}

// A tree of numbered entries with files of sizes 0 to 70000 (one not a multiple of the copy
// piece, one over the reader's 64 KiB piece), nested and hidden names, non-ASCII text, and
// the names the revert skips. Returns the plain tree it decodes to.
inline QMap<QString, QByteArray> addStandardTree(Builder& b)
{
    const QString unicode = QStringLiteral("ünï cödé.txt");
    b.dir(QStringLiteral("1"), 1, QStringLiteral("docs"))
        .file(QStringLiteral("1/2"), 2, QStringLiteral("report.txt"), pattern(2500, 1))
        .file(QStringLiteral("1/3"), 3, QStringLiteral("empty"), QByteArray())
        .file(QStringLiteral("4"), 4, QStringLiteral("photo.bin"), pattern(70000, 2))
        .file(QStringLiteral("5"), 5, unicode, QByteArray("x"))
        .dir(QStringLiteral("6"), 6, QStringLiteral("sub"))
        .dir(QStringLiteral("6/7"), 7, QStringLiteral("deeper"))
        .file(QStringLiteral("6/7/8"), 8, QStringLiteral(".hidden"), pattern(100, 3))
        .raw(QStringLiteral(".DS_Store"), QByteArray("junk"))
        .raw(QStringLiteral("6/Icon\r"), QByteArray());
    return QMap<QString, QByteArray> { { QStringLiteral("docs"), QByteArray("<dir>") },
        { QStringLiteral("docs/report.txt"), pattern(2500, 1) },
        { QStringLiteral("docs/empty"), QByteArray() },
        { QStringLiteral("photo.bin"), pattern(70000, 2) }, { unicode, QByteArray("x") },
        { QStringLiteral("sub"), QByteArray("<dir>") },
        { QStringLiteral("sub/deeper"), QByteArray("<dir>") },
        { QStringLiteral("sub/deeper/.hidden"), pattern(100, 3) } };
}

// A store that pretends its data ends after limit bytes while reporting the full size.
class ShortBackingFile : public halvard::daemon::BackingFile
{
public:
    ShortBackingFile(std::unique_ptr<halvard::daemon::BackingFile> inner, unsigned long long limit)
        : inner(std::move(inner))
        , limit(limit)
    { }
    unsigned long long currentSize() override { return inner->currentSize(); }
    unsigned long long read(char* buf, unsigned long long len, unsigned long long offset) override
    {
        if (offset >= limit)
            return 0;
        return inner->read(buf, std::min(len, limit - offset), offset);
    }
    void flush() override { inner->flush(); }

private:
    std::unique_ptr<halvard::daemon::BackingFile> inner;
    unsigned long long limit;
};

// A new file whose writes fail once limit bytes have been written (a full disk).
class FullDiskFile : public QFile
{
public:
    FullDiskFile(const QString& path, qint64 limit)
        : QFile(path)
        , limit(limit)
    { }

protected:
    qint64 writeData(const char* data, qint64 len) override
    {
        if (written + len > limit)
            return -1;
        const qint64 n = QFile::writeData(data, len);
        if (n > 0)
            written += n;
        return n;
    }

private:
    qint64 limit;
    qint64 written = 0;
};

// The standard operations with optional failures; every call is counted.
class FaultyOperations : public SafeFileOperations
{
public:
    // Data ends early for files whose path ends with this text (after shortReadLimit bytes).
    QString shortReadSuffix;
    unsigned long long shortReadLimit = 0;
    // createNewFile fails from this call on (0-based; -1: never).
    int failCreateFrom = -1;
    // New files accept this many bytes (-1: unlimited).
    qint64 diskLimit = -1;
    // A rename fails when this returns true for (from, to).
    std::function<bool(const QString&, const QString&)> failRename;
    // makeDir fails when this returns true for the path (it may act first, as a racing process).
    std::function<bool(const QString&)> failMakeDir;
    int creates = 0;
    // Every path a file or folder was to be made at.
    QStringList created;

    // True when every path made lies in folder (or is folder).
    bool madeOnlyIn(const QString& folder) const
    {
        const QString base = QDir::cleanPath(folder);
        for (const QString& path : created) {
            const QString p = QDir::cleanPath(path);
            if (p != base && !p.startsWith(base + QLatin1Char('/')))
                return false;
        }
        return true;
    }

    std::unique_ptr<halvard::daemon::BackingFile> openEncrypted(const QString& path) override
    {
        auto file = SafeFileOperations::openEncrypted(path);
        if (!shortReadSuffix.isEmpty() && path.endsWith(shortReadSuffix))
            return std::make_unique<ShortBackingFile>(std::move(file), shortReadLimit);
        return file;
    }
    std::unique_ptr<QIODevice> createNewFile(const QString& path) override
    {
        const int call = creates++;
        if (failCreateFrom >= 0 && call >= failCreateFrom)
            return nullptr;
        created.append(path);
        if (diskLimit < 0)
            return SafeFileOperations::createNewFile(path);
        auto file = std::make_unique<FullDiskFile>(path, diskLimit);
        if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return nullptr;
        return file;
    }
    bool makeDir(const QString& path) override
    {
        created.append(path);
        if (failMakeDir && failMakeDir(path))
            return false;
        return SafeFileOperations::makeDir(path);
    }
    bool renameNoReplace(const QString& from, const QString& to) override
    {
        if (failRename && failRename(from, to))
            return false;
        return SafeFileOperations::renameNoReplace(from, to);
    }
};

} // namespace LegacySafe

#endif // ORB_TESTS_LEGACYSAFEFIXTURE_H
