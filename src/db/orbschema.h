#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The tables, the index and the migration chain of the local database file. Pure data: the
// database object (OrbDatabase) runs these statements.
class OrbSchema
{
public:
    OrbSchema() = delete;

    struct Table
    {
        QString name;
        QString createStatement;
        // The columns a file of the current schema has (names only; order is not fixed,
        // since migrated files append their later columns).
        QStringList columns;
    };

    struct MigrationStep
    {
        QString from;
        QString to;
        QStringList statements;
    };

    // The schema version this build reads and writes.
    static QString version();

    // The seven tables, in the order in which missing ones are created.
    static const QList<Table>& tables();

    // The index made together with the history-object table.
    static QString historyTimestampIndex();

    // Lookup indexes of fs_object, made with IF NOT EXISTS at every open of a current file.
    static QStringList lookupIndexes();

    // The migration steps, oldest first; each step moves the file one version forward.
    static const QList<MigrationStep>& migrationChain();

    // The statements that rebuild a user table whose id column is not the row id (left by
    // the migration from 0.2.9 of earlier builds), so that new users get distinct ids again.
    static QStringList userTableRepair();
};
