/*
 * Carries one HTTP call from its construction to a single reported outcome, on top of
 * QNetworkAccessManager. A factory function makes the object, the setters store body, headers,
 * limits and callbacks, and executeInner() turns them into a network request and connects the
 * reply's signals to the slots here. It reads the settings as it runs, so they belong before it.
 * Failures meet in onError(), where errorReported lets only the first one through, and success
 * leaves through onFinished(); while a request is held, either result is parked in held until
 * release(). Two static timers, shared by the whole process, record the delay that a 503 or 429
 * answer imposes.
 */
#include "net/request.h"

#include "core/orbconfig.h"
#include "net/lowdelaysockets.h"
#include "net/netutil.h"
#include "net/orbsession.h"
#include "net/readoncedevice.h"
#include "net/sslutil.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

#include <climits>

// The traffic dumps are written only when asked for (ApplicationLog::setLogNetworkTraffic sets
// the rule): building them costs more than a small request itself.
Q_LOGGING_CATEGORY(lcNetTraffic, "net.traffic", QtInfoMsg)

std::atomic<int> Request::counter { 0 };
std::atomic<int> Request::idleSeconds { Request::IDLE_CONNECTION_SECONDS };

namespace {
QTimer* makeDelayTimer()
{
    auto* timer = new QTimer; // process-wide, lives until exit
    // Single-shot, so isActive() doubles as the answer to "is the delay still in force": it turns
    // false by itself on expiry.
    timer->setSingleShot(true);
    // Qt's default coarse timers may be off by 5 %, which on the default sync delay of 900000 ms
    // would be 45 s.
    timer->setTimerType(Qt::PreciseTimer);
    return timer;
}

// 15 minutes, used when a 429 reply carries no X-SYNC-DELAY value.
constexpr int SYNC_DELAY_DEFAULT_MS = 900000;
// Counted in UTF-8 bytes of the already masked text, see getEnvelope().
constexpr int ENVELOPE_DUMP_LIMIT = 1400;
} // namespace

// Made while the program loads, so both belong to the main thread.
QTimer* Request::syncDelayTimer = makeDelayTimer();
QTimer* Request::loginDelayTimer = makeDelayTimer();

// The request starts without a parent: until executeInner() hands it to the network access
// manager, whoever made it has to start it or delete it.
Request::Request(QNetworkAccessManager::Operation operation, QString path)
    : QObject(nullptr)
    , operation(operation)
    , path(std::move(path))
{
    // Incremented before use, so ids start at 1; the atomic counter keeps them distinct when
    // requests are made on several threads.
    requestId = ++counter;
    // The timers are shared, so each request alive at expiry gets the signal. Qt drops the
    // connections when the request is destroyed, and queues the call for a request living on
    // another thread.
    connect(syncDelayTimer, &QTimer::timeout, this, &Request::onSyncDelayTimerTimeout);
    connect(loginDelayTimer, &QTimer::timeout, this, &Request::onLoginDelayTimerTimeout);
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &Request::abort);
}

Request::~Request()
{
    delete criticalHttpErrors;
}

Request* Request::get(QString path)
{
    return new Request(QNetworkAccessManager::GetOperation, std::move(path));
}

Request* Request::put(QString path)
{
    return new Request(QNetworkAccessManager::PutOperation, std::move(path));
}

Request* Request::put(QString path, QJsonDocument body)
{
    Request* request = put(std::move(path));
    request->setInputData(std::move(body));
    return request;
}

Request* Request::deleteMethod(QString path)
{
    return new Request(QNetworkAccessManager::DeleteOperation, std::move(path));
}

Request* Request::post(QString path, QJsonDocument body)
{
    auto* request = new Request(QNetworkAccessManager::PostOperation, std::move(path));
    request->setInputData(std::move(body));
    return request;
}

Request* Request::post(QString path, QByteArray body, QString contentType)
{
    auto* request = new Request(QNetworkAccessManager::PostOperation, std::move(path));
    request->setInputData(std::move(body), std::move(contentType));
    return request;
}

Request* Request::post(QString path, QIODevice* body, QString contentType)
{
    auto* request = new Request(QNetworkAccessManager::PostOperation, std::move(path));
    request->setInputDevice(body, std::move(contentType));
    return request;
}

Request* Request::post(QString path, QUrlQuery query, QString contentType)
{
    // The pairs become a percent-encoded byte body, not part of the URL: a=1 and b="x y" are sent
    // as a=1&b=x%20y.
    return post(
        std::move(path), query.toString(QUrl::FullyEncoded).toUtf8(), std::move(contentType));
}

void Request::setInputData(QJsonDocument body)
{
    // Kept beside the serialized bytes only for the traffic dump, which prints JSON bodies and no
    // others.
    inputJson = body;
    // A null document still produces a device, an empty one, so the request goes out with a
    // content type and a length of 0.
    setInputData(body.isNull() ? QByteArray() : body.toJson(QJsonDocument::Indented),
        QStringLiteral("application/json"));
}

