/*
 * Carries one safe between its JSON form and public fields. The reader checks the members in a
 * fixed order and returns at the first missing or mistyped mandatory one, so the error text names
 * just that member. Id, name, root folder, role and the quota object are mandatory, while trash
 * folder, active flag, metadata and the two quota numbers are not. Callers should use the fields
 * only after a successful load.
 */
#include "model/safeto.h"

#include "core/jsonutil.h"

#include <QDebug>
#include <QStringList>

// SafeId has no default constructor, so an unread safe starts with id 0 and the Unknown kind.
SafeTO::SafeTO()
    : safeId(0, SafeType::Unknown)
{
}

bool SafeTO::loadFromJsonObject(const QJsonObject& json)
{
    _errorMsg.clear();
    const QJsonValue safeIdValue = json.value(QStringLiteral("safeId"));
    if (!safeIdValue.isObject()) {
        _errorMsg = QStringLiteral("Missing or invalid 'safeId'");
        return false;
    }
    const QJsonObject safeIdObject = safeIdValue.toObject();
    const QJsonValue idValue = safeIdObject.value(QStringLiteral("id"));
    // isDouble() is true for any JSON number, whole ones included; an id sent as text is refused.
    if (!idValue.isDouble()) {
        _errorMsg = QStringLiteral("Missing or invalid 'safeId.id'");
        return false;
    }
    const QJsonValue typeValue = safeIdObject.value(QStringLiteral("type"));
    if (!typeValue.isString()) {
        _errorMsg = QStringLiteral("Missing or invalid 'safeId.type'");
        return false;
    }
    // An unrecognised type text is no failure: it gives SafeType::Unknown and reading goes on.
    safeId = SafeId(JsonUtil::toInt64(idValue), safeTypeFromString(typeValue.toString()));

    const QJsonValue nameValue = json.value(QStringLiteral("name"));
    if (!nameValue.isString()) {
        _errorMsg = QStringLiteral("Missing or invalid 'name'");
        return false;
    }
    name = nameValue.toString();

    const QJsonValue rootValue = json.value(QStringLiteral("rootFolderId"));
    if (!rootValue.isDouble()) {
        _errorMsg = QStringLiteral("Missing or invalid 'rootFolderId'");
        return false;
    }
    rootFolderId = JsonUtil::toInt64(rootValue);

    trashRootFolderId = JsonUtil::toInt64(json.value(QStringLiteral("trashRootFolderId")), 0);
    const QJsonValue activeValue = json.value(QStringLiteral("active"));
    // Only a JSON boolean counts, so 1 or "true" gives false.
    active = activeValue.isBool() ? activeValue.toBool() : false;
    const QJsonValue metadataValue = json.value(QStringLiteral("metadata"));
    // Without a metadata object the field keeps what it held, which is an empty map in a newly
    // made SafeTO.
    if (metadataValue.isObject())
        metadata.loadFromJsonObject(metadataValue.toObject());

    const QJsonValue roleValue = json.value(QStringLiteral("memberRole"));
    if (!roleValue.isString()) {
        _errorMsg = QStringLiteral("Missing or invalid 'memberRole'");
        return false;
    }
    // The role text is kept as received; it is not compared with any list of known roles.
    memberRole = roleValue.toString();

    const QJsonValue quotaValue = json.value(QStringLiteral("storageQuota"));
    if (!quotaValue.isObject()) {
        _errorMsg = QStringLiteral("Missing or invalid 'storageQuota'");
        return false;
    }
    const QJsonObject quotaObject = quotaValue.toObject();
    const QJsonValue totalValue = quotaObject.value(QStringLiteral("safeStorageQuota"));
    // The quota object must be there, but a number missing from it is only logged and counts as 0:
    // an empty object loads successfully as total 0 and used 0.
    qint64 total = 0;
    if (totalValue.isDouble())
        total = JsonUtil::toInt64(totalValue);
    else
        qInfo("Missing or invalid 'storageQuotaObj.safeStorageQuota'");
    const QJsonValue usedValue = quotaObject.value(QStringLiteral("safeStorageQuotaUsed"));
    qint64 used = 0;
    if (usedValue.isDouble())
        used = JsonUtil::toInt64(usedValue);
    else
        qInfo("Missing or invalid 'storageQuotaObj.safeStorageQuotaUsed'");
    quota = StorageQuota(total, used);
    return true;
}

// The result can differ from the JSON that was read: a type of "PRIVATE" is written as "PERSONAL",
// an unrecognised one as "UNKNOWN", and metadata values are strings throughout. loadFromJsonObject
// accepts all of these again.
QJsonObject SafeTO::toJsonObject() const
{
    return QJsonObject{
        {QStringLiteral("safeId"),
            QJsonObject{{QStringLiteral("id"), safeId.id()},
                {QStringLiteral("type"), safeTypeToString(safeId.type())}}},
        {QStringLiteral("name"), name},
        {QStringLiteral("rootFolderId"), rootFolderId},
        {QStringLiteral("metadata"), metadata.toJsonObject()},
        {QStringLiteral("trashRootFolderId"), trashRootFolderId},
        {QStringLiteral("active"), active},
        {QStringLiteral("memberRole"), memberRole},
        {QStringLiteral("storageQuota"),
            QJsonObject{{QStringLiteral("safeStorageQuota"), quota.safeStorageQuota()},
                {QStringLiteral("safeStorageQuotaUsed"), quota.safeStorageQuotaUsed()}}},
    };
}

QString SafeTO::toString() const
{
    // Each part fills its own template before joining, so a "%1" inside the name or metadata
    // cannot swallow a later value.
    const QStringList parts{
        QStringLiteral("SafeId: %1 (%2)")
            .arg(QString::number(safeId.id()), safeTypeToString(safeId.type())),
        QStringLiteral("Name: %1").arg(name),
        QStringLiteral("RootFolderId: %1").arg(rootFolderId),
        QStringLiteral("TrashRootFolderId: %1").arg(trashRootFolderId),
        QStringLiteral("Active: %1").arg(active ? QStringLiteral("true") : QStringLiteral("false")),
        QStringLiteral("Metadata: %1").arg(metadata.toString()),
        QStringLiteral("MemberRole: %1").arg(memberRole),
        QStringLiteral("SafeStorageQuota: %1").arg(quota.safeStorageQuota()),
        QStringLiteral("SafeStorageQuotaUsed: %1").arg(quota.safeStorageQuotaUsed()),
    };
    return parts.join(QStringLiteral(", "));
}
