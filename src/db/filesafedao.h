#pragma once

#include "core/callback.h"
#include "db/filesafes.h"
#include "model/filesafesto.h"
#include "model/ifilesafelistsource.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class OrbDatabase;
class QSqlDatabase;
class QSqlQuery;

// The safes that the session user can see (table file_safe, older safe model), one row per
// safe and user: the merge of a server safe list, the stored list and the lookup of one safe.
// Every statement is limited to the calling thread's session user. Used on the thread of its
// database object and session only.
class FileSafeDao : public QObject
{
    Q_OBJECT
public:
    // filesafeRI: where the safe list is fetched from, the server's facade (not owned; null:
    // every fetch fails).
    FileSafeDao(OrbDatabase* database, IFilesafeListSource* filesafeRI, QObject* parent = nullptr);

    // Fetches the list from the source and merges it; a failed fetch changes nothing.
    virtual void requestSafesFromServer(Callback<FileSafes> callback);
    // All rows of the user, by safe name.
    virtual QList<FilesafeTO> getFileSafes();
    // The user's row of that safe; an empty record when there is none.
    FilesafeTO getFileSafe(const QString& safeId);

    // Merges a fetched result; a failed result is passed on and changes nothing.
    void syncFileSafes(const Result<FilesafesTO>& result, Callback<FileSafes> callback);
    // The same merge for a list the caller already has.
    void syncFileSafesNew(const FilesafesTO& list);
    FileSafes merge(const FilesafesTO& list);

    bool updateFileSafe(const FilesafeTO& safe);
    bool addFileSafe(const FilesafeTO& safe);
    // Forgets the last-synced state of every sync setting of the safe, marks those settings
    // gone on the server (remote state 1) and deletes the row unless a setting refers to it.
    bool deleteFileSafe(const FilesafeTO& safe);

    // The "feature/inbox" switch as read from the configuration, unless set here (tests).
    void setInboxFeature(std::optional<bool> enabled) { inboxOverride = enabled; }

signals:
    void fileSafesChanged();

private:
    bool connection(QSqlDatabase& db, const char* method) const;
    bool inboxEnabled() const;
    static FilesafeTO buildFromCursor(const QSqlQuery& query);
    void bindSafe(QSqlQuery& query, const FilesafeTO& safe) const;

    OrbDatabase* m_database;
    IFilesafeListSource* m_filesafeRI;
    std::optional<bool> inboxOverride;
};
