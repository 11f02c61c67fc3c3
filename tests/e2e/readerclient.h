#pragma once

// A desktop app in a process of its own (wsabuse.py "reader") that reads only when told, for
// the end-to-end tests of apps that read slowly or not at all.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTest>

inline QString abuseScript()
{
    QFile file(QStringLiteral(ORB_TEST_SOURCE_DIR "/tests/e2e/wsabuse.py"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A desktop app that reads only when told (wsabuse.py "reader").
class ReaderClient
{
public:
    ReaderClient(quint16 port, int receiveBuffer)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this]() {
            while (m_process.canReadLine()) {
                m_lines << QString::fromUtf8(m_process.readLine()).chopped(1);
                if (m_lines.last().startsWith(QLatin1String("message ")))
                    ++m_messageCount;
            }
        });
        m_process.start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-c"), abuseScript(), QStringLiteral("reader"), QString::number(port),
                QString::number(receiveBuffer) });
    }
    ~ReaderClient()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    // The line came (without waiting).
    bool hasLine(const QString& line) const { return m_lines.contains(line); }
    // Waits for a line; true when it came.
    bool waitForLine(const QString& line, int timeoutMs = 60000)
    {
        return QTest::qWaitFor([&]() { return m_lines.contains(line); }, timeoutMs);
    }
    // Written at once: the test may wait next without an event loop.
    void command(const QString& line)
    {
        m_process.write((line + '\n').toUtf8());
        m_process.waitForBytesWritten(5000);
    }
    void send(const QString& type, const QJsonObject& payload)
    {
        command("send "
            + QString::fromUtf8(
                QJsonDocument(QJsonObject { { "type", type }, { "payload", payload } })
                    .toJson(QJsonDocument::Compact)));
    }
    // The messages read so far, in order.
    QStringList messages() const
    {
        QStringList out;
        for (const QString& line : m_lines) {
            if (line.startsWith(QLatin1String("message ")))
                out << QJsonDocument::fromJson(QStringLiteral("[%1]").arg(line.mid(8)).toUtf8())
                           .array()
                           .at(0)
                           .toString();
        }
        return out;
    }

    // How many messages were read so far (without parsing them).
    qsizetype messageCount() const { return m_messageCount; }

private:
    QProcess m_process;
    QStringList m_lines;
    qsizetype m_messageCount = 0;
};
