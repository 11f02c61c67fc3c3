// Finding the owner of a TCP socket by its four-tuple: rows of the kernel's tcp and tcp6
// tables, and real loopback connections of this user, of another user and over IPv6.

#include "control/tcpsocketowner.h"

#include <QBuffer>
#include <QProcess>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Checks owner lookup at three depths: text tables fed to findInTable, hand-built netlink bytes
// fed to readDiagReply, and live loopback connections fed to askKernel and peerOwner. The helpers
// in this namespace build the first two inputs and start the outside client for the third.
// Throughout, the client's end is the local side of the wanted socket and our listening port is
// its remote side. An owner is expected only while the connection is opening or established, since
// a closing socket may show uid 0 whoever had it.
const QByteArray kHeading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n";

// One row as the kernel prints it; the address fields are given as printed.
QByteArray row(int slot, const QByteArray& local, const QByteArray& remote, const char* state,
    uint uid, uint inode = 160107)
{
    // The three-string arg() fills %2 to %4 in one pass. Split on blanks, the uid is the eighth
    // field of a row but the tenth word of the heading, because the heading names the queue and
    // timer columns separately while a row joins each pair with a colon.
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
// Four such words, each swapped by itself. The mapped prefix bytes 00 00 FF FF form the third word
// and so print as FFFF0000, followed by the IPv4 address as in the tcp table.
const QByteArray kClient6 = "0000000000000000FFFF00000100007F:A659";
const QByteArray kServer6 = "0000000000000000FFFF00000100007F:8160";

// A netlink message of the kernel's socket diagnostics with its body.
template <typename Body> QByteArray netlinkMessage(quint16 type, quint32 sequence, const Body& body)
{
    // The buffer has the padded size, so that messages can be joined with + and the next header
    // still starts on a 4-byte boundary, while nlmsg_len holds the unpadded length. The
    // value-initialised header and body leave unset fields zero. Body must be trivially copyable,
    // since its bytes are copied as they are.
    QByteArray out(NLMSG_SPACE(sizeof(Body)), '\0');
    nlmsghdr header {};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
    return out;
}

// One socket's record...
QByteArray diagRecord(quint32 sequence, int state, uint uid)
{
    inet_diag_msg message {};
    // Only family, state and uid are filled; the addresses and ports stay zero, so these records
    // can be told apart by sequence number but not by socket.
    message.idiag_family = AF_INET;
    message.idiag_state = quint8(state);
    message.idiag_uid = uid;
    return netlinkMessage(SOCK_DIAG_BY_FAMILY, sequence, message);
}

// ... or an error (0: an acknowledgement).
QByteArray diagError(quint32 sequence, int error)
{
    nlmsgerr body {};
    // Netlink carries errors as negative errno values, so callers pass -ENOENT rather than ENOENT.
    body.error = error;
    return netlinkMessage(NLMSG_ERROR, sequence, body);
}

// The port is in host order, as in 0xA659 for 42585.
TcpSocketOwner::Endpoint endpoint(const char* address, quint16 port)
{
    return { QHostAddress(QString::fromLatin1(address)), port };
}

// A loopback client in another process, optionally as another user; it connects, says
// "connected" with its own port and waits for its standard input to close.
bool startClient(QProcess& process, quint16 port, bool asNobody, bool ipv6)
{
    // arg() replaces both occurrences of %1, then %2 gets the port. The IPv6 variant connects to a
    // mapped address, so it reaches an IPv4 listener although its own socket is an IPv6 one.
    // Flushing matters: output to a pipe is buffered, and the parent would otherwise wait for a
    // line that stays in the client.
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
        // setpriv takes its own options first and then the program to run, so the interpreter
        // moves into the arguments before "-c" and the script are added. Changing ids this way
        // needs root, which the caller checks beforehand.
        arguments << "--reuid=65534"
                  << "--regid=65534"
                  << "--clear-groups" << program;
        program = QStringLiteral("setpriv");
    }
    arguments << "-c" << script;
    process.start(program, arguments);
    if (!process.waitForStarted(60000))
        return false;
    // Waiting here runs the event loop, so the server may already take in the connection before
    // this returns. The client's connect() does not depend on that: the kernel completes the
    // handshake for a listening socket by itself.
    return QTest::qWaitFor([&]() { return process.canReadLine(); }, 60000);
}

} // namespace

