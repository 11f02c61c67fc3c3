#pragma once

// The check of the safe converter: on an Apple-silicon machine, the hint about local
// encryption is shown.
class SysInfo
{
public:
    SysInfo() = delete;
    static void checkAppleSilicon();
};
