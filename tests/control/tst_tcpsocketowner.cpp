// Finding the owner of a TCP socket by its four-tuple: rows of the kernel's tcp and tcp6
// tables, and real loopback connections of this user, of another user and over IPv6.

#include "control/tcpsocketowner.h"

#include <QBuffer>
#include <QProcess>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

namespace {

const QByteArray kHeading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n";

// One row as the kernel prints it; the address fields are given as printed.
QByteArray row(int slot, const QByteArray& local, const QByteArray& remote, const char* state,
    uint uid, uint inode = 160107)
{
    return QStringLiteral("%1: %2 %3 %4 00000000:00000000 00:00000000 00000000 %5        0 %6 1 "
                          "00000000532d3222 20 0 0 10 -1\n")
        .arg(slot, 4)
        .arg(QString::fromLatin1(local), QString::fromLatin1(remote), QString::fromLatin1(state))
        .arg(uid, 5)
        .arg(inode)
        .toLatin1();
}

// The client end 127.0.0.1:42585 (A659) of a connection to our port 33120 (8160).
const QByteArray kClient4 = "0100007F:A659";
const QByteArray kServer4 = "0100007F:8160";
const QByteArray kClient6 = "0000000000000000FFFF00000100007F:A659";
const QByteArray kServer6 = "0000000000000000FFFF00000100007F:8160";

TcpSocketOwner::Endpoint endpoint(const char* address, quint16 port)
{
    return { QHostAddress(QString::fromLatin1(address)), port };
}

// A loopback client in another process, optionally as another user; it connects, says
// "connected" with its own port and waits for its standard input to close.
bool startClient(QProcess& process, quint16 port, bool asNobody, bool ipv6)
{
    const QString script = QStringLiteral("import socket, sys\n"
                                          "family = socket.AF_INET6 if %1 else socket.AF_INET\n"
                                          "host = '::ffff:127.0.0.1' if %1 else '127.0.0.1'\n"
                                          "s = socket.socket(family, socket.SOCK_STREAM)\n"
                                          "s.connect((host, %2))\n"
                                          "print('connected', s.getsockname()[1], flush=True)\n"
                                          "sys.stdin.read()\n")
                               .arg(ipv6 ? "True" : "False")
                               .arg(port);
    QStringList arguments;
    QString program = QStringLiteral("/usr/bin/python3");
    if (asNobody) {
        arguments << "--reuid=65534"
                  << "--regid=65534"
                  << "--clear-groups" << program;
        program = QStringLiteral("setpriv");
    }
    arguments << "-c" << script;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    return QTest::qWaitFor([&]() { return process.canReadLine(); }, 10000);
}

} // namespace

