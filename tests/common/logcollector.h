#pragma once

// Collects every log message of a test program (and still passes each on to the handler
// that was installed before). Install it once, in initTestCase; takeLog() hands over and
// forgets what was collected so far.

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testsupport {

namespace detail {
inline QMutex& logMutex()
{
    static QMutex mutex;
    return mutex;
}
inline QStringList& logLines()
{
    static QStringList lines;
    return lines;
}
inline QtMessageHandler& previousHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}
inline void collect(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    {
        QMutexLocker locker(&logMutex());
        logLines() << text;
    }
    if (previousHandler())
        previousHandler()(type, context, text);
}
} // namespace detail

inline void installLogCollector()
{
    detail::previousHandler() = qInstallMessageHandler(&detail::collect);
}

inline QStringList takeLog()
{
    QMutexLocker locker(&detail::logMutex());
    QStringList lines = detail::logLines();
    detail::logLines().clear();
    return lines;
}

} // namespace testsupport