void Request::setInputData(QByteArray body, QString type)
{
    // The buffer belongs to the request, as the network layer reads from it until the reply is
    // finished. The data is set before open() because QBuffer ignores setData() while it is open.
    auto* buffer = new QBuffer(this);
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    if (inputDevice && inputDevice != buffer)
        inputDevice->deleteLater();
    inputDevice = buffer;
    contentType = std::move(type);
}

void Request::setInputDevice(QIODevice* device, QString type)
{
    // Takes ownership, so the device lives as long as the request. It must live on the request's
    // thread, since Qt refuses a parent from another thread. A null device means no body.
    if (device)
        device->setParent(this);
    inputDevice = device;
    contentType = std::move(type);
}

void Request::setQueryItems(const QMap<QString, QString>& items)
{
    queryItems = items;
}

void Request::setRawHeaders(const QMap<QByteArray, QByteArray>& headers)
{
    rawHeaders = headers;
}

void Request::setTimeout(int milliseconds)
{
    // Only stored here: executeInner() arms the timer with it, and restartTimer() reads it again
    // on progress.
    timeout = milliseconds;
}

void Request::setDownloadProgressCallback(std::function<void(qint64, qint64)> callback)
{
    downloadProgressCallback = std::move(callback);
}

void Request::setUploadProgressCallback(std::function<void(qint64, qint64)> callback)
{
    uploadProgressCallback = std::move(callback);
}

void Request::setReadyReadCallback(std::function<void()> callback)
{
    readyReadCallback = std::move(callback);
}

void Request::setReadBufferSize(qint64 bytes)
{
    readBufferSize = bytes;
}

void Request::setCriticalHttpErrors(const QList<HttpStatusCode>& statuses)
{
    // The pointer has three states: null (never set) makes no status critical, an empty list makes
    // each status tested critical, and a filled list only its members. With {404}, a 404 is
    // critical and a 500 is not. The list is copied, so the caller's may go away.
    delete criticalHttpErrors;
    criticalHttpErrors = new QList<HttpStatusCode>(statuses);
}

// onErrorOccurred() passes 0 when no HTTP status arrived, so an empty list also turns a failed
// connection into a critical error.
bool Request::criticalHttpErrorFound(HttpStatusCode status) const
{
    return criticalHttpErrors
        && (criticalHttpErrors->isEmpty() || criticalHttpErrors->contains(status));
}

QString Request::getUAString()
{
    // The system's part does not change while the process runs; working it out reads
    // /etc/os-release and runs a regular expression, so it is done once, not per request.
    static const QString systemPart = []() {
        QString ssl = SslUtil::opensslVersionString();
        // Reduces the library's text to its bare version number: a trailing " [...]" goes first,
        // then eight characters, the length of "OpenSSL ", and the first remaining word is kept.
        // "OpenSSL x.y.z more words" yields "x.y.z".
        ssl.remove(QRegularExpression(QStringLiteral(" \\[.*$")));
        ssl.remove(0, 8);
        const QStringList parts = ssl.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A text of eight characters or fewer leaves no parts; first() on an empty list is not
        // allowed, so the version stays empty.
        const QString sslVersion = parts.isEmpty() ? QString() : parts.first();
        return QStringLiteral("(%1; %2) qt/%3 openssl/%4")
            .arg(QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture(),
                QString::fromLatin1(qVersion()), sslVersion);
    }();
    const OrbConfig* config = OrbConfig::instance();
    const QString core = config ? config->coreVersion() : QString();
    const QString name = config ? config->appNameInternal() : QString();
    const QString version = config ? config->appVersion() : QString();
    // The text is made again only when the configuration's names change.
    thread_local QString lastCore, lastName, lastVersion, lastText;
    // The isEmpty() test is needed for a thread's first call: without a configuration the three
    // names are empty and equal the initial cached ones, so comparing alone would return an empty
    // text. The cache is per thread and needs no lock.
    if (lastText.isEmpty() || core != lastCore || name != lastName || version != lastVersion) {
        lastCore = core;
        lastName = name;
        lastVersion = version;
        lastText = QStringLiteral("corvale/%1 %2 %3/%4").arg(core, systemPart, name, version);
    }
    return lastText;
}

