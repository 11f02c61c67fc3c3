/*
 * Gives database tests a view of files from outside the code under test: a separate sqlite3
 * process reads the databases, while small helpers write, read, list and stat plain files. The
 * functions share no state and block until they are done. A failure comes back as a value such as
 * false, -1 or an empty result, so callers have to check what they get.
 */
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

namespace DbTestUtil {

// Runs the sqlite3 command-line tool on a file; its standard output, trimmed.
inline QString sqlite3(const QString& file, const QString& sql, bool* ok = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), file, sql });
    const bool finished = process.waitForFinished(60000);
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // After a failed run this is whatever was printed so far, often an empty string; only ok tells
    // that from a query without rows.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline bool sqlite3Available()
{
    QProcess process;
    process.start(QStringLiteral("sqlite3"), { QStringLiteral("-version") });
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

// The file's mode bits (permissions only), e.g. 0600.
inline int fileMode(const QString& file)
{
    struct stat st;
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return -1;
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return int(st.st_mode & 07777);
}

inline bool writeFile(const QString& file, const QByteArray& content)
{
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(content) == content.size();
}

inline QByteArray readFile(const QString& file)
{
    QFile f(file);
    // A missing file and an empty one both give an empty array.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Names in the folder that match the pattern.
inline QStringList filesMatching(const QString& folder, const QString& pattern)
{
    // Hidden is needed for names that start with a dot.
    return QDir(folder).entryList({ pattern }, QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace DbTestUtil
