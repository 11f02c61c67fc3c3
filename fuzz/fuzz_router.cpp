// Fuzz target: the desktop app's messages through a connection's router: the envelope checks
// and every handler's payload reader, without a network, against a stub of the session
// manager (no worker starts, no server calls). The input holds up to 16 message texts
// separated by the byte 0xFF (never part of UTF-8 text), sent in order on one fresh connection,
// so a login can be followed by the requests of the logged-in state.

#include "fuzzsupport.h"

#include "control/wsmessagerouter.h"
#include "core/orbresources.h"
#include "stubsyncsessionmanager.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Every answer is one JSON object with a non-empty "type" text, no longer than a message may
// be (a short request must not make a huge reply).
void checkAnswer(const QString& answer)
{
    if (answer.size() > WSMessageRouter::MAX_MESSAGE_SIZE)
        abort();
    const QJsonDocument document = QJsonDocument::fromJson(answer.toUtf8());
    if (!document.isObject()
        || document.object().value(QStringLiteral("type")).toString().isEmpty())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    OrbResources::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> messages = input.split('\xff');
    {
        StubSyncSessionManager manager;
        WSMessageRouter router(QPointer<ISyncSessionManager>(&manager), nullptr);
        int sent = 0;
        for (const QByteArray& message : messages) {
            router.processMessage(QString::fromUtf8(message), checkAnswer);
            if (++sent == 16)
                break;
        }
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
