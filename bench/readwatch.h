#pragma once

// Content reads (and opens) of the files in watched folders, seen through inotify. A read of
// a marker file that the benchmark does itself tells when every earlier event has been taken.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

class ReadWatch
{
public:
    // Watches root and its folders: all of them below it, hidden ones too, when recursive;
    // otherwise those directly in it.
    ReadWatch(const QString& root, bool recursive)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            return;
        QStringList dirs { root };
        if (recursive) {
            QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                QDirIterator::Subdirectories);
            while (it.hasNext())
                dirs << it.next();
        } else {
            for (const QString& d : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                dirs << root + '/' + d;
        }
        for (const QString& d : dirs) {
            if (inotify_add_watch(m_fd, QFile::encodeName(d).constData(), IN_ACCESS | IN_OPEN) < 0)
                m_ok = false;
        }
    }
    ~ReadWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    bool ok() const { return m_fd >= 0 && m_ok; }

    // Takes the events queued now.
    void drain()
    {
        while (take(QByteArray()) >= 0) { }
    }
    // Takes the events until the marker's read (the marker's own events not counted); false
    // when it did not come in time. The caller's event loop runs while it waits.
    bool drainUntil(const QString& markerName, int timeoutMs = 30000)
    {
        QDeadlineTimer deadline(timeoutMs);
        const QByteArray marker = QFile::encodeName(markerName);
        while (!deadline.hasExpired()) {
            const int seen = take(marker);
            if (seen > 0)
                return true;
            if (seen < 0) {
                // Nothing yet: the caller's connections are served while the events come.
                pollfd ready { m_fd, POLLIN, 0 };
                ::poll(&ready, 1, 5);
                QCoreApplication::processEvents();
            }
        }
        return false;
    }

    qint64 reads = 0;
    qint64 opens = 0;
    bool overflow = false;

private:
    // Reads one batch of events and counts them: -1 when none was queued, 1 when the batch
    // held the marker's read, else 0.
    int take(const QByteArray& marker)
    {
        alignas(inotify_event) char buffer[64 * 1024];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            return -1;
        bool seen = false;
        for (ssize_t i = 0; i < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + i);
            i += ssize_t(sizeof(inotify_event)) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            if (ev->mask & IN_ISDIR)
                continue;
            if (!marker.isEmpty() && ev->len > 0 && marker == QByteArray(ev->name)) {
                seen = seen || (ev->mask & IN_ACCESS);
                continue;
            }
            if (ev->mask & IN_ACCESS)
                ++reads;
            if (ev->mask & IN_OPEN)
                ++opens;
        }
        return seen ? 1 : 0;
    }

    int m_fd = -1;
    bool m_ok = true;
};