// Collects candidate ports instead of finding out which route was taken: the URL's own port comes
// first, then those of the proxies that could apply. An https URL without a port and a proxy on
// 8080 give 443 and 8080.
QList<quint16> Request::connectionPorts(const QUrl& url, QNetworkAccessManager* manager)
{
    QList<quint16> ports;
    // The range is tested before the cast, because quint16(65536) would wrap to 0. Unset ports (0
    // or -1) and duplicates are dropped.
    auto add = [&ports](int port) {
        if (port > 0 && port <= 65535 && !ports.contains(quint16(port)))
            ports << quint16(port);
    };
    add(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    // Through a proxy, the connection's peer is the proxy.
    QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    proxies << QNetworkProxy::applicationProxy();
    if (manager)
        proxies << manager->proxy();
    for (const QNetworkProxy& proxy : proxies) {
        if (proxy.type() != QNetworkProxy::NoProxy && proxy.type() != QNetworkProxy::DefaultProxy)
            add(proxy.port());
    }
    return ports;
}

void Request::setIdleConnectionSeconds(int seconds)
{
    // Negative values become 0. Each request reads the value once in executeInner(), so one
    // already started keeps the old limit.
    idleSeconds = qMax(0, seconds);
}

int Request::idleConnectionSeconds()
{
    return idleSeconds;
}

// Checks the session and URL, builds the request, sends it, then connects the reply and arms the
// time-out. The early checks emit error() from inside this call, so callers connect their slots
// beforehand, as execute() does. Deletion is only scheduled, so the object is still valid when the
// call returns.
void Request::executeInner(ISession* sessionArg)
{
    started.start();
    session = sessionArg;
    if (!session) {
        onError(
            EC_INVALID_URL, QStringLiteral("Invalid URL: %1").arg(QStringLiteral("no session")));
        return;
    }
    connect(session, &ISession::abort, this, &Request::abort);

    const QString baseUrl = session->getBaseUrl();
    // Base URL and path are simply joined, so the slash between them must come from one of the
    // two. Tolerant mode encodes stray characters such as spaces instead of rejecting them.
    QUrl url(baseUrl + path, QUrl::TolerantMode);
    if (!queryItems.isEmpty()) {
        QUrlQuery query;
        for (auto it = queryItems.cbegin(); it != queryItems.cend(); ++it)
            query.addQueryItem(it.key(), it.value());
        // Replaces a query already present in the path: "a?x=1" with the item y=2 becomes "a?y=2".
        // Without items the path's own query stays.
        url.setQuery(query);
    }
    if (!url.isValid()) {
        onError(EC_INVALID_URL, QStringLiteral("Invalid URL: %1").arg(url.errorString()));
        return;
    }
    // A relative URL (no server set, or a base URL without scheme or host) can never be sent.
    if (url.scheme().isEmpty() || url.host().isEmpty()) {
        onError(EC_INVALID_URL,
            QStringLiteral("Invalid URL: %1").arg(QStringLiteral("missing scheme or host")));
        return;
    }

    QNetworkRequest request(url);
    // The two cache attributes keep the HTTP cache out in both directions: the answer is fetched
    // from the network and not stored.
    request.setAttribute(
        QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Redirects are followed only to the same scheme, host and port: the session's cookies
    // and XSRF token never reach another host.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);

    // The order decides who wins, because setting a header again replaces it. A caller's raw
    // header overrides this Accept, while the content headers, a non-empty XSRF token and the user
    // agent set below override the caller's.
    request.setRawHeader("Accept", "application/json");
    for (auto it = rawHeaders.cbegin(); it != rawHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    if (inputDevice) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        // Read before the device may be wrapped further down, so the length is that of the
        // caller's own device.
        request.setHeader(QNetworkRequest::ContentLengthHeader, inputDevice->size());
    }
    const QByteArray xsrf = session->getXsrfToken();
    if (!xsrf.isEmpty())
        request.setRawHeader("X-XSRF-TOKEN", xsrf);
    request.setHeader(QNetworkRequest::UserAgentHeader, getUAString());

    if (baseUrl.startsWith(QLatin1String("https:")))
        request.setSslConfiguration(session->getSslConfiguration());
    // A bounded read buffer means a streamed reply: no buffer of the whole reply's size either
    // (the network layer would otherwise allocate one up front for a reply of known length).
    // And HTTP/1.1 only: over HTTP/2 the network layer keeps reading the connection (and
    // granting the server more to send) whatever the reply holds, so the bound would not hold.
    if (readBufferSize > 0) {
        request.setAttribute(QNetworkRequest::MaximumDownloadBufferSizeAttribute, qint64(0));
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    }
    // Idle connections are closed soon: a connection that the server has closed by the time it
    // is reused fails a call whose body is read once.
    request.setAttribute(
        QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, int(idleSeconds));
    // The wrapper is a child of the request and takes over the former device as its own child, so
    // both are freed together. A request without a body has nothing to wrap.
    if (sendOnce && inputDevice)
        inputDevice = new ReadOnceDevice(inputDevice, this);

    // Shows the headers set here; the manager adds its own, such as Cookie, only when it sends.
    writeRequestDump(request);

    QNetworkAccessManager* manager = session->getNetworkAccessManager();
    // Has to come before the send below, because the manager takes cookies from its jar at the
    // moment get(), post() and the like are called. Other kinds of session skip this step.
    if (auto* orbSession = qobject_cast<OrbSession*>(session))
        orbSession->insertCookie();

    switch (operation) {
    case QNetworkAccessManager::GetOperation:
        reply = manager->get(request);
        break;
    case QNetworkAccessManager::PutOperation:
        reply = manager->put(request, inputDevice);
        break;
    case QNetworkAccessManager::PostOperation:
        reply = manager->post(request, inputDevice);
        break;
    case QNetworkAccessManager::DeleteOperation:
        reply = manager->deleteResource(request);
        break;
    default:
        // qFatal() ends the process, so reply is set whenever the code below runs.
        qFatal("Request::executeInner: Invalid request type");
    }

    // The ownership chain is manager, request, reply: deleting the request frees its reply, and
    // destroying the manager frees requests still in progress. The request must therefore live on
    // the manager's thread.
    reply->setParent(this);
    if (readBufferSize > 0)
        limitReadBuffer();
    setParent(manager);

    connect(reply, &QNetworkReply::errorOccurred, this, &Request::onErrorOccurred);
    connect(reply, &QNetworkReply::redirected, this, &Request::onRedirected);
    connect(reply, &QNetworkReply::finished, this, &Request::onFinished);
    connect(reply, &QNetworkReply::sslErrors, this, &Request::onSslErrors);
    // A new TLS connection: no request has been sent on it yet, and a body of more than one
    // piece is fetched from this thread piece by piece, so the option is set before a second
    // piece can be written.
    connect(reply, &QNetworkReply::encrypted, this, [this, url, manager]() {
        const int changed = LowDelaySockets::enable(connectionPorts(url, manager));
        qDebug().noquote() << "Request::executeInner: TCP_NODELAY set on" << changed
                           << "new connection(s) for" << path;
    });

    // Progress restarts the inactivity timer only in a direction with a progress callback (a
    // transfer that stays alive while bytes flow); a call without callbacks has its time-out
    // as the limit of its whole duration.
    // A held request gets its callbacks later (release): until then progress is noted and the
    // bytes stay in the reply.
    if (downloadProgressCallback || held.on) {
        connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 done, qint64 all) {
            // Only the latest numbers are kept while held; release() passes them on as one
            // progress call instead of replaying each step.
            if (held.on) {
                held.bytes = done;
                held.total = all;
            } else if (downloadProgressCallback) {
                downloadProgressCallback(done, all);
            }
        });
        connect(reply, &QNetworkReply::downloadProgress, this, &Request::restartTimer);
    }
    if (readyReadCallback || held.on) {
        connect(reply, &QNetworkReply::readyRead, this, [this]() {
            if (!held.on && readyReadCallback)
                readyReadCallback();
        });
    }
    if (uploadProgressCallback) {
        connect(reply, &QNetworkReply::uploadProgress, this, uploadProgressCallback);
        connect(reply, &QNetworkReply::uploadProgress, this, &Request::restartTimer);
    }

    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(true);
    timer->setInterval(timeout);
    connect(timer, &QTimer::timeout, this, &Request::onTimeout);
    // A pause stops the clock and a resume starts it afresh with the last interval set; the time
    // already used up does not count.
    connect(session, &ISession::pause, timer, &QTimer::stop);
    connect(session, &ISession::resume, timer, qOverload<>(&QTimer::start));
    timer->start();
}

