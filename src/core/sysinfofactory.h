#pragma once

#include <memory>

class ISysInfo;

// Holds the one system-information object of the process (made on first use, deleted when
// the program exits).
class SysInfoFactory
{
public:
    SysInfoFactory() = delete;
    static ISysInfo* makeSysInfo();

private:
    static std::unique_ptr<ISysInfo> _sysInfo;
};
