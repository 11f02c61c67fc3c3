/*
 * Shows the hint only if the factory's shared object reports a matching machine.
 */
#include "core/sysinfo.h"

#include "core/isysinfo.h"
#include "core/sysinfofactory.h"

void SysInfo::checkAppleSilicon()
{
    ISysInfo* info = SysInfoFactory::makeSysInfo();
    if (info->isAppleSiliconMachine())
        info->showAppleSiliconLocalEncryptionInfo();
}
