/*
 * Turns the saved-credentials record into a keychain item and back, and reconciles the local keys
 * of two records. Loading runs from the item's bytes through a JSON object into the two maps, and
 * derives the biometric fields from the logins' flags as it goes. Writing takes the reverse path
 * without those fields. Local keys travel inside the JSON or as extra entries of the item; keys
 * written as extra entries are found again only when loading with separateLocalKeys set too. A
 * record that failed to load has valid set to false and may be partly filled.
 */
#include "db/securesettings.h"

#include "core/jsonutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtDebug>

std::atomic<bool> SecureSettings::version_mismatch_reported { false };

namespace {

void warnParse(const QString& error)
{
    qWarning("Failed to parse JSON: %s", qUtf8Printable(error));
}

} // namespace

SecureSettings SecureSettings::fromKeychainItem(const KeychainItem& item, bool separateLocalKeys)
{
    SecureSettings record;
    record.valid = true;
    // No data means nothing was saved: the record is empty yet valid, and extra entries are not
    // looked at.
    if (item.first.isEmpty())
        return record;

    bool ok = false;
    QString error;
    const QJsonObject object = JsonUtil::getDocumentObject(item.first, ok, error);
    if (!ok) {
        record.valid = false;
        warnParse(error);
        return record;
    }
    record.valid = record.loadJsonObject(object);
    if (separateLocalKeys && record.valid) {
        for (auto it = item.second.constBegin(); it != item.second.constEnd(); ++it) {
            bool isNumber = false;
            // The key text is the decimal setting id, so "12" gives 12; text that is not a number
            // is filed under 0. An id that the JSON also held gets this text.
            int id = it.key().toInt(&isNumber, 10);
            if (!isNumber)
                id = 0;
            record.localKeys.insert(id, QString::fromUtf8(it.value()));
        }
    }
    return record;
}

KeychainItem SecureSettings::toKeychainItem(const SecureSettings& record, bool separateLocalKeys)
{
    KeychainItem item;
    item.first
        = QJsonDocument(record.toJsonObject(separateLocalKeys)).toJson(QJsonDocument::Compact);
    // Keys become decimal text, the form fromKeychainItem parses back: id 12 becomes "12".
    if (separateLocalKeys) {
        for (auto it = record.localKeys.constBegin(); it != record.localKeys.constEnd(); ++it)
            item.second.insert(QString::number(it.key()), it.value().toUtf8());
    }
    return item;
}

QJsonObject SecureSettings::toJsonObject(bool separateLocalKeys) const
{
    int flagged = 0;
    for (const LoginCredentials& login : credentials) {
        if (login.biometric())
            ++flagged;
    }
    if (flagged > 1)
        qCritical("SecureSettings::toJsonObject: multiple biometric users");

    QJsonObject object;
    object.insert(QStringLiteral("ts"), ts);
    // The current version is written even when the record was loaded from another one.
    object.insert(QStringLiteral("version"), CURRENT_VERSION);
    QJsonArray logins;
    for (const LoginCredentials& login : credentials)
        logins.append(login.toJsonObject());
    object.insert(QStringLiteral("uclist"), logins);
    if (!separateLocalKeys) {
        QJsonArray keys;
        for (auto it = localKeys.constBegin(); it != localKeys.constEnd(); ++it) {
            QJsonObject entry;
            entry.insert(QStringLiteral("id"), it.key());
            entry.insert(QStringLiteral("key"), it.value());
            keys.append(entry);
        }
        object.insert(QStringLiteral("localKeys"), keys);
    }
    return object;
}

