#pragma once

// The test tool syncdriver as a child process of a test: waiting for a point of its progress.

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

#include <functional>

namespace DriverProcess {

// How long a point of progress may take to be reached (a loaded machine included).
constexpr int REACH_MS = 120000;

// Collects the driver's stdout until condition holds, the driver ends or REACH_MS pass.
inline bool waitUntil(QProcess& p, QString& output, const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(REACH_MS);
    for (;;) {
        output += QString::fromUtf8(p.readAllStandardOutput());
        if (condition())
            return true;
        if (p.state() != QProcess::Running || deadline.hasExpired())
            return false;
        p.waitForReadyRead(50);
    }
}

} // namespace DriverProcess