class TestTcpSocketOwner : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
            QSKIP("the rows below are written as a little-endian kernel prints them");
    }

    void findsTheClientRow_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<int>("expected"); // -1: not found

        const QByteArray serverRow = row(0, kServer4, kClient4, "01", 0);
        QTest::newRow("ipv4 client row")
            << kHeading + row(5, kClient4, kServer4, "01", 1000) << 1000;
        QTest::newRow("server row first, then the client's")
            << kHeading + serverRow + row(19, kClient4, kServer4, "01", 1000) << 1000;
        QTest::newRow("only our own accepted end: not the client") << kHeading + serverRow << -1;
        QTest::newRow("ipv4-mapped ipv6 client row")
            << kHeading + row(2, kClient6, kServer6, "01", 65534) << 65534;
        QTest::newRow("client row of uid 0") << kHeading + row(2, kClient4, kServer4, "01", 0) << 0;
        QTest::newRow("closing but not yet time-wait")
            << kHeading + row(2, kClient4, kServer4, "08", 1000) << 1000;
        QTest::newRow("time-wait rows carry no owner")
            << kHeading + row(2, kClient4, kServer4, "06", 0, 0) << -1;
        QTest::newRow("another client port")
            << kHeading + row(2, "0100007F:A65A", kServer4, "01", 1000) << -1;
        QTest::newRow("another server port")
            << kHeading + row(2, kClient4, "0100007F:8161", "01", 1000) << -1;
        QTest::newRow("another client address")
            << kHeading + row(2, "0200007F:A659", kServer4, "01", 1000) << -1;
        QTest::newRow("a listening socket on the client's port")
            << kHeading + row(0, kClient4, "00000000:0000", "0A", 1000) << -1;
        QTest::newRow("a true ipv6 address is not the mapped one")
            << kHeading + row(2, "00000000000000000000000001000000:A659", kServer6, "01", 1000)
            << -1;
        QTest::newRow("broken rows are skipped")
            << kHeading + "garbage\n" + "  1: 0100007F:XYZ 0100007F:8160 01\n"
                + "  2: 0100007F:A659 0100007F:8160 01 0:0 0:0 0 notanumber 0 1\n"
                + row(3, kClient4, kServer4, "01", 1000)
            << 1000;
        QTest::newRow("the first line is the heading, whatever it holds")
            << row(1, kClient4, kServer4, "01", 7) + row(2, kClient4, kServer4, "01", 1000) << 1000;
        QTest::newRow("empty table") << QByteArray() << -1;
        QTest::newRow("heading only") << kHeading << -1;
    }
    void findsTheClientRow()
    {
        QFETCH(QByteArray, table);
        QFETCH(int, expected);
        QBuffer buffer(&table);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        const std::optional<uint> owner = TcpSocketOwner::findInTable(
            buffer, endpoint("127.0.0.1", 0xA659), endpoint("127.0.0.1", 0x8160));
        if (expected < 0)
            QVERIFY2(!owner, qPrintable(QString::number(owner.value_or(0))));
        else
            QCOMPARE(owner, std::optional<uint>(uint(expected)));
    }

    void queryAddressesMayBeMappedToo()
    {
        QByteArray table = kHeading + row(5, kClient4, kServer4, "01", 1000);
        QBuffer buffer(&table);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        const auto owner = TcpSocketOwner::findInTable(
            buffer, endpoint("::ffff:127.0.0.1", 0xA659), endpoint("::ffff:127.0.0.1", 0x8160));
        QCOMPARE(owner, std::optional<uint>(1000));
    }

    // The kernel's own tables: the peer of an accepted connection is found with its owner.
    void peerOwnerOfRealConnections_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<bool>("ipv6");
        QTest::newRow("our user") << false << false;
        QTest::newRow("our user over a mapped ipv6 socket") << false << true;
        QTest::newRow("another user") << true << false;
        QTest::newRow("another user over a mapped ipv6 socket") << true << true;
    }
    void peerOwnerOfRealConnections()
    {
        QFETCH(bool, asNobody);
        QFETCH(bool, ipv6);
        if (asNobody && ::geteuid() != 0)
            QSKIP("running a client as another user needs root");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QVERIFY(startClient(client, server.serverPort(), asNobody, ipv6));
        const QList<QByteArray> said = client.readLine().trimmed().split(' ');
        QCOMPARE(said.value(0), QByteArray("connected"));
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(5000));
        QTcpSocket* accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        QCOMPARE(accepted->peerPort(), quint16(said.value(1).toUInt()));

        QString peerText;
        const auto owner = TcpSocketOwner::peerOwner(accepted->socketDescriptor(), &peerText);
        QCOMPARE(owner, std::optional<uint>(asNobody ? 65534u : uint(::geteuid())));
        QCOMPARE(peerText, QStringLiteral("127.0.0.1:%1").arg(accepted->peerPort()));
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(5000));
    }

    void descriptorWithoutPeerHasNoOwner()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QString peerText;
        QVERIFY(!TcpSocketOwner::peerOwner(server.socketDescriptor(), &peerText));
        QVERIFY(!TcpSocketOwner::peerOwner(-1));
    }
};

QTEST_GUILESS_MAIN(TestTcpSocketOwner)
#include "tst_tcpsocketowner.moc"
