/*
 * Registers the error code and the result types with Qt under their names during static
 * initialization, so that queued signals and slots can carry them as arguments.
 */
#include "net/netmetatypes.h"

#include "core/errorcode.h"

namespace NetMetaTypes {
void registerAll()
{
    qRegisterMetaType<ErrorCode>("ErrorCode");
    qRegisterMetaType<Result<ClientVersionTO>>("Result<ClientVersionTO>");
    qRegisterMetaType<Result<Nothing>>("Result<Nothing>");
    qRegisterMetaType<Result<FilesafeObjectsTO>>("Result<FilesafeObjectsTO>");
    qRegisterMetaType<Result<long long>>("Result<long long>");
}
} // namespace NetMetaTypes

namespace {
struct Registration
{
    Registration() { NetMetaTypes::registerAll(); }
} registration;
} // namespace
