#include "control/refusallog.h"

#include <QDebug>

RefusalLog::RefusalLog(QObject* parent)
    : QObject(parent)
{
    _timer.setInterval(INTERVAL_MS);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &RefusalLog::endInterval);
}

void RefusalLog::refused(const QString& peer, const QString& reason)
{
    const QString what = peer + QLatin1Char(' ') + reason;
    if (_timer.isActive()) {
        ++_pending;
        _last = what;
        return;
    }
    qDebug().noquote() << "RefusalLog::refused: Connection refused:" << what;
    _timer.start();
}

void RefusalLog::endInterval()
{
    if (_pending == 0)
        return; // a quiet interval: the next refusal is written at once
    qDebug().noquote() << QStringLiteral("RefusalLog::endInterval: %1 more connection(s) refused "
                                         "in the last %2 ms, the last: %3")
                              .arg(_pending)
                              .arg(_timer.interval())
                              .arg(_last);
    _pending = 0;
    _last.clear();
    _timer.start();
}
