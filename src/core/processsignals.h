#ifndef ORB_CORE_PROCESSSIGNALS_H
#define ORB_CORE_PROCESSSIGNALS_H

// Signal dispositions that hold for the whole process.
class ProcessSignals
{
public:
    // Ignores SIGPIPE: a write to a pipe or socket whose reader has gone (the console that
    // an app gave the service, a client's connection) then fails with EPIPE instead of ending
    // the process. Call it before any other thread starts; a child process started with
    // QProcess gets the default disposition back and calls it again.
    static void ignoreBrokenPipe();
};

#endif // ORB_CORE_PROCESSSIGNALS_H
