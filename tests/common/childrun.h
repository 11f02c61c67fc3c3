#pragma once

// Runs this test program again, as a child, for what a test cannot do in its own process: a
// step killed in the middle, a process that ends without closing its files. The program's
// main() sends a run whose first argument is a flag of the test's own to its child code:
//
//     int main(int argc, char** argv)
//     {
//         if (argc >= 2 && std::strcmp(argv[1], ChildFlag) == 0)
//             return childMain(argc, argv);
//         ...
//     }

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace ChildRun {

struct Result
{
    bool killed = false; // ended by a signal (the kill at the time limit too)
    int exitCode = -1; // when it ended by itself; -1 when it did not start
    QString output; // standard output and error together
};

// Starts this program with the arguments, its environment added to this process's own, and
// waits for its end (at most 4 minutes; then it is killed).
inline Result run(
    const QStringList& arguments, const QProcessEnvironment& environment = QProcessEnvironment())
{
    Result result;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!environment.isEmpty()) {
        QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
        all.insert(environment);
        p.setProcessEnvironment(all);
    }
    p.start(QCoreApplication::applicationFilePath(), arguments);
    if (!p.waitForStarted(60000)) {
        result.output = p.errorString();
        return result;
    }
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished(60000);
    }
    result.output = QString::fromLocal8Bit(p.readAll());
    result.killed = p.exitStatus() == QProcess::CrashExit;
    result.exitCode = result.killed ? -1 : p.exitCode();
    return result;
}

} // namespace ChildRun
