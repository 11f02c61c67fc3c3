#pragma once

#include "model/safetype.h"

#include <QString>

class DirUtil;
class ISyncSettingsDao;

// The local folder of a safe that becomes synced: a folder named after the safe below a
// parent folder, never one that already exists and never one that overlaps the folder of a
// stored setting. Both ways of adding a safe (the desktop app's add and the safes found
// missing at a login) make their folders here.
class LocalSafeFolder
{
public:
    LocalSafeFolder() = delete;

    // An empty text as it is; otherwise lower case with the first character upper-cased
    // (PERSONAL gives Personal).
    static QString toCamelCase(const QString& input);

    // The name the folder is made from: the safe's name, or the type's name (Personal, Team,
    // Unknown) when the name leaves nothing usable (empty, only blanks, separators or the
    // characters replaced in folder names), so the folder is never the parent itself.
    static QString folderName(const QString& name, SafeType type);

    // The first free candidate below parent (empty: the sync root), absolute and cleaned: the
    // name with the unsafe characters replaced, then name_2 ... name_99. A candidate is taken
    // when it or its hidden shadow folder exists (a dangling link counts) or when it overlaps
    // (is, holds or lies in) the local folder or shadow folder of a stored setting of any
    // user. Empty when every candidate is taken.
    static QString freePath(DirUtil& dirUtil, const ISyncSettingsDao& settings, const QString& name,
        const QString& parent);

    // The free folder for the safe (folderName, then freePath), made on disk with its missing
    // parents. Empty when no name is free or the folder cannot be made; each is logged
    // critical after logPrefix ("<prefix>: No free folder name left for the safe", "<prefix>:
    // Failed to create folder: <path>").
    static QString create(DirUtil& dirUtil, const ISyncSettingsDao& settings, const QString& name,
        SafeType type, const QString& parent, const char* logPrefix);
};
