// The single-instance guard, the hand-off between instances and the start-up exit codes,
// with real service processes.

#include "serviceprocess.h"
#include "verifyingclient.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDirIterator>
#include <QLocalSocket>
#include <QTest>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray lengthFrame(qint64 length)
{
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_6);
    stream << length;
    return frame;
}

// The block name: MD5 over the fixed text, the application, organisation and domain names
// and the user name, in Base64 with "/" as "_".
QByteArray blockServerName()
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(QByteArrayView("SingleApplication"));
    hash.addData(QByteArrayView("corvale-files"));
    hash.addData(QByteArrayView("Halvard"));
    hash.addData(QByteArrayView("halvard.example"));
    hash.addData(QByteArray(getpwuid(geteuid())->pw_name));
    return hash.result().toBase64().replace('/', '_');
}

QByteArray handshake(bool breakChecksum)
{
    const QByteArray name = blockServerName();
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_6);
    stream << quint32(name.size());
    stream.writeRawData(name.constData(), int(name.size()));
    stream << quint8(3) << quint32(7);
    quint16 crc = qChecksum(QByteArrayView(body));
    if (breakChecksum)
        crc ^= 1;
    stream << crc;
    return body;
}

// Writes bytes in pieces of the given size, each flushed on its own.
void writeInPieces(QLocalSocket& socket, const QByteArray& bytes, int piece)
{
    for (int i = 0; i < bytes.size(); i += piece) {
        socket.write(bytes.mid(i, piece));
        socket.waitForBytesWritten(60000);
        QThread::msleep(5);
    }
}

bool readAck(QLocalSocket& socket)
{
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(60000))
        return false;
    return socket.read(1) == "\n";
}

bool closedByPeer(QLocalSocket& socket)
{
    if (socket.state() == QLocalSocket::UnconnectedState)
        return true;
    socket.waitForDisconnected(60000);
    return socket.state() == QLocalSocket::UnconnectedState;
}

} // namespace

class TestInstanceProcesses : public QObject
{
    Q_OBJECT

private:
    // Starts a primary on a free port in home; null when it did not come up.
    std::unique_ptr<ServiceProcess> startPrimary(ServiceHome& home, quint16* portOut = nullptr)
    {
        const quint16 port = freeLoopbackPort();
        auto primary = std::make_unique<ServiceProcess>(home);
        if (!primary->start({ "-port", QString::number(port) }))
            return nullptr;
        if (!primary->waitForOutput(kStartedLine)) {
            qWarning().noquote() << primary->output();
            return nullptr;
        }
        if (portOut)
            *portOut = port;
        return primary;
    }

private slots:
    void plainSecondStartWakesThePrimaryAndExitsZero()
    {
        ServiceHome home;
        auto primary = startPrimary(home);
        QVERIFY(primary);
        QString out;
        QCOMPARE(runSecondStart(home, {}, &out), 0);
        QVERIFY2(
            out.contains("single_desktop_app_main: Application runs already"), qPrintable(out));
        QVERIFY(
            primary->waitForOutput("OrbApplication::onMessageReceived: wake-up message received"));
        // The second start never started a WebSocket server of its own.
        QVERIFY(!out.contains("OrbApplication::initApp: start"));
    }

    void deepLinkSecondStartHandsOverItsPathAndExitsZero()
    {
        ServiceHome home;
        auto primary = startPrimary(home);
        QVERIFY(primary);
        QCOMPARE(runSecondStart(home, { "-dl", "/a/b c.txt" }), 0);
        QVERIFY(primary->waitForOutput(
            "OrbApplication::onMessageReceived: deeplink queued for processing: /a/b c.txt"));
        // The same path again is a duplicate; the primary still answers.
        QCOMPARE(runSecondStart(home, { "--dl", "/a/b c.txt" }), 0);
        QVERIFY(primary->waitForOutput("deeplink not started immediately (busy or duplicate): "
                                       "/a/b c.txt"));
    }

    void deepLinkStartToAStoppedPrimaryExitsOne()
    {
        ServiceHome home;
        quint16 port = 0;
        auto primary = startPrimary(home, &port);
        QVERIFY(primary);
        QCOMPARE(::kill(pid_t(primary->pid()), SIGSTOP), 0);
        QString out;
        const int code = runSecondStart(home, { "-dl", "/x/y.txt" }, &out);
        ::kill(pid_t(primary->pid()), SIGCONT);
        QCOMPARE(code, 1);
        QVERIFY2(out.contains("sendMessage attempt 2 failed, retrying"), qPrintable(out));
        QVERIFY(out.contains("Secondary instance is terminating after a delivery failure: Failed "
                             "to deliver the command line parameters to the running app instance"));
        // Once it runs again the primary is still the primary. Its event loop first catches
        // up with what queued while it was stopped (a ping on its WebSocket server is answered),
        // as a plain second start gives up on a primary that does not answer in time.
        VerifyingClient client;
        QVERIFY2(client.connectAndPing(QStringLiteral("wss://127.0.0.1:%1").arg(port), 60000),
            qPrintable(primary->output()));
        QCOMPARE(runSecondStart(home, {}, &out), 0);
        QVERIFY2(out.contains("handleIsRunning: Send wakeup message: ok"), qPrintable(out));
        QVERIFY2(primary->waitForOutput("wake-up message received", 60000),
            qPrintable(primary->output()));
    }

