#pragma once

#include <QString>

// The codec between plain names and the numbered names of a locally encrypted safe's shadow
// folder, and the keeper of its name table. Today it only names that table's file.
class PathEncryptor
{
public:
    PathEncryptor() = delete;

    // The file name of the name table at the top of the shadow folder: ".iv_list". Such a
    // file is never synced.
    static const QString namesIVsFile;
};
