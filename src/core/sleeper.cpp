#include "core/sleeper.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

void Sleeper::usleep(unsigned long us)
{
    QThread::usleep(us);
}

void Sleeper::msleep(unsigned long ms)
{
    QThread::msleep(ms);
}

void Sleeper::sleep(unsigned long s)
{
    QThread::sleep(s);
}

void Sleeper::delay(int ms)
{
    if (ms <= 0)
        return;
    // A full event loop: it reads sockets and delivers deferred deletions, so it is only for
    // callers with nothing under way on the stack (a second start waiting before it ends,
    // which serves no connection).
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}
