/*
 * Creates the Linux implementation on first call; callers must not delete it.
 */
#include "core/sysinfofactory.h"

#include "core/sysinfolinux.h"

std::unique_ptr<ISysInfo> SysInfoFactory::_sysInfo;

ISysInfo* SysInfoFactory::makeSysInfo()
{
    if (!_sysInfo)
        _sysInfo = std::make_unique<SysInfoLinux>(nullptr);
    return _sysInfo.get();
}
