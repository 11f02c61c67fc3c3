#pragma once

#include "model/deeplinkrequestto.h"

#include <QObject>
#include <QString>

class FileObjectDao;
class FileSafeDao;
class SyncSettingsDao;

// The local lookup of a deep link (share link) for a file or folder of a synced team safe:
// it turns an absolute local path into the request for its server object, or
// into one of four refusals, from the database alone (nothing is sent).
class DeepLinkLookup : public QObject
{
    Q_OBJECT
public:
    enum class DLErrorCode {
        OBJECT_NOT_IN_A_TEAM_SAFE = 0,
        FILE_WITH_LOCAL_CHANGES = 1,
        OBJECT_NEVER_SYNCHRONIZED = 2,
        TEAM_SAFE_NOT_AVAILABLE_FOR_USER = 3,
    };
    Q_ENUM(DLErrorCode)

    // Finds the first synced team safe of the session user (by safe name) whose local folder
    // holds path (both compared in Unicode form C), and fills request with the safe id, root
    // folder id, object id, "/" + the path inside the safe and the actions open, preview and
    // download. On a refusal it returns false, sets *code (when code is not null) and leaves
    // request untouched.
    static bool buildSafeObjectRequest(const QString& path, DeepLinkRequestTO& request,
        const SyncSettingsDao* settings, FileObjectDao* fileObjects, FileSafeDao* fileSafes,
        DLErrorCode* code);

    // The key name of a code ("OBJECT_NEVER_SYNCHRONIZED").
    static QString codeName(DLErrorCode code);

    // The lookup in the form the deep-link REST interface takes (DeepLinkRI::Lookup): on a
    // refusal *refusal gets the code's key name.
    static bool lookup(const QString& path, DeepLinkRequestTO& request,
        const SyncSettingsDao* settings, FileObjectDao* fileObjects, FileSafeDao* fileSafes,
        QString* refusal);
};
