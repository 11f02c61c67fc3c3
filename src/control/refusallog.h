#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// The log of connections refused at the door: at most one line per interval however many
// come, so that another user's connect loop can neither fill the log nor rotate its history
// away. The first refusal after a quiet interval is written at once; those that follow
// within the interval are counted, and their count (with the last one's peer and reason) is
// written when the interval ends, by a timer, so the last count is never lost. Main thread
// only.
class RefusalLog : public QObject
{
    Q_OBJECT
public:
    static constexpr int INTERVAL_MS = 1000;

    explicit RefusalLog(QObject* parent = nullptr);

    // One refused connection: `peer` is "address:port", `reason` says why.
    void refused(const QString& peer, const QString& reason);
    // Refusals counted and not yet written.
    int pending() const { return _pending; }
    // Refusals now are counted, not written.
    bool intervalRunning() const { return _timer.isActive(); }
    void setInterval(int ms) { _timer.setInterval(qMax(1, ms)); }

private:
    void endInterval();

    QTimer _timer;
    int _pending = 0;
    QString _last;
};
