#pragma once

// Memory and CPU figures of a process (this one by default), read from /proc (Linux).

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <unistd.h>

// kB of a /proc/<pid>/status line ("VmRSS:", "VmHWM:"); -1 when it cannot be read.
inline qint64 statusKb(qint64 pid, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline qint64 statusKb(const char* key)
{
    return statusKb(qint64(::getpid()), key);
}

// Resets the peak resident size of the process to its current one; false where the kernel
// refuses.
inline bool resetPeak(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1 && f.flush();
}

inline bool resetPeak()
{
    return resetPeak(qint64(::getpid()));
}

// CPU seconds (user + system, all threads) the process has used; -1 when it cannot be read.
inline double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name in parentheses: utime and stime are the 12th and
    // 13th of them.
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (f.size() < 13)
        return -1;
    return double(f.at(11).toLongLong() + f.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}
