#pragma once

#include "core/callback.h"
#include "model/deeplinkrequestto.h"
#include "model/deeplinkresultto.h"
#include "net/apiorbri.h"
#include "net/ideeplinkri.h"

class FileObjectDao;
class FileSafeDao;
class SyncSettingsDao;

// Share links for local files and folders of synced team safes: the local lookup first
// (nothing is sent for a path it refuses), then "getFileDeepLink" or "getFolderDeepLink".
// The lookup lives with the control service (DeepLinkLookup::lookup); it is handed in, so this
// interface depends on no layer above it.
class DeepLinkRI : public ApiOrbRI, public IDeepLinkRI
{
    Q_OBJECT
public:
    // Fills request for path, or returns false with the refusal's key name in *refusal.
    using Lookup = bool (*)(const QString& path, DeepLinkRequestTO& request,
        const SyncSettingsDao* settings, FileObjectDao* fileObjects, FileSafeDao* fileSafes,
        QString* refusal);

    DeepLinkRI(SyncSettingsDao* settings, FileObjectDao* fileObjects, FileSafeDao* fileSafes,
        ISession* session, QObject* parent, Lookup lookup);

    void postDeepLinkRequestForDeepLink(
        const QString& path, Callback<DeepLinkResultTO> callback) override;
    void postGetFileDeepLink(DeepLinkRequestTO request, Callback<DeepLinkResultTO> callback);
    void postGetFolderDeepLink(DeepLinkRequestTO request, Callback<DeepLinkResultTO> callback);

    // The body of both requests: {"safeObject": {"safeId": {"type": "TEAM", "id"},
    // "rootFolderId", "id"}, "actions": ["open", "preview", "download"]}.
    static QJsonObject requestBody(const DeepLinkRequestTO& request);

private:
    void post(const QString& operation, const DeepLinkRequestTO& request,
        Callback<DeepLinkResultTO> callback);

    SyncSettingsDao* m_settings;
    FileObjectDao* m_fileObjects;
    FileSafeDao* m_fileSafes;
    Lookup m_lookup;
};