    void busyWebSocketPortMakesThePrimaryExitThree()
    {
        ServiceHome home;
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
        ServiceProcess primary(home);
        QVERIFY(primary.start({ "-port", QString::number(busy.serverPort()) }));
        QCOMPARE(primary.waitForExit(), 3);
        const QString out = primary.output();
        QVERIFY(out.contains("OrbApplication::initApp: Failed to start WebSocket server"));
        QVERIFY(out.contains("application initialization failed (deterministic)"));
        // The failed primary gave up its record: the next start is primary again.
        auto next = startPrimary(home);
        QVERIFY(next);
    }

    void versionDowngradeMakesThePrimaryExitThree_data()
    {
        QTest::addColumn<QString>("lastVersion");
        QTest::addColumn<QString>("lastStage");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("line");
        QTest::newRow("higher stored version")
            << "2.27.0"
            << "RC1" << 3 << "OrbApplication::initApp: downgrade detected";
        QTest::newRow("stage changed, same version")
            << "2.26.0"
            << "RC0" << 3 << "OrbApplication::initApp: devstage changed without version upgrade";
        QTest::newRow("older stored version") << "2.25.9"
                                              << "RC0" << 0 << kStartedLine;
    }
    void versionDowngradeMakesThePrimaryExitThree()
    {
        QFETCH(QString, lastVersion);
        QFETCH(QString, lastStage);
        QFETCH(int, expected);
        QFETCH(QString, line);
        ServiceHome home;
        home.writeSetting("app/last_version", lastVersion);
        home.writeSetting("app/last_stage", lastStage);
        ServiceProcess primary(home);
        QVERIFY(primary.start({ "-port", QString::number(freeLoopbackPort()) }));
        if (expected == 3) {
            QCOMPARE(primary.waitForExit(), 3);
            QVERIFY2(primary.output().contains(line), qPrintable(primary.output()));
            // The refused start leaves the stored version as it was.
            QCOMPARE(home.readSetting("app/last_version").toString(), lastVersion);
        } else {
            QVERIFY(primary.waitForOutput(line));
        }
    }

    void endedPrimaryIsReplacedByTheNextStart_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("kill -9") << int(SIGKILL);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void endedPrimaryIsReplacedByTheNextStart()
    {
        QFETCH(int, signal);
        ServiceHome home;
        auto primary = startPrimary(home);
        QVERIFY(primary);
        const qint64 oldPid = primary->pid();
        QCOMPARE(::kill(pid_t(oldPid), signal), 0);
        QVERIFY(primary->process().waitForFinished(60000));
        auto next = startPrimary(home);
        QVERIFY(next);
        QVERIFY(next->output().contains(
            QStringLiteral("Primary instance (PID %1 ) is no longer running").arg(oldPid)));
        QCOMPARE(runSecondStart(home, {}), 0);
        QVERIFY(next->waitForOutput("wake-up message received"));
    }

    void instanceSocketIsPrivateToTheUser()
    {
        ServiceHome home;
        auto primary = startPrimary(home);
        QVERIFY(primary);
        const QStringList sockets = home.sockets();
        QCOMPARE(sockets.size(), 1);
        const QFileInfo info(home.runtimeDir() + "/" + sockets.first());
        QVERIFY(info.absoluteFilePath().toUtf8().size() < 108);
        QCOMPARE(info.permissions()
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());
    }

    // Without XDG_RUNTIME_DIR the socket goes to a private folder in the home folder: a folder
    // of the same name that another user made first in the temporary folder changes nothing.
    void withoutARuntimeFolderTheInstanceSocketLivesInTheHomeFolder()
    {
        ServiceHome home;
        home.unsetEnv("XDG_RUNTIME_DIR");
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        home.setEnv("TMPDIR", tmp.path());
        const QString taken = tmp.path() + QStringLiteral("/orbsync-%1").arg(::geteuid());
        if (::geteuid() == 0) {
            QVERIFY(QDir().mkdir(taken));
            QCOMPARE(::chown(QFile::encodeName(taken).constData(), 65534, 65534), 0);
        } else {
            // Not ours either: a link to a folder we do not control.
            QVERIFY(QFile::link(QStringLiteral("/"), taken));
        }

        auto primary = startPrimary(home);
        QVERIFY(primary);
        const QString folder = home.path() + QStringLiteral("/.orbsync");
        const QStringList sockets
            = QDir(folder).entryList({ QStringLiteral("sa_*") }, QDir::System);
        QVERIFY2(sockets.size() == 1, qPrintable(primary->output()));
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
        QCOMPARE(st.st_uid, ::geteuid());
        QCOMPARE(st.st_mode & 0777, 0700u);
        QCOMPARE(QDir(taken).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
            QStringList());

        // The hand-off works.
        QString output;
        QCOMPARE(runSecondStart(home, { "-dl", "/home/taken/report.txt" }, &output), 0);
        QVERIFY(primary->waitForOutput("deeplink queued for processing: /home/taken/report.txt"));
    }