// Each function whose name ends in _data supplies the rows for the test of the same name without
// that ending. The tests share no state: each makes its own server, client and buffers.
class TestTcpSocketOwner : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and data row, so a big-endian machine skips the live
    // connections too, not just the written rows.
    void init()
    {
        if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
            QSKIP("the rows below are written as a little-endian kernel prints them");
    }

    void findsTheClientRow_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<int>("expected"); // -1: not found

        // Our accepted end is the same connection with the addresses swapped. It has uid 0 here,
        // so a lookup that mixed up the two directions would answer 0 instead of 1000 or nothing.
        const QByteArray serverRow = row(0, kServer4, kClient4, "01", 0);
        QTest::newRow("ipv4 client row")
            << kHeading + row(5, kClient4, kServer4, "01", 1000) << 1000;
        QTest::newRow("server row first, then the client's")
            << kHeading + serverRow + row(19, kClient4, kServer4, "01", 1000) << 1000;
        QTest::newRow("only our own accepted end: not the client") << kHeading + serverRow << -1;
        QTest::newRow("ipv4-mapped ipv6 client row")
            << kHeading + row(2, kClient6, kServer6, "01", 65534) << 65534;
        // Uid 0 is a valid answer and must stay distinct from "not found"; hence the optional
        // result and -1 in the expected column.
        QTest::newRow("client row of uid 0") << kHeading + row(2, kClient4, kServer4, "01", 0) << 0;
        QTest::newRow("on its way: SYN_RECV")
            << kHeading + row(2, kClient4, kServer4, "03", 1000) << 1000;
        // The state column is hexadecimal: 01 is ESTABLISHED, 03 SYN_RECV, 05 FIN_WAIT2, 06
        // TIME_WAIT, 08 CLOSE_WAIT and 0A LISTEN. This row matches both endpoints and has a real
        // uid, so the state alone must rule it out.
        QTest::newRow("closing: no trusted owner")
            << kHeading + row(2, kClient4, kServer4, "08", 1000) << -1;
        QTest::newRow("time-wait rows carry no owner")
            << kHeading + row(2, kClient4, kServer4, "06", 0, 0) << -1;
        QTest::newRow("a closed client's FIN_WAIT2 stand-in shows uid 0")
            << kHeading + row(2, kClient4, kServer4, "05", 0, 0) << -1;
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
        // The rows fail in different ways: too few fields, a port that is not hexadecimal, and
        // matching endpoints with an unreadable uid. The last matters most, as a failed number
        // conversion in Qt yields 0, which would pass for root. The search has to go on to the
        // good row after them.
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
        // Absence is tested apart from the value. value_or() lets the failure message be built
        // even when there is no owner, where dereferencing the optional would be undefined.
        if (expected < 0)
            QVERIFY2(!owner, qPrintable(QString::number(owner.value_or(0))));
        else
            QCOMPARE(owner, std::optional<uint>(uint(expected)));
    }

    // The kernel's answer to the query of one socket: its owner only in a live state.
    void readsTheKernelsReply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("owner"); // -1: none
        // The enumerators are kept as int because the column type is int; the test converts the
        // reply's kind in the same way before comparing.
        const int socket = TcpSocketOwner::DiagReply::Socket;
        const int notFound = TcpSocketOwner::DiagReply::NotFound;
        const int failed = TcpSocketOwner::DiagReply::Failed;
        const int us = int(::geteuid());
        QTest::newRow("established, another user") << diagRecord(7, 1, 65534) << socket << 65534;
        QTest::newRow("established, our user") << diagRecord(7, 1, uint(us)) << socket << us;
        QTest::newRow("established, uid 0") << diagRecord(7, 1, 0) << socket << 0;
        QTest::newRow("SYN_SENT") << diagRecord(7, 2, 1000) << socket << 1000;
        // From here to "listening" the kind is still Socket although no owner is expected: the
        // record was read correctly, but its state denies an owner. States are decimal here, so
        // LISTEN is 10.
        QTest::newRow("TIME_WAIT shows uid 0") << diagRecord(7, 6, 0) << socket << -1;
        QTest::newRow("closed client's FIN_WAIT2 stand-in") << diagRecord(7, 5, 0) << socket << -1;
        QTest::newRow("FIN_WAIT1 of another user") << diagRecord(7, 4, 65534) << socket << -1;
        QTest::newRow("CLOSE_WAIT") << diagRecord(7, 8, 1000) << socket << -1;
        QTest::newRow("listening") << diagRecord(7, 10, 1000) << socket << -1;
        // Only ENOENT means that the socket does not exist. Other errors say nothing about the
        // socket and must come out as Failed.
        QTest::newRow("not found") << diagError(7, -ENOENT) << notFound << -1;
        QTest::newRow("not permitted") << diagError(7, -EPERM) << failed << -1;
        QTest::newRow("not supported") << diagError(7, -EOPNOTSUPP) << failed << -1;
        // An error of 0 is no answer yet, so reading must go on to the next message, which starts
        // at byte 36 (a 16-byte header and a 20-byte body).
        QTest::newRow("acknowledgement, then the record")
            << diagError(7, 0) + diagRecord(7, 1, 1000) << socket << 1000;
        // The stale record has uid 0 on purpose: ignoring its sequence number 6 would report root
        // instead of 1000.
        QTest::newRow("another query's answer first")
            << diagRecord(6, 1, 0) + diagRecord(7, 1, 1000) << socket << 1000;
        QTest::newRow("only another query's answer") << diagRecord(6, 1, 1000) << failed << -1;
        QTest::newRow("end of a dump") << [] {
            QByteArray done = diagError(7, 0);
            reinterpret_cast<nlmsghdr*>(done.data())->nlmsg_type = NLMSG_DONE;
            return done;
        }() << failed << -1;
        // A whole record is 88 bytes, 16 of header and 72 of body. The cut leaves 24 bytes of the
        // body while nlmsg_len still claims 88.
        QTest::newRow("record cut short") << diagRecord(7, 1, 1000).left(40) << failed << -1;
        QTest::newRow("length beyond the data") << [] {
            QByteArray record = diagRecord(7, 1, 1000);
            reinterpret_cast<nlmsghdr*>(record.data())->nlmsg_len = 4096;
            return record;
        }() << failed << -1;
        // A length of 3 cannot even cover the 16-byte header, so the message must be rejected
        // before its body is located or the next message is looked for.
        QTest::newRow("length below a header") << [] {
            QByteArray record = diagRecord(7, 1, 1000);
            reinterpret_cast<nlmsghdr*>(record.data())->nlmsg_len = 3;
            return record;
        }() << failed << -1;
        QTest::newRow("empty") << QByteArray() << failed << -1;
    }
    void readsTheKernelsReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, kind);
        QFETCH(int, owner);
        // The 7 is the sequence number of the supposed query and has to agree with the one used in
        // the data rows.
        const TcpSocketOwner::DiagReply read = TcpSocketOwner::readDiagReply(reply, 7);
        QCOMPARE(int(read.kind), kind);
        if (owner < 0)
            QVERIFY2(!read.owner(), qPrintable(QString::number(read.owner().value_or(0))));
        else
            QCOMPARE(read.owner(), std::optional<uint>(uint(owner)));
    }

    void queryAddressesMayBeMappedToo()
    {
        // The reverse of the mapped row above: here the table holds plain IPv4 and the query is
        // mapped, so both sides have to be brought to one form before they are compared.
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
        // The check comes before any process is started. Without root only the "our user" rows
        // run.
        if (asNobody && ::geteuid() != 0)
            QSKIP("running a client as another user needs root");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QProcess client;
        // Errors of the interpreter or setpriv go to the test's own output and stay out of the
        // line read from the client below.
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QVERIFY(startClient(client, server.serverPort(), asNobody, ipv6));
        const QList<QByteArray> said = client.readLine().trimmed().split(' ');
        QCOMPARE(said.value(0), QByteArray("connected"));
        // The connection may have been taken in while startClient() ran the event loop. Waiting
        // unconditionally would then wait for a second one that never comes.
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(60000));
        QTcpSocket* accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        // Ties the accepted socket to the client just started, so the owner checked below belongs
        // to the right process.
        QCOMPARE(accepted->peerPort(), quint16(said.value(1).toUInt()));

        QString peerText;
        const auto owner = TcpSocketOwner::peerOwner(accepted->socketDescriptor(), &peerText);
        QCOMPARE(owner, std::optional<uint>(asNobody ? 65534u : uint(::geteuid())));
        // The peer is written as plain IPv4 in the mapped rows too, since the listener and its
        // accepted socket are IPv4.
        QCOMPARE(peerText, QStringLiteral("127.0.0.1:%1").arg(accepted->peerPort()));
        // End of input lets the script finish, which closes its socket. This has to follow the
        // lookup, which needs the connection still established.
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(60000));
    }

    // The kernel answers for one socket: its owner, whatever the machine's other sockets.
    void kernelAnswersForTheClientsSocket()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(60000));
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(60000));
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        QVERIFY(accepted);
        const auto clientEnd = endpoint("127.0.0.1", client.localPort());
        const auto serverEnd = endpoint("127.0.0.1", server.serverPort());
        // The client's end goes first, as the local side. Swapping the arguments would ask for our
        // accepted socket, and with both ends in this process the uid would not reveal the
        // mistake.
        const TcpSocketOwner::DiagReply reply = TcpSocketOwner::askKernel(clientEnd, serverEnd);
        if (reply.kind == TcpSocketOwner::DiagReply::Failed)
            QSKIP("this kernel has no socket diagnostics over netlink");
        QCOMPARE(int(reply.kind), int(TcpSocketOwner::DiagReply::Socket));
        QCOMPARE(reply.state, 1);
        QCOMPARE(reply.owner(), std::optional<uint>(uint(::geteuid())));
        // Mapped addresses ask the same.
        QCOMPARE(TcpSocketOwner::askKernel(endpoint("::ffff:127.0.0.1", client.localPort()),
                     endpoint("::ffff:127.0.0.1", server.serverPort()))
                     .owner(),
            std::optional<uint>(uint(::geteuid())));
        // A port nobody uses.
        QCOMPARE(int(TcpSocketOwner::askKernel(endpoint("127.0.0.1", 1), serverEnd).kind),
            int(TcpSocketOwner::DiagReply::NotFound));

        // The client closes first: its end lingers as a FIN_WAIT2 stand-in (and TIME_WAIT
        // later), which shows uid 0, the superuser's, whoever owned it: no owner, also for a
        // service that runs as root. Our end is kept as a bare descriptor, as the server keeps
        // it (a QTcpSocket would close on the client's end of the stream).
        const int ours = ::dup(int(accepted->socketDescriptor()));
        // The duplicate refers to the same connection, so it stays open on our side even if the
        // QTcpSocket closes its own descriptor. Were our side closed fully, the client's end would
        // move on from FIN_WAIT2 and the state awaited below could be missed.
        QVERIFY(ours >= 0);
        client.disconnectFromHost();
        // Closing takes effect through the event loop and an exchange with the peer, so the kernel
        // is asked repeatedly until the state is 5, FIN_WAIT2.
        QTRY_COMPARE_WITH_TIMEOUT(TcpSocketOwner::askKernel(clientEnd, serverEnd).state, 5, 60000);
        const TcpSocketOwner::DiagReply closed = TcpSocketOwner::askKernel(clientEnd, serverEnd);
        QCOMPARE(int(closed.kind), int(TcpSocketOwner::DiagReply::Socket));
        // The raw uid field does read 0 here; only owner(), which takes the state into account,
        // tells this from a live socket of root.
        QCOMPARE(closed.uid, 0u);
        QVERIFY(!closed.owner());
        QVERIFY(!TcpSocketOwner::peerOwner(ours));
        ::close(ours);
    }

    void descriptorWithoutPeerHasNoOwner()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QString peerText;
        // A listening socket has a local address but no peer, so there is no four-tuple to look
        // up. The next call covers an invalid descriptor and leaves out the optional text
        // argument.
        QVERIFY(!TcpSocketOwner::peerOwner(server.socketDescriptor(), &peerText));
        QVERIFY(!TcpSocketOwner::peerOwner(-1));
    }
};

// The sockets and QProcess need an application object with an event loop but no display, which the
// guiless main provides.
QTEST_GUILESS_MAIN(TestTcpSocketOwner)
#include "tst_tcpsocketowner.moc"
