/*
 * Keeps one process-wide handler in an atomic pointer, so it can be replaced while other threads
 * are logging.
 */
#include "core/utf8log.h"

#include <QString>

#include <atomic>

namespace {

std::atomic<Utf8Log::Handler> g_handler { nullptr };

} // namespace

void Utf8Log::setHandler(Handler handler)
{
    g_handler.store(handler);
}

void Utf8Log::output(QtMsgType type, const QMessageLogContext& context, const QByteArray& utf8)
{
    // Loaded once, so the null test and the call use the same pointer even if setHandler() runs in
    // between.
    const Handler handler = g_handler.load();
    if (!handler || !handler(type, context, utf8))
        qt_message_output(type, context, QString::fromUtf8(utf8));
}
