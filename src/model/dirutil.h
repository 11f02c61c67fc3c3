#pragma once

#include "core/substitutor.h"

#include <QObject>
#include <QString>
#include <QStringList>

// Where synced safes live on disk: the sync root folder (from the path template under
// "app/default_folder_name" with the variables FOLDER_NAME, HOME, DOCUMENTS, DESKTOP and
// DOWNLOAD, taken at construction), the folder for a newly added safe, and a free variant of
// a path that also keeps clear of the hidden shadow folders of locally encrypted safes.
//
// It lives in the model because the shadow-folder rule is the sync setting's.
class DirUtil : public QObject
{
    Q_OBJECT

public:
    explicit DirUtil(QObject* parent = nullptr);

    // The expanded template; "${HOME}/${FOLDER_NAME}" when it does not expand or is empty.
    virtual QString getSyncRoot();
    // getUniquePath(getLocalBasicFolderPath(name, parent)); empty when no free name is left.
    virtual QString getLocalUniqueFolderPath(const QString& name, QString parent);

    // parent + "/" + name with "\", ".", "/" and ":" replaced by "_"; an empty parent is the
    // sync root.
    QString getLocalBasicFolderPath(const QString& name, QString parent);

    // The absolute, cleaned form of the first free candidate: path itself, then path + "_2"
    // ... path + "_99". A candidate is taken when it or its shadow folder exists. When every
    // candidate is taken the result is the empty text (with a warning): an existing folder
    // is never handed out as free.
    static QString getUniquePath(QString path);
    // The candidates getUniquePath passes over as taken, in its order (absolute and cleaned):
    // every one before the first free one.
    static QStringList getTakenPaths(QString path);
    // One folder is the other or lies inside it (case-sensitive).
    static bool haveSameParent(QString a, QString b);

    const Substitutor& substitutor() const { return _substitutor; }

private:
    Substitutor _substitutor;
};
