#pragma once

#include <QString>

class OrbConfig;

// The start-up file migration: removes the log files of earlier generations and moves an old
// database file to the current location. All work is done in the constructor; failures are
// logged as warnings and never stop the start-up.
class Migration
{
public:
    explicit Migration(OrbConfig& config);

    // Removes the old log file and its numbered companions (".1.log", ".2.log", ... and
    // ".1.fuse.log", ...) unless the old path is the current one.
    static void removeOldLogFiles(const QString& oldFile, const QString& currentFile);
    // Moves the old file to the new location; when a file already exists there, the old one is
    // deleted instead. The destination folder is created (owner only) when it is missing.
    static void migrateFile(const QString& from, const QString& to);
};
