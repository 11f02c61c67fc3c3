#pragma once

#include "core/callback.h"
#include "core/errorcode.h"
#include "core/result.h"
#include "model/envelopeto.h"
#include "model/isession.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QIODevice>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <functional>
#include <type_traits>

Q_DECLARE_LOGGING_CATEGORY(lcNetTraffic)

// One HTTP exchange with the provider's server. Created for one call, started once with
// the calling thread's session, it reports exactly one outcome, success() or
// error(code, message), and then deletes itself. It never retries.
class Request : public QObject
{
    Q_OBJECT
public:
    using HttpStatusCode = int;

    static constexpr int DEFAULT_TIMEOUT_MS = 150000;
    // Seconds a connection to the server stays open with no request on it. Below the idle
    // limits of common servers (5 s and up), so the server never closes a connection that
    // this side is about to reuse.
    static constexpr int IDLE_CONNECTION_SECONDS = 4;

    Request(QNetworkAccessManager::Operation operation, QString path);
    ~Request() override;

    static Request* get(QString path);
    static Request* put(QString path);
    static Request* put(QString path, QJsonDocument body);
    static Request* deleteMethod(QString path);
    static Request* post(QString path, QJsonDocument body);
    static Request* post(QString path, QByteArray body, QString contentType);
    static Request* post(QString path, QIODevice* body, QString contentType);
    static Request* post(QString path, QUrlQuery query, QString contentType);

    void setInputData(QJsonDocument body);
    void setInputData(QByteArray body, QString contentType);
    void setInputDevice(QIODevice* device, QString contentType);
    void setQueryItems(const QMap<QString, QString>& items);
    void setRawHeaders(const QMap<QByteArray, QByteArray>& headers);
    void setTimeout(int milliseconds);
    int getTimeout() const { return timeout; }
    // The body is read only once (ReadOnceDevice): when the connection closes before the
    // reply, the network layer does not send the request again, and the request fails instead.
    // For the calls that change the server's state (upload, folder creation, move, rename,
    // trash) and the statistics report, which must never reach the server twice unasked.
    void setSendOnce(bool once) { sendOnce = once; }
    void setDownloadProgressCallback(std::function<void(qint64, qint64)> callback);
    void setUploadProgressCallback(std::function<void(qint64, qint64)> callback);
    void setReadyReadCallback(std::function<void()> callback);
    // Caps the bytes the reply holds before the ready-read function takes them (0: no cap).
    // A streamed download sets it so that a slow sink throttles the connection instead of
    // growing memory.
    void setReadBufferSize(qint64 bytes);
    void setCriticalHttpErrors(const QList<HttpStatusCode>& statuses);
    bool criticalHttpErrorFound(HttpStatusCode status) const;

    // Starts the request on the session's network access manager. Called once.
    void executeInner(ISession* session);

    // A request started ahead of the call that will want it (a download fetched while the one
    // before it is put in place). hold() before executeInner: the reply keeps what it receives
    // and the outcome (success or error, logged when it happens) waits. release() hands both
    // to the callbacks and signals set by then, on the next turn of this thread's event loop,
    // as if they were happening now; the request then goes on and ends as any other.
    // discard() lets go of a held request nobody asked for: its reply is aborted, nothing is
    // delivered.
    void hold();
    void release();
    void discard();
    // Held and its outcome (success or error) is in.
    bool heldAnswered() const { return held.on && held.outcome != Held::Pending; }

    // Runs a plain JSON call and delivers its reply envelope's data as one Result<T>.
    template <typename T> void execute(ISession* session, Callback<T> callback);

    QByteArray getContent() const;
    // At most maxBytes of the reply's body received so far (a bounded piece of a download).
    QByteArray getContent(qint64 maxBytes) const;
    QByteArray rawHeader(const QByteArray& name) const;
    QString getPath() const { return path; }
    int getRequestId() const { return requestId; }
    QString getErrorString() const { return errorString; }

    void stop(ErrorCode code, QString message);

    bool getEnvelope(EnvelopeTO& envelope);
    static ErrorCode convertServerCode(int serverCode);

