/*
 * Reads one safe from JSON, writes it back, and ranks safes for display. The reader collects each
 * value in a local variable and copies them to the fields in one block at the end, so an early
 * return leaves the previous safe whole. Helper failures put their text straight into _errorMsg.
 * Sorting goes through typePriority, which turns the type text into a rank that operator< compares
 * before it looks at names.
 */
#include "model/filesafeto.h"

#include "core/jsonutil.h"

const char* const FilesafeTO::SAFE_TYPE_PRIVATE_NAME = "PRIVATE";
const char* const FilesafeTO::SAFE_TYPE_TEAMSAFE_NAME = "TEAMSAFE";
const char* const FilesafeTO::SAFE_TYPE_MAIL_IN_NAME = "MAIL_IN";
const char* const FilesafeTO::SAFE_TYPE_INBOX_NAME = "INBOX";

bool FilesafeTO::loadFromJsonObject(const QJsonObject& json)
{
    bool ok = false;
    // An alias for the member, so a failed read has its message in place for errorMsg() and the
    // early returns need only report false.
    QString& err = _errorMsg;
    const QString id = JsonUtil::getString(json, QStringLiteral("safe_id"), true, ok, err);
    if (!ok)
        return false;
    const QString type = JsonUtil::getString(json, QStringLiteral("safe_type"), true, ok, err);
    if (!ok)
        return false;
    const QString name = JsonUtil::getString(json, QStringLiteral("safe_name"), true, ok, err);
    if (!ok)
        return false;
    const QString acc = JsonUtil::getString(json, QStringLiteral("access"), true, ok, err);
    if (!ok)
        return false;
    const qint64 quota = JsonUtil::getInt64(json, QStringLiteral("storage_quota"), true, ok, err);
    if (!ok)
        return false;
    const qint64 used = JsonUtil::getInt64(json, QStringLiteral("storage_used"), true, ok, err);
    if (!ok)
        return false;
    const bool trash = JsonUtil::getBoolean(json, QStringLiteral("has_trash"), true, ok, err);
    if (!ok)
        return false;
    const QString root = JsonUtil::getString(json, QStringLiteral("root_folder_id"), true, ok, err);
    if (!ok)
        return false;
    // This id is optional: without the key the local stays empty, and the final block then also
    // wipes an id left by an earlier load. A key that is present must still read without error.
    QString trashRoot;
    if (json.contains(QStringLiteral("trash_root_folder_id"))) {
        trashRoot =
            JsonUtil::getString(json, QStringLiteral("trash_root_folder_id"), false, ok, err);
        if (!ok)
            return false;
    }
    const int role = JsonUtil::getInteger(json, QStringLiteral("role_type"), true, ok, err);
    if (!ok)
        return false;
    // A missing, non-string or empty display name is no error. With safe_name "Work" and
    // display_safe_name "", displayName becomes "Work".
    QString display;
    const QJsonValue displayValue = json.value(QStringLiteral("display_safe_name"));
    if (displayValue.isString() && !displayValue.toString().isEmpty())
        display = displayValue.toString();
    else
        display = name;
    // Removes the message of an earlier failed load; from here on nothing can fail.
    err.clear();

    safeId = id;
    safeType = type;
    safeName = name;
    displayName = display;
    access = acc;
    storageQuota = quota;
    storageUsed = used;
    hasTrash = trash;
    rootFolderId = root;
    trashRootFolderId = trashRoot;
    roleType = role;
    return true;
}

QJsonObject FilesafeTO::toJsonObject() const
{
    QJsonObject json{
        {QStringLiteral("safe_id"), safeId},
        {QStringLiteral("safe_type"), safeType},
        {QStringLiteral("safe_name"), safeName},
        {QStringLiteral("display_safe_name"), displayName},
        {QStringLiteral("access"), access},
        {QStringLiteral("storage_quota"), storageQuota},
        {QStringLiteral("storage_used"), storageUsed},
        {QStringLiteral("has_trash"), hasTrash},
        {QStringLiteral("root_folder_id"), rootFolderId},
        {QStringLiteral("role_type"), roleType},
    };
    // Left out when empty, so that reading the result back takes the absent-key path and ends with
    // an empty id again.
    if (!trashRootFolderId.isEmpty())
        json.insert(QStringLiteral("trash_root_folder_id"), trashRootFolderId);
    return json;
}

// Unlike the JSON form, this text shows an empty trashRootFolderId as '' and the trash flag as 1
// or 0.
QString FilesafeTO::toString() const
{
    return QStringLiteral("{safeId:'") + safeId + QStringLiteral("',type:'") + safeType
           + QStringLiteral("',name:'") + safeName + QStringLiteral("',displayName:'")
           + displayName + QStringLiteral("',access:'") + access
           + QStringLiteral("',storageQuota:'") + QString::number(storageQuota)
           + QStringLiteral("',storageUsed:'") + QString::number(storageUsed)
           + QStringLiteral("',hasTrash:'") + (hasTrash ? QLatin1Char('1') : QLatin1Char('0'))
           + QStringLiteral("',rootFolderId:'") + rootFolderId
           + QStringLiteral("',trashRootFolderId:'") + trashRootFolderId
           + QStringLiteral("',roleType:'") + QString::number(roleType) + QStringLiteral("'}");
}

int FilesafeTO::typePriority(const QString& safeType)
{
    if (safeType == QLatin1String(SAFE_TYPE_PRIVATE_NAME))
        return 4;
    if (safeType == QLatin1String(SAFE_TYPE_TEAMSAFE_NAME))
        return 3;
    if (safeType == QLatin1String(SAFE_TYPE_MAIL_IN_NAME))
        return 2;
    if (safeType == QLatin1String(SAFE_TYPE_INBOX_NAME))
        return 1;
    return 0;
}

bool FilesafeTO::operator<(const FilesafeTO& other) const
{
    const int mine = typePriority(safeType);
    const int theirs = typePriority(other.safeType);
    // The comparison is turned round so that the higher rank sorts first: "PRIVATE" against
    // "INBOX" gives 4 > 1, hence true.
    if (mine != theirs)
        return mine > theirs;
    // QString's operator< compares UTF-16 code units, case-sensitively.
    if (mine > 0)
        return safeName < other.safeName;
    // Both ranks are 0 here. Two safes with the same unranked type are equivalent in this order
    // whatever their names, although operator== still tells them apart by id.
    return safeType < other.safeType;
}

// Order and further letters do not matter: "crud" and "xdurc" pass, while "cru" and an empty text
// fail.
bool FilesafeTO::hasFullAccess() const
{
    return access.contains(QLatin1Char('c')) && access.contains(QLatin1Char('u'))
           && access.contains(QLatin1Char('r')) && access.contains(QLatin1Char('d'));
}
