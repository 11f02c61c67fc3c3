#pragma once

#include <QJsonObject>
#include <QString>

// One safe in the listing model ("safe_id", "safe_type", "safe_name", "display_safe_name",
// "access", "storage_quota", "storage_used", "has_trash", "root_folder_id",
// "trash_root_folder_id", "role_type"). Ids are texts; the fields are public.
class FilesafeTO
{
public:
    static const char* const SAFE_TYPE_PRIVATE_NAME; // "PRIVATE"
    static const char* const SAFE_TYPE_TEAMSAFE_NAME; // "TEAMSAFE"
    static const char* const SAFE_TYPE_MAIL_IN_NAME; // "MAIL_IN"
    static const char* const SAFE_TYPE_INBOX_NAME; // "INBOX"

    FilesafeTO() = default;

    // A failed read changes no field.
    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    QString toString() const;
    // The JSON form read by loadFromJsonObject.
    QJsonObject toJsonObject() const;

    // Display order: higher kind rank first; within a ranked kind by name, within unranked
    // kinds by kind text (UTF-16 code units, case-sensitive).
    bool operator<(const FilesafeTO& other) const;
    // Same safe id; no other field takes part.
    bool operator==(const FilesafeTO& other) const { return safeId == other.safeId; }

    // "PRIVATE" 4, "TEAMSAFE" 3, "MAIL_IN" 2, "INBOX" 1, anything else 0 (exact text).
    static int typePriority(const QString& safeType);
    // access holds each of c, u, r and d (lower case).
    bool hasFullAccess() const;

    QString safeId;
    QString safeType;
    QString safeName;
    QString displayName;
    QString access;
    qint64 storageQuota = 0;
    qint64 storageUsed = 0;
    bool hasTrash = false;
    QString rootFolderId;
    QString trashRootFolderId;
    int roleType = 0;

private:
    QString _errorMsg;
};
