#ifndef ORB_CORE_UTF8LOG_H
#define ORB_CORE_UTF8LOG_H

#include <QByteArray>
#include <QtGlobal>

// A way for a long log message given as UTF-8 bytes (a listing's reply can be megabytes) to
// reach the process's log without the copies a text message costs. The installed log offers
// a handler; without one, or when it declines the message, the message goes to Qt's message
// handler as text, as qInfo() and the like would send it.
namespace Utf8Log {

// Takes the message as the installed log's handler would take it as text; false: declined.
using Handler = bool (*)(QtMsgType type, const QMessageLogContext& context, const QByteArray& utf8);

// The handler of the installed log (nullptr: none).
void setHandler(Handler handler);
void output(QtMsgType type, const QMessageLogContext& context, const QByteArray& utf8);

} // namespace Utf8Log

#endif // ORB_CORE_UTF8LOG_H
