#pragma once

#include "model/deviceinfo.h"

// The process-wide device record: written by the database when a connection opens (on any
// thread) and read when statistics are built. Reads and writes are guarded by one lock, so a
// reader always gets a whole record. The application object's getDeviceInfo/setDeviceInfo
// forward here.
class DeviceInfoHolder
{
public:
    DeviceInfoHolder() = delete;

    // A copy of the current record; an empty record (id 0) before the first set().
    static DeviceInfo get();

    // Replaces the record with a copy of info.
    static void set(const DeviceInfo& info);
};