// The reply hands its read buffer size to the network thread only once it has started there:
// within get() or deleteResource(), but for a request with a body on the next turn of this
// thread's event loop. A size set before that start never reaches the network thread, which then
// reads the whole reply as fast as it arrives and keeps in memory whatever the sink has not
// taken yet. So the size is set now and once more by a queued call, which runs after the start
// that the reply queued when it was made.
void Request::limitReadBuffer()
{
    reply->setReadBufferSize(readBufferSize);
    // The lambda captures the reply and the size rather than this, and has the reply as its
    // context, so Qt discards the call if the reply is destroyed first.
    QMetaObject::invokeMethod(
        reply, [reply = reply, bytes = readBufferSize]() { reply->setReadBufferSize(bytes); },
        Qt::QueuedConnection);
}

// Reading consumes the bytes: a second call returns only what arrived since. A ready-read callback
// that drains the reply leaves nothing for getEnvelope().
QByteArray Request::getContent() const
{
    if (!reply)
        return QByteArray();
    return reply->read(reply->bytesAvailable());
}

QByteArray Request::getContent(qint64 maxBytes) const
{
    if (!reply)
        return QByteArray();
    // With maxBytes 65536 and 1000 bytes received, this returns 1000; it does not wait for more.
    return reply->read(qMin(maxBytes, reply->bytesAvailable()));
}

QByteArray Request::rawHeader(const QByteArray& name) const
{
    return reply ? reply->rawHeader(name) : QByteArray();
}

// False before the start and once the reply has finished. abort() and onTimeout() rely on it to
// leave a completed call alone.
bool Request::replyRunning() const
{
    return reply && !reply->isFinished() && reply->isRunning();
}

