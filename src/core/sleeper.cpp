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
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}
