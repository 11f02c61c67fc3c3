#pragma once

#include "model/filemetadatagroupto.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The reply of an upload: one file with its metadata groups. Scalar members are optional and
// read leniently; the reply must name the file, though: a read without a file id (or with
// id 0), or with a name or path that RemotePathCheck refuses, fails. The reader stores each
// value as soon as it has it, so a failed read may leave a partly filled object.
class FileTO
{
public:
    FileTO() = default;
    FileTO(qint64 fileId, const QString& name, const QString& path, qint64 size, bool readStatus,
        qint64 folderId, qint64 rootFolderId, const QString& uploadDate,
        const QList<FileMetadataGroupTO>& metadataGroups);

    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    // The JSON form read by loadFromJsonObject.
    QJsonObject toJsonObject() const;
    QString toString() const;

    qint64 fileId() const { return _fileId; }
    void setFileId(qint64 fileId) { _fileId = fileId; }
    QString name() const { return _name; }
    void setName(const QString& name) { _name = name; }
    QString path() const { return _path; }
    void setPath(const QString& path) { _path = path; }
    qint64 size() const { return _size; }
    void setSize(qint64 size) { _size = size; }
    bool readStatus() const { return _readStatus; }
    void setReadStatus(bool readStatus) { _readStatus = readStatus; }
    qint64 folderId() const { return _folderId; }
    void setFolderId(qint64 folderId) { _folderId = folderId; }
    qint64 rootFolderId() const { return _rootFolderId; }
    void setRootFolderId(qint64 rootFolderId) { _rootFolderId = rootFolderId; }
    QString uploadDate() const { return _uploadDate; }
    void setUploadDate(const QString& uploadDate) { _uploadDate = uploadDate; }
    QList<FileMetadataGroupTO> metadataGroups() const { return _metadataGroups; }
    void setMetadataGroups(const QList<FileMetadataGroupTO>& groups) { _metadataGroups = groups; }

private:
    qint64 _fileId = 0;
    QString _name;
    QString _path;
    qint64 _size = 0;
    bool _readStatus = false;
    qint64 _folderId = 0;
    qint64 _rootFolderId = 0;
    QString _uploadDate;
    QList<FileMetadataGroupTO> _metadataGroups;
    QString _errorMsg;
};