    void rawClientWithBadFramesLeavesThePrimaryAnswering()
    {
        ServiceHome home;
        auto primary = startPrimary(home);
        QVERIFY(primary);
        QCOMPARE(home.sockets().size(), 1);
        const QString path = home.runtimeDir() + "/" + home.sockets().first();

        {
            // A handshake with a checksum off by one bit: closed without an acknowledgement.
            QLocalSocket socket;
            socket.connectToServer(path);
            QVERIFY(socket.waitForConnected(60000));
            const QByteArray body = handshake(true);
            socket.write(lengthFrame(body.size()));
            QVERIFY(readAck(socket));
            socket.write(body);
            socket.flush();
            // The close comes after anything the primary wrote: no acknowledgement among it.
            QVERIFY(closedByPeer(socket));
            QVERIFY(!socket.readAll().startsWith("\n"));
        }
        for (const qint64 length : { qint64(2 * 1024 * 1024), qint64(-1), qint64(1) << 62 }) {
            // An oversized or negative length: refused and closed.
            QLocalSocket socket;
            socket.connectToServer(path);
            QVERIFY(socket.waitForConnected(60000));
            socket.write(lengthFrame(length));
            socket.flush();
            QVERIFY2(closedByPeer(socket), qPrintable(QString::number(length)));
        }
        {
            // The same for a data message after a valid handshake.
            QLocalSocket socket;
            socket.connectToServer(path);
            QVERIFY(socket.waitForConnected(60000));
            const QByteArray body = handshake(false);
            socket.write(lengthFrame(body.size()));
            QVERIFY(readAck(socket));
            socket.write(body);
            QVERIFY(readAck(socket));
            socket.write(lengthFrame(1024 * 1024 + 1));
            socket.flush();
            QVERIFY(closedByPeer(socket));
        }
        {
            // Every frame split into pieces: one whole message arrives.
            QLocalSocket socket;
            socket.connectToServer(path);
            QVERIFY(socket.waitForConnected(60000));
            const QByteArray body = handshake(false);
            writeInPieces(socket, lengthFrame(body.size()), 3);
            QVERIFY(readAck(socket));
            writeInPieces(socket, body, 10);
            QVERIFY(readAck(socket));
            const QByteArray message = R"({"fullPathName":"/split/frames.txt","op":"dl"})";
            writeInPieces(socket, lengthFrame(message.size()), 5);
            QVERIFY(readAck(socket));
            writeInPieces(socket, message, 7);
            QVERIFY(readAck(socket));
            QVERIFY(primary->waitForOutput("deeplink queued for processing: /split/frames.txt"));
        }
        QVERIFY(primary->process().state() == QProcess::Running);
        QCOMPARE(runSecondStart(home, {}), 0);
        QVERIFY(primary->waitForOutput("wake-up message received"));
    }

    void unwritableInstanceRecordEndsTheStartInsteadOfHanging()
    {
        ServiceHome home;
        auto primary = startPrimary(home);
        QVERIFY(primary);
        QCOMPARE(::kill(pid_t(primary->pid()), SIGKILL), 0);
        QVERIFY(primary->process().waitForFinished(60000));
        QDirIterator it(home.path() + "/.local/share", { QStringLiteral("sa_*.dat") }, QDir::Files,
            QDirIterator::Subdirectories);
        QVERIFY(it.hasNext());
        const QString record = it.next();
        // A folder in place of the record: it can be neither read nor replaced.
        QVERIFY(QFile::remove(record));
        QVERIFY(QDir().mkpath(record));

        ServiceProcess next(home);
        QVERIFY(next.start({ "-port", QString::number(freeLoopbackPort()) }));
        const int code = next.waitForExit(60000);
        QVERIFY2(code == 1, qPrintable(next.output()));
        QVERIFY(next.output().contains("the instance metadata block cannot be reset"));
    }
};

QTEST_GUILESS_MAIN(TestInstanceProcesses)
#include "tst_instanceprocesses.moc"
