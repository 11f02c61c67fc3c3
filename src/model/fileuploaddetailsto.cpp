/*
 * Builds upload details either blank, with length 0 and no overwrite id, or from given values.
 */
#include "model/fileuploaddetailsto.h"

#include <utility>

FileUploadDetailsTO::FileUploadDetailsTO()
    : _length(0)
{
}

FileUploadDetailsTO::FileUploadDetailsTO(FolderId folderId, const QString& name, qint64 length,
    std::optional<qint64> overwriteId)
    : _folderId(std::move(folderId))
    , _name(name)
    , _length(length)
    , _overwriteId(overwriteId)
{
}
