#ifndef ORB_CORE_DBGTRACE_H
#define ORB_CORE_DBGTRACE_H

#include <QtGlobal>

// A call-trace scope marker. Tracing is switched off in this service: every operation does
// nothing and the name is not kept; the markers stay in the code that uses them.
class DbgTrace
{
public:
    explicit DbgTrace(const char* name) { Q_UNUSED(name) }
    ~DbgTrace() = default;
    DbgTrace(const DbgTrace&) = delete;
    DbgTrace& operator=(const DbgTrace&) = delete;

    void begin() { }
    void end() { }

    static void resetCallCounters() { }
    static void writeCallReport() { }

    // The process-wide call counter; stays 0.
    static qint64 _calls;
};

#endif // ORB_CORE_DBGTRACE_H
