#pragma once

// Runs one operation of a test as an unprivileged user. A failure path that depends on file
// permissions (an unwritable folder, an entry that cannot be removed) cannot be seen by the
// superuser, who may write and remove everything, and CI runs as root. Such a test hands its
// files to the unprivileged user and runs the operation in a child: this same test program,
// started again with childFlag() as its first argument, under uid and gid 65534 (setpriv) when
// the test runs as root, and directly when it does not.
//
// The test program's main() sends a child run to its own handler, which receives the
// operation's name and its arguments:
//
//     int main(int argc, char** argv)
//     {
//         return testsupport::testMain<TestSomething>(argc, argv, childMain);
//     }

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

inline constexpr unsigned unprivilegedId = 65534;

inline const char* childFlag()
{
    return "--unprivileged-child";
}

inline bool isChildRun(int argc, char** argv)
{
    return argc >= 3 && std::strcmp(argv[1], childFlag()) == 0;
}

inline bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// The owner the child runs as: 65534 under root, the caller otherwise.
inline bool giveToChild(const QString& path)
{
    if (!runningAsRoot())
        return true;
    const auto own = [](const QString& entry) {
        return ::lchown(QFile::encodeName(entry).constData(), unprivilegedId, unprivilegedId) == 0;
    };
    bool ok = own(path);
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = own(it.next()) && ok;
    return ok;
}

struct ChildResult
{
    bool ran = false; // started and ended normally
    int exitCode = -1;
    QByteArray output; // standard output and error together
};

inline QStringList asUnprivileged(const QStringList& command)
{
    const QString id = QString::number(unprivilegedId);
    return QStringList { QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
        QStringLiteral("--clear-groups"), QStringLiteral("--") }
    + command;
}

// A program (this test program, or the service) runnable by the unprivileged user: when that
// user cannot reach the build folder, the program is copied once into an open temporary folder.
inline QString runnableByChild(const QString& self)
{
    if (!runningAsRoot())
        return self;
    static std::map<QString, std::pair<std::unique_ptr<QTemporaryDir>, QString>> made;
    auto found = made.find(self);
    if (found != made.end())
        return found->second.second;
    QProcess probe;
    probe.start(QStringLiteral("setpriv"),
        asUnprivileged({ QStringLiteral("test"), QStringLiteral("-x"), self }));
    if (probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0) {
        made[self] = { nullptr, self };
        return self;
    }
    auto folder = std::make_unique<QTemporaryDir>();
    const QString copy = folder->filePath(QFileInfo(self).fileName());
    if (!folder->isValid() || !QFile::copy(self, copy))
        return QString();
    ::chmod(QFile::encodeName(folder->path()).constData(), 0755);
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    made[self] = { std::move(folder), copy };
    return copy;
}

// This test program, runnable by the unprivileged user.
inline QString childProgram()
{
    return runnableByChild(QCoreApplication::applicationFilePath());
}

// Runs operation(arguments) in the child and waits for it (at most 60 s).
inline ChildResult runChild(const QString& operation, const QStringList& arguments)
{
    ChildResult result;
    const QString program = childProgram();
    if (program.isEmpty())
        return result;
    QStringList args { QString::fromLatin1(childFlag()), operation };
    args << arguments;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (runningAsRoot())
        process.start(QStringLiteral("setpriv"), asUnprivileged(QStringList { program } + args));
    else
        process.start(program, args);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(60000);
        result.output = process.readAll();
        return result;
    }
    result.output = process.readAll();
    result.ran = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    return result;
}

// The main function of a test with child runs: a child run goes to childMain (argv starting at
// the operation's name), any other to the QtTest class Test.
template <typename Test> int testMain(int argc, char** argv, int (*childMain)(int, char**))
{
    if (isChildRun(argc, argv))
        return childMain(argc - 2, argv + 2);
    QCoreApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace testsupport