void Request::restartTimer(qint64 done, qint64 all)
{
    if (!timer)
        return;
    // The last byte in this direction has passed, and what remains is waiting for the other side,
    // which gets a double interval: 300000 ms with the default of 150000. An unknown total is
    // reported as -1 and so never matches done.
    if (done == all && done > 0 && all > 0) {
        timer->start(2 * timeout);
    } else if (timer->isActive()) {
        // Only a running timer is extended, so partial progress does not restart one that a
        // session pause or an outcome has stopped.
        timer->start(timeout);
    }
}

void Request::onFinished()
{
    // Written before the checks, so the headers of failed replies are dumped too.
    writeReplyDump();
    // The network layer emits finished() after an error as well; that case was already handled in
    // onErrorOccurred() or by whoever aborted the reply.
    if (!reply || reply->error() != QNetworkReply::NoError)
        return;
    if (errorReported)
        return;
    if (timer)
        timer->stop();
    qInfo().noquote() << "Request::onFinished: Request" << path
                      << "was successful. Elapsed time:" << started.elapsed() << "ms.";
    // The session hears of the success when it happens, even if the request is held and its caller
    // learns of it only at release().
    if (session)
        session->requestSuccessful();
    if (held.on) {
        held.outcome = Held::Succeeded;
        return;
    }
    // Slots run while the body is still unread, and may yet turn the call into a failure:
    // checkReply() reports an empty or bad envelope through onError(). The reply stays usable
    // until control returns to the event loop.
    emit success();
    deleteLater();
}

void Request::onError(ErrorCode errorCode, const QString& message)
{
    if (errorReported)
        return;
    // Set before anything else is called, so that an error raised from the session or from a slot
    // during this one is dropped.
    errorReported = true;
    // The elapsed time is logged only while the time-out runs; for a URL rejected before sending
    // there is no timer yet.
    if (timer && timer->isActive()) {
        qWarning().noquote() << "Request::onError: Request" << path << "failed. Elapsed time"
                             << started.elapsed() << "ms." << message;
    } else {
        qWarning().noquote() << "Request::onError: Request" << path << "failed:" << message;
    }
    if (timer)
        timer->stop();
    errorString = message;
    if (session)
        session->requestError(errorCode);
    // A held failure is parked without scheduling deletion, so the request remains until release()
    // or discard() ends it.
    if (held.on) {
        held.outcome = Held::Failed;
        held.code = errorCode;
        held.message = message;
        return;
    }
    emitError(errorCode, message);
}

void Request::emitError(ErrorCode errorCode, const QString& message)
{
    qWarning().noquote() << "Request::onError: Emitting error, code:" << int(errorCode)
                         << "message:" << message;
    emit error(errorCode, message);
    // Deferred, because this usually runs inside a signal of the reply, which the request owns;
    // deleting at once would destroy the sender in the middle of its emission.
    deleteLater();
}

void Request::hold()
{
    // Has no effect after the start: executeInner() decides from held.on which reply signals to
    // connect.
    if (!reply)
        held.on = true;
}

void Request::release()
{
    if (!held.on)
        return;
    // Queued: the caller finishes its own step first, as with a request it has just started.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            // Checked again because two release() calls can both pass the first test before either
            // queued step runs; the second then delivers nothing.
            if (!held.on)
                return;
            // Cleared first, so that from here on progress, data and errors, including those
            // caused by the callbacks below, go straight to the caller.
            held.on = false;
            // The reply is complete by now, yet the callbacks may still stop it (stop()).
            releasing = true;
            // -1 means no progress was seen while held, so there is nothing to report.
            if (held.bytes >= 0 && downloadProgressCallback)
                downloadProgressCallback(held.bytes, held.total);
            // The readyRead signals for these bytes were swallowed while held, and a finished
            // reply sends no more, so the callback is called by hand.
            if (reply && reply->bytesAvailable() > 0 && readyReadCallback)
                readyReadCallback();
            releasing = false;
            // A pending outcome matches neither branch: the reply is still running, and
            // onFinished() or onError() will deliver the result live.
            if (held.outcome == Held::Succeeded) {
                if (errorReported)
                    return; // stopped by a callback: its error went out instead
                emit success();
                deleteLater();
            } else if (held.outcome == Held::Failed) {
                emitError(held.code, held.message);
            }
        },
        Qt::QueuedConnection);
}

void Request::discard()
{
    qInfo().noquote() << "Request::discard: Request" << path << "not needed";
    // Both flags are set before reply->abort(), which emits its signals synchronously: held.on
    // keeps data and progress from the callbacks, and errorReported silences onError() and
    // onFinished().
    held.on = true;
    errorReported = true;
    if (timer)
        timer->stop();
    if (replyRunning())
        reply->abort();
    deleteLater();
}

