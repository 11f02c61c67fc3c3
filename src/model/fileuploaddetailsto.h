#pragma once

#include "model/folderid.h"

#include <QString>

#include <optional>

// The details of one upload: target folder, file name, byte count and the id of the remote
// file that the upload replaces (none for a new file).
class FileUploadDetailsTO
{
public:
    FileUploadDetailsTO();
    FileUploadDetailsTO(FolderId folderId, const QString& name, qint64 length,
        std::optional<qint64> overwriteId);

    FolderId folderId() const { return _folderId; }
    void setFolderId(const FolderId& folderId) { _folderId = folderId; }
    QString name() const { return _name; }
    void setName(const QString& name) { _name = name; }
    qint64 length() const { return _length; }
    void setLength(qint64 length) { _length = length; }
    std::optional<qint64> overwriteId() const { return _overwriteId; }
    void setOverwriteId(std::optional<qint64> overwriteId) { _overwriteId = overwriteId; }
    QString errorMsg() const { return _errorMsg; }

private:
    FolderId _folderId;
    QString _name;
    qint64 _length;
    std::optional<qint64> _overwriteId;
    QString _errorMsg;
};
