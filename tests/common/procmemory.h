#pragma once

// Memory figures of the benchmark's own process, read from /proc (Linux).

#include <QByteArray>
#include <QFile>
#include <QString>

// kB of a /proc/self/status line ("VmRSS:", "VmHWM:"); -1 when it cannot be read.
inline qint64 statusKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resets the peak resident size to the current one; false where the kernel refuses.
inline bool resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1 && f.flush();
}