// Translates a network error into one ErrorCode, judging by HTTP status first and by Qt's error
// code second. A 404 that is not listed as critical matches neither 503 nor 429, falls to the
// default case and becomes EC_NETWORK with the reply's own text.
void Request::onErrorOccurred(QNetworkReply::NetworkError code)
{
    const QString replyError = reply ? reply->errorString() : QString();
    qWarning().noquote() << "Request::onErrorOccurred: Error occurred:"
                         << NetUtil::getNetworkErrorName(code) << replyError << "for" << path;
    // Raised by reply->abort() while abort(), stop() or onTimeout() is still running. Those report
    // their own code right afterwards; reporting here would take the single error slot and hide,
    // for example, EC_TIMEOUT.
    if (code == QNetworkReply::OperationCanceledError)
        return;

    // While the login delay runs, any failure counts as a 503: a refused connection then ends as
    // EC_SERVICE_UNAVAILABLE, not EC_CONNECTION_REFUSED. Without an HTTP answer the attribute is
    // empty and the status is 0.
    const int status = loginDelayTimer->isActive()
        ? 503
        : (reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);

    if (status != 200) {
        // Tested before 503 and 429, so a status the caller declared critical starts no delay
        // timer.
        if (criticalHttpErrorFound(status)) {
            onError(EC_CRITICAL_HTTP, QStringLiteral("Critical HTTP error received"));
            return;
        }
        if (status == 503) {
            activateLoginDelayTimer();
            onError(EC_SERVICE_UNAVAILABLE, QStringLiteral("HTTP status: %1").arg(503));
            return;
        }
        if (status == 429) {
            activateSyncDelayTimer();
            onError(EC_TOO_MANY_REQUESTS, QStringLiteral("HTTP status: %1").arg(429));
            return;
        }
    }

    ErrorCode mapped = EC_NETWORK;
    switch (code) {
    case QNetworkReply::NoError:
        if (status >= 300 && status <= 399)
            onError(EC_HTTP_REDIRECT, QStringLiteral("HTTP status: %1").arg(status));
        else if (status < 200 || status > 299)
            onError(EC_HTTP_STATUS, QStringLiteral("HTTP status: %1").arg(status));
        return;
    case QNetworkReply::InsecureRedirectError:
        // A redirect to another scheme, host or port, refused by the redirect policy.
        qWarning().noquote() << "Request::onErrorOccurred: redirect refused for" << path
                             << "; HTTP:" << status;
        onError(EC_HTTP_REDIRECT, QStringLiteral("HTTP status: %1").arg(status));
        return;
    case QNetworkReply::ConnectionRefusedError:
        mapped = EC_CONNECTION_REFUSED;
        break;
    case QNetworkReply::HostNotFoundError:
        mapped = EC_HOST_NOT_FOUND;
        break;
    case QNetworkReply::SslHandshakeFailedError:
        mapped = EC_SSL;
        break;
    case QNetworkReply::UnknownNetworkError:
        mapped = EC_UNKNOWN_NETWORK;
        break;
    case QNetworkReply::ProxyAuthenticationRequiredError:
        mapped = EC_PROXY_AUTH;
        break;
    case QNetworkReply::ProtocolInvalidOperationError:
        mapped = EC_PROTOCOL;
        break;
    case QNetworkReply::ServiceUnavailableError:
        mapped = EC_SERVICE_UNAVAILABLE;
        break;
    case QNetworkReply::ContentReSendError:
        // The network layer wanted to send the request again (its connection closed before the
        // reply) but the body is read once: the call fails, it is not repeated unasked.
        qWarning().noquote() << "Request::onErrorOccurred: Network error:" << replyError << "["
                             << NetUtil::getNetworkErrorName(code) << ":" << int(code)
                             << "]; HTTP:" << status;
        onError(EC_NETWORK,
            QStringLiteral("Request not sent a second time (its connection closed before the "
                           "reply, or the server asked for it again): %1")
                .arg(NetUtil::getNetworkErrorName(code)));
        return;
    default:
        mapped = EC_NETWORK;
        break;
    }
    qWarning().noquote() << "Request::onErrorOccurred: Network error:" << replyError << "["
                         << NetUtil::getNetworkErrorName(code) << ":" << int(code)
                         << "]; HTTP:" << status;
    onError(mapped, replyError);
}

// Only logs, as the network layer follows the redirect by itself. User info and query are cut
// because they can carry credentials.
void Request::onRedirected(const QUrl& url)
{
    qInfo().noquote() << "Request::onRedirected: Request redirected to url:"
                      << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) << "for" << path;
}

