/*
 * Fetches the safes and turns the decrypted reply into a SafesTO or a failure. EncryptedRequest
 * delivers either bytes or an error code; the bytes pass three checks in order: JSON shape,
 * optional status, then list contents. A check that fails answers the callback and returns at
 * once, so one reply never leads to two answers.
 */
#include "net/safeservice.h"

#include "core/jsonutil.h"
#include "net/encryptedrequest.h"

#include <QJsonDocument>
#include <QJsonObject>

SafeService::SafeService(ISession* session, QObject* parent)
    : ApiOrbRI(QStringLiteral("sync/safe/v1/"), session, parent)
{ }

void SafeService::getSafes(const Callback<SafesTO>& callback)
{
    // Both handlers capture the callback by copy, because they may run after getSafes has returned
    // and its reference parameter is gone.
    auto* request = new EncryptedRequest(session, this);
    request->postNoBody(
        getBasePath() + QStringLiteral("getSafes"),
        [callback](const QByteArray& bytes) {
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
            if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
                callback(Result<SafesTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("Invalid decrypted JSON: ") + parseError.errorString()));
                return;
            }
            const QJsonObject object = doc.object();
            // Status is tested before the list is loaded, so a refused request is reported by its
            // status and not as a malformed list: 403 ends here with EC_SERVER, 200 falls through.
            if (object.contains(QStringLiteral("status"))) {
                bool whole = false;
                const qint64 status
                    = JsonUtil::wholeNumber(object.value(QStringLiteral("status")), &whole);
                if (!whole) {
                    callback(Result<SafesTO>::failure(EC_BAD_RESPONSE,
                        QStringLiteral("Decrypted response missing numeric field 'status'")));
                    return;
                }
                if (status != 200) {
                    callback(Result<SafesTO>::failure(EC_SERVER,
                        QStringLiteral("Unexpected status in decrypted response: %1").arg(status)));
                    return;
                }
            }
            SafesTO safes;
            if (!safes.loadFromJsonObject(object)) {
                callback(Result<SafesTO>::failure(EC_BAD_RESPONSE, safes.errorMsg()));
                return;
            }
            callback(Result<SafesTO> { EC_OK, QString(), safes });
        },
        [callback](ErrorCode code, const QString& message) {
            callback(Result<SafesTO>::failure(code, message));
        });
}