    static QString getUAString();
    static bool isDelayActive();
    // Stops both process-wide delay timers (used where a fresh start is wanted, e.g. tests).
    static void resetDelayTimers();
    static int syncDelayRemainingTime();
    static int loginDelayRemainingTime();
    // Idle seconds after which the connections of the requests started from now on are closed
    // (a seam for tests; IDLE_CONNECTION_SECONDS otherwise).
    static void setIdleConnectionSeconds(int seconds);
    // The peer ports of the connections that carry requests to url: its own port, or that of
    // the proxy the manager (or the process) sends it through.
    static QList<quint16> connectionPorts(const QUrl& url, QNetworkAccessManager* manager);
    static int idleConnectionSeconds();

signals:
    void error(ErrorCode errorCode, QString message);
    void success();

public slots:
    void abort();
    void onErrorOccurred(QNetworkReply::NetworkError code);
    void onRedirected(const QUrl& url);
    void onFinished();
    void onSslErrors(const QList<QSslError>& errors);
    void onTimeout();
    void onError(ErrorCode errorCode, const QString& message);
    void restartTimer(qint64 done, qint64 all);
    void onSyncDelayTimerTimeout();
    void onLoginDelayTimerTimeout();

private:
    template <typename T> bool checkReply(T& value);
    void activateLoginDelayTimer();
    void activateSyncDelayTimer();
    void writeRequestDump(const QNetworkRequest& request) const;
    void writeReplyDump() const;
    bool replyRunning() const;
    void limitReadBuffer();
    // Logs and emits error(), then deletes the request later.
    void emitError(ErrorCode errorCode, const QString& message);

    QNetworkAccessManager::Operation operation;
    QString path;
    QMap<QString, QString> queryItems;
    QMap<QByteArray, QByteArray> rawHeaders;
    std::function<void(qint64, qint64)> downloadProgressCallback;
    std::function<void(qint64, qint64)> uploadProgressCallback;
    std::function<void()> readyReadCallback;
    int timeout = DEFAULT_TIMEOUT_MS;
    qint64 readBufferSize = 0;
    QIODevice* inputDevice = nullptr;
    QJsonDocument inputJson;
    QNetworkReply* reply = nullptr;
    QTimer* timer = nullptr;
    QElapsedTimer started; // since executeInner: the request's real duration
    bool sendOnce = false;
    QString contentType;
    bool errorReported = false;
    // hold(): what the reply reported while held.
    struct Held
    {
        enum Outcome { Pending, Succeeded, Failed };
        bool on = false;
        Outcome outcome = Pending;
        ErrorCode code = EC_OK;
        QString message;
        qint64 bytes = -1;
        qint64 total = -1;
    } held;
    bool releasing = false;
    QList<HttpStatusCode>* criticalHttpErrors = nullptr;
    QString errorString;
    ISession* session = nullptr;
    int requestId = 0;

    static std::atomic<int> counter;
    static std::atomic<int> idleSeconds;
    static QTimer* syncDelayTimer;
    static QTimer* loginDelayTimer;
};

namespace RequestDetail {
// Types with errorMsg() report the reader's text; others report "Bad input".
template <typename T, typename = void> struct HasErrorMsg : std::false_type
{
};
template <typename T>
struct HasErrorMsg<T, std::void_t<decltype(std::declval<const T&>().errorMsg())>> : std::true_type
{
};

template <typename T> QString readerError(const T& value)
{
    if constexpr (HasErrorMsg<T>::value)
        return value.errorMsg();
    else
        return QStringLiteral("Bad input");
}
} // namespace RequestDetail

template <typename T> bool Request::checkReply(T& value)
{
    EnvelopeTO envelope;
    if (!getEnvelope(envelope))
        return false;
    if (envelope.code() == -1) {
        if (envelope.status() == 0) {
            if (value.loadFromJsonObject(envelope.data()))
                return true;
            QString text = RequestDetail::readerError(value);
            if (text.isEmpty())
                text = QStringLiteral("Bad input");
            onError(EC_BAD_RESPONSE, QStringLiteral("Response data: %1").arg(text));
            return false;
        }
        onError(convertServerCode(envelope.status()),
            QStringLiteral("Response status: code:%1 message: %2")
                .arg(QString::number(envelope.status()), envelope.message()));
        return false;
    }
    int number = envelope.code();
    if (envelope.message() == QLatin1String("ValidationException"))
        number = 10901;
    onError(convertServerCode(number),
        QStringLiteral("Response status: code:%1 message: %2")
            .arg(QString::number(number), envelope.message()));
    return false;
}

template <typename T> void Request::execute(ISession* session, Callback<T> callback)
{
    connect(
        this, &Request::success, this,
        [this, callback]() {
            T value {};
            if (checkReply(value))
                callback(Result<T> { EC_OK, QString(), value });
        },
        Qt::DirectConnection);
    connect(
        this, &Request::error, this,
        [callback](ErrorCode code, const QString& message) {
            qWarning() << "Request::execute: Request::error code:" << int(code) << message;
            callback(Result<T> { code, message, T {} });
        },
        Qt::DirectConnection);
    executeInner(session);
}
