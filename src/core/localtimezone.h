#ifndef ORB_CORE_LOCALTIMEZONE_H
#define ORB_CORE_LOCALTIMEZONE_H

// The process's local time zone. While TZ is unset, the C library looks at /etc/localtime again
// for every local-time conversion (a file-system call each time); a sync analysis converts one
// time per file. Naming the same zone file in TZ lets the library read it once.
class LocalTimeZone
{
public:
    // The value TZ gets: the system's zone file, as the library uses it while TZ is unset.
    static const char* const SystemZoneFile;

    // Sets TZ to SystemZoneFile while TZ is unset, and reads the zone once. A TZ that is set (an
    // empty one too) is left alone. Returns whether TZ was set here. Call it before any other
    // thread starts: the environment is not thread-safe. A later change of the machine's zone
    // takes effect at the next start of the process.
    static bool pinForProcess();
};

#endif // ORB_CORE_LOCALTIMEZONE_H