void Request::onSslErrors(const QList<QSslError>& errors)
{
    QStringList items;
    for (const QSslError& e : errors)
        items
            << QStringLiteral(" (%1:%2)").arg(SslUtil::sslErrorName(e.error())).arg(int(e.error()));
    const QString message = QStringLiteral("network reply ssl errors: [#%1]{%2}")
                                .arg(errors.size())
                                .arg(items.join(QStringLiteral(", ")));
    qWarning().noquote() << "Request::onSslErrors: SSL errors:" << message;
    if (session && session->canIgnoreSslErrors()) {
        qInfo() << "Request::onSslErrors: Ignoring SSL errors as per setting";
        // Has to happen inside this slot: once it returns without this call, Qt fails the
        // handshake.
        if (reply)
            reply->ignoreSslErrors();
        return;
    }
    // The failed handshake also raises errorOccurred() afterwards; errorReported drops that second
    // report, so the detailed list of SSL errors is what the caller gets.
    onError(EC_SSL, message);
}

void Request::abort()
{
    if (timer)
        timer->stop();
    // A reply that has already finished is left as it is, so a held outcome survives an abort and
    // can still be released.
    if (replyRunning()) {
        reply->abort();
        onError(EC_ABORTED, QStringLiteral("Aborted by user."));
    }
}

void Request::stop(ErrorCode code, QString message)
{
    if (timer)
        timer->stop();
    // Remembered before the abort, after which replyRunning() is false.
    const bool running = replyRunning();
    if (running)
        reply->abort();
    // During release() the reply may be complete, so running is false, yet a callback can still
    // refuse the data. releasing lets that error out, and release() then skips success().
    if (running || releasing)
        onError(code, QStringLiteral("Aborted: ") + message);
}

void Request::onTimeout()
{
    if (replyRunning()) {
        reply->abort();
        onError(EC_TIMEOUT, QStringLiteral("Timeout"));
    }
}

// executeInner() does not consult the timers; holding back a call during a delay is up to whoever
// starts it.
bool Request::isDelayActive()
{
    return syncDelayTimer->isActive() || loginDelayTimer->isActive();
}

void Request::resetDelayTimers()
{
    // A QTimer may be stopped only on its own thread, so a call from another thread changes
    // nothing.
    if (QThread::currentThread() != syncDelayTimer->thread())
        return;
    syncDelayTimer->stop();
    loginDelayTimer->stop();
}

int Request::syncDelayRemainingTime()
{
    // QTimer gives -1 when no delay is running, otherwise the milliseconds left.
    return syncDelayTimer->remainingTime();
}

int Request::loginDelayRemainingTime()
{
    return loginDelayTimer->remainingTime();
}

void Request::activateLoginDelayTimer()
{
    // A further 503 does not prolong a delay in progress.
    if (loginDelayTimer->isActive()) {
        qInfo() << "Request::activateLoginDelayTimer: login delay timer is already active - "
                   "remaining time (ms):"
                << loginDelayTimer->remainingTime();
        return;
    }
    // Qt does not let a timer be started from another thread. A 503 met on a worker thread is
    // still reported to its caller but sets no delay for the process.
    if (QThread::currentThread() != loginDelayTimer->thread()) {
        qInfo()
            << "Request::activateLoginDelayTimer: not on the main thread, delay timer unchanged";
        return;
    }
    // The login delay replaces a running sync delay, and activateSyncDelayTimer() starts nothing
    // during a login delay, so at most one of the two is active.
    syncDelayTimer->stop();
    // The upper bound is exclusive: 1 to 60 seconds. The random length keeps many clients from
    // coming back at the same moment.
    const int seconds = int(QRandomGenerator::global()->bounded(1, 61));
    loginDelayTimer->start(seconds * 1000);
    qInfo("Request::activateLoginDelayTimer: Sleeping for %d s", seconds);
}

void Request::activateSyncDelayTimer()
{
    // Either delay blocks a new one, so a second 429 neither restarts nor lengthens the wait,
    // whatever its header says.
    if (syncDelayTimer->isActive() || loginDelayTimer->isActive()) {
        const bool sync = syncDelayTimer->isActive();
        qInfo().noquote() << "Request::activateSyncDelayTimer: " + QString(sync ? "sync" : "login")
                          << "delay timer is already active - remaining time (ms):"
                          << (sync ? syncDelayTimer : loginDelayTimer)->remainingTime();
        return;
    }
    if (QThread::currentThread() != syncDelayTimer->thread()) {
        qInfo() << "Request::activateSyncDelayTimer: not on the main thread, delay timer unchanged";
        return;
    }
    qInfo() << "Request::activateSyncDelayTimer: setting up sync delay timer";
    const QString value
        = reply ? NetUtil::getHeaderValue(*reply, QStringLiteral("X-SYNC-DELAY")) : QString();
    qInfo().noquote()
        << "Request::activateSyncDelayTimer: header value for header key X-SYNC-DELAY:" << value;
    int interval = 0;
    if (value.isEmpty()) {
        interval = SYNC_DELAY_DEFAULT_MS;
    } else {
        bool ok = false;
        const int seconds = value.toInt(&ok, 10);
        // Seconds become milliseconds, capped where the product would overflow an int: "120" gives
        // 120000, while anything above 2147483 gives INT_MAX, about 24.8 days. Text that is not a
        // number, or a negative one, gives 0, and the timer expires on the next turn of the event
        // loop.
        if (ok && seconds >= 0)
            interval = seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
        else
            interval = 0;
    }
    syncDelayTimer->start(interval);
    qInfo() << "Request::activateSyncDelayTimer: sync delay timer started - remaining time (ms):"
            << syncDelayTimer->remainingTime();
}