bool SecureSettings::loadJsonObject(const QJsonObject& object)
{
    // These fields are derived from this object alone, so old values must go first; the two maps
    // are kept and added to.
    biometricEnabled = false;
    biometricAccountName.clear();
    biometricServerId.clear();

    bool ok = false;
    QString error;
    // A "ts" that is missing or not a number reads as 0; that is not a failure.
    ts = JsonUtil::getInt64(object, QStringLiteral("ts"), false, ok, error);

    const QJsonArray uclist
        = JsonUtil::getArray(object, QStringLiteral("uclist"), false, ok, error);
    if (!ok) {
        warnParse(error);
        return false;
    }
    const qint64 version = JsonUtil::getInt64(object, QStringLiteral("version"), false, ok, error);
    if (!ok) {
        warnParse(error);
        return false;
    }
    // Another version is still loaded. exchange runs only on a mismatch and returns the earlier
    // value, so one thread alone logs the warning, once per process.
    if (version != CURRENT_VERSION && !version_mismatch_reported.exchange(true)) {
        qWarning("SecureSettings::loadJsonObject: loaded version = %lld, expected = %lld",
            static_cast<long long>(version), static_cast<long long>(CURRENT_VERSION));
    }

    bool biometricMet = false;
    for (int i = 0; i < uclist.size(); ++i) {
        const QJsonObject element = JsonUtil::getObject(uclist.at(i), ok, error);
        // One unusable element fails the whole load; the logins stored before it stay in the map.
        if (!ok) {
            warnParse(error);
            return false;
        }
        LoginCredentials login;
        if (!login.loadJsonObject(element)) {
            warnParse(login.errorMsg());
            return false;
        }
        if (login.biometric()) {
            if (biometricMet)
                qCritical("SecureSettings::loadJsonObject: multiple biometric users");
            // With several complete flagged logins the last one in the list names the biometric
            // user.
            if (!login.accountName().isEmpty() && !login.serverId().isEmpty()) {
                biometricAccountName = login.accountName();
                biometricServerId = login.serverId();
                biometricEnabled = true;
            } else if (uclist.size() == 2) {
                qInfo("SecureSettings::loadJsonObject: attempting recovery");
                // Only with exactly two entries is the other one unambiguous: index 0 gives 1, and
                // 1 gives 0.
                const int other = 1 - i;
                qInfo("Idx: %d", other);
                bool otherOk = false;
                QString otherError;
                const QJsonObject otherObject
                    = JsonUtil::getObject(uclist.at(other), otherOk, otherError);
                LoginCredentials otherLogin;
                if (!otherOk) {
                    qInfo("SecureSettings::loadJsonObject: Not valid json object at idx");
                } else if (!otherLogin.loadJsonObject(otherObject)) {
                    qInfo("SecureSettings::loadJsonObject: Failed to load other credentials "
                          "object");
                } else if (!otherLogin.accountName().isEmpty()
                    && !otherLogin.serverId().isEmpty()) {
                    biometricAccountName = otherLogin.accountName();
                    biometricServerId = otherLogin.serverId();
                    biometricEnabled = true;
                    qWarning("SecureSettings::loadJsonObject: loaded biometric user as the other "
                             "user");
                } else {
                    qInfo("SecureSettings::loadJsonObject: The other record is also broken");
                }
            } else {
                qCritical("SecureSettings::loadJsonObject: missing account name or server id for "
                          "biometric user - irrecoverable, disabling");
                login.setBiometric(false);
            }
            biometricMet = true;
        }
        if (!login.serverId().isEmpty() && !login.accountName().isEmpty()) {
            // A repeated server id and account name replaces the earlier login, as a QMap holds
            // one value per key.
            credentials.insert(LoginKey(login.serverId(), login.accountName()), login);
        } else {
            qCritical("SecureSettings::loadJsonObject: missing server ID or account name - "
                      "dropping a record");
        }
    }

    // Repair: the user named as biometric carries the flag when no stored login does.
    bool anyFlagged = false;
    for (const LoginCredentials& login : credentials) {
        if (login.biometric()) {
            anyFlagged = true;
            break;
        }
    }
    // This completes the recovery above. Take a flagged entry without an account name at index 0
    // and a complete, unflagged one at 1: the names come from entry 1, entry 0 is dropped, and
    // entry 1 is stored without the flag, which it gets here.
    if (!anyFlagged && !biometricAccountName.isEmpty() && !biometricServerId.isEmpty()) {
        auto it = credentials.find(LoginKey(biometricServerId, biometricAccountName));
        if (it != credentials.end())
            it->setBiometric(true);
    }

    // A separate result flag, since a bad array is accepted here while a bad entry inside a good
    // one fails the load.
    bool keysOk = false;
    const QJsonArray keys
        = JsonUtil::getArray(object, QStringLiteral("localKeys"), false, keysOk, error);
    // A "localKeys" that is not an array counts as no local keys.
    if (keysOk) {
        for (const QJsonValue& value : keys) {
            const QJsonObject entry = JsonUtil::getObject(value, ok, error);
            if (!ok) {
                warnParse(error);
                return false;
            }
            const int id = JsonUtil::getInteger(entry, QStringLiteral("id"), true, ok, error);
            if (!ok) {
                warnParse(error);
                return false;
            }
            const QString key = JsonUtil::getString(entry, QStringLiteral("key"), true, ok, error);
            if (!ok) {
                warnParse(error);
                return false;
            }
            localKeys.insert(id, key);
        }
    }
    return true;
}

void SecureSettings::merge(SecureSettings& a, SecureSettings& b)
{
    SecureSettings& newer = (a.ts < b.ts) ? b : a;
    SecureSettings& older = (a.ts < b.ts) ? a : b;
    // The newer texts must be copied first. Take a with ts 5 and keys 1:x, 3:w, and b with ts 9
    // and key 1:y: a becomes 1:y, 3:w, then b receives the same. In the reverse order x would
    // overwrite y. Logins and time stamps are not merged.
    for (auto it = newer.localKeys.constBegin(); it != newer.localKeys.constEnd(); ++it)
        older.localKeys.insert(it.key(), it.value());
    for (auto it = older.localKeys.constBegin(); it != older.localKeys.constEnd(); ++it)
        newer.localKeys.insert(it.key(), it.value());
}