// Nothing needs to be reset here: the delay ended when the timer became inactive. With several
// requests alive the line is logged once for each.
void Request::onSyncDelayTimerTimeout()
{
    qInfo() << "Request::onSyncDelayTimerTimeout: Sync delay timer expired. Sync is now possible";
}

void Request::onLoginDelayTimerTimeout()
{
    qInfo()
        << "Request::onLoginDelayTimerTimeout: Login delay timer expired. Login is now possible";
}

void Request::writeRequestDump(const QNetworkRequest& request) const
{
    if (!lcNetTraffic().isDebugEnabled())
        return;
    const QByteArray banner = QStringLiteral("---------------- NetworkRequest[%1] ----------------")
                                  .arg(requestId)
                                  .toUtf8();
    // Text is passed as an argument to "%s", not as the format, because URLs and headers may
    // contain percent signs.
    qCDebug(lcNetTraffic, "%s", banner.constData());
    qCDebug(
        lcNetTraffic, "URL: %s", request.url().toString(QUrl::RemoveUserInfo).toUtf8().constData());
    for (const QString& line : NetUtil::getHeaders(request))
        qCDebug(lcNetTraffic, "%s", line.toUtf8().constData());
    // Bodies given as raw bytes or as a device are left out; printing a device would consume it.
    if (inputDevice && !inputJson.isNull())
        qCDebug(lcNetTraffic, "%s", inputJson.toJson(QJsonDocument::Compact).constData());
    qCDebug(lcNetTraffic, "%s", banner.constData());
}

void Request::writeReplyDump() const
{
    if (!reply || !lcNetTraffic().isDebugEnabled())
        return;
    const QByteArray banner
        = QStringLiteral("----------------- Headers - NetworkReply[%1] -----------------")
              .arg(requestId)
              .toUtf8();
    qCDebug(lcNetTraffic, "%s", banner.constData());
    for (const QString& line : NetUtil::getHeaders(*reply))
        qCDebug(lcNetTraffic, "%s", line.toUtf8().constData());
    qCDebug(lcNetTraffic, "%s", banner.constData());
}

// Reads the whole body, so it works once per reply, after success(). On false the error has
// already been sent through onError(), and the caller just returns.
bool Request::getEnvelope(EnvelopeTO& envelope)
{
    const QByteArray body = getContent();
    if (body.isEmpty()) {
        onError(EC_EMPTY_RESPONSE, QStringLiteral("Received empty response"));
        return false;
    }
    if (lcNetTraffic().isDebugEnabled()) {
        // Matches the quoted value including escaped quotes, so "xsrfToken":"ab\"c" is logged as
        // "xsrfToken":"***" with nothing left over after the inner quote.
        static const QRegularExpression token(
            QStringLiteral("(\"xsrfToken\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""));
        QString masked = QString::fromUtf8(body);
        masked.replace(token, QStringLiteral("\\1\"***\""));
        // Cut only after masking: a token sliced before its closing quote would not match the
        // pattern and would be logged in part.
        const QByteArray content = masked.toUtf8().left(ENVELOPE_DUMP_LIMIT);
        const QByteArray banner
            = QStringLiteral("----------------- Envelope - NetworkReply[%1] -----------------")
                  .arg(requestId)
                  .toUtf8();
        qCDebug(lcNetTraffic, "%s", banner.constData());
        qCDebug(lcNetTraffic, "Content: %s", content.constData());
        qCDebug(lcNetTraffic, "%s", banner.constData());
    }
    // Parses the received bytes, not the masked copy made for the log.
    if (!envelope.loadJsonDocument(body)) {
        onError(EC_BAD_RESPONSE, QStringLiteral("Bad response: %1").arg(envelope.errorMsg()));
        return false;
    }
    return true;
}

// checkReply() passes both envelope codes and envelope statuses through here. Numbers without a
// case share EC_SERVER, among them the 10901 it substitutes for a ValidationException; the number
// itself survives only in the message text.
ErrorCode Request::convertServerCode(int serverCode)
{
    switch (serverCode) {
    case 429:
        return EC_TOO_MANY_REQUESTS;
    case 10904:
        return EC_SERVER_10904;
    case 10907:
        return EC_SERVER_10907;
    case 10909:
        return EC_SERVER_10909;
    case 10910:
        return EC_SERVER_10910;
    case 10911:
        return EC_SERVER_10911;
    default:
        return EC_SERVER;
    }
}
