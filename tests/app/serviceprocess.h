#pragma once

// Runs the service binary as a real process with a home and XDG folders of its own.

#include "core/orbsettings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

class ServiceHome
{
public:
    ServiceHome()
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString path() const { return m_dir.path(); }
    QString runtimeDir() const { return m_dir.path() + QStringLiteral("/run"); }
    QString settingsFile() const
    {
        return m_dir.path() + QStringLiteral("/.config/Halvard/corvale-files.json");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path());
        env.insert("XDG_CONFIG_HOME", path() + "/.config");
        env.insert("XDG_DATA_HOME", path() + "/.local/share");
        env.insert("XDG_CACHE_HOME", path() + "/.cache");
        env.insert("XDG_RUNTIME_DIR", runtimeDir());
        env.insert("LC_ALL", "C.UTF-8");
        for (auto it = m_extraEnv.constBegin(); it != m_extraEnv.constEnd(); ++it)
            env.insert(it.key(), it.value());
        for (const QString& name : m_removedEnv)
            env.remove(name);
        return env;
    }
    void setEnv(const QString& name, const QString& value) { m_extraEnv.insert(name, value); }
    // Leaves a variable out of the service's environment.
    void unsetEnv(const QString& name) { m_removedEnv.insert(name); }

    // Stores a setting in the service's settings file (in its own typed format).
    void writeSetting(const QString& key, const QVariant& value)
    {
        QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(settingsFile()));
        settings->setValue(key, value);
        settings->sync();
    }
    QVariant readSetting(const QString& key)
    {
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(settingsFile()));
        return settings->value(key);
    }

    // The instance sockets in the private runtime folder.
    QStringList sockets() const
    {
        return QDir(runtimeDir()).entryList({ QStringLiteral("sa_*") }, QDir::System);
    }

private:
    QTemporaryDir m_dir;
    QHash<QString, QString> m_extraEnv;
    QSet<QString> m_removedEnv;
};

class ServiceProcess
{
public:
    explicit ServiceProcess(const ServiceHome& home)
    {
        m_process.setProcessEnvironment(home.environment());
        m_process.setWorkingDirectory(home.path());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~ServiceProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(60000);
        }
    }

    static QString binary() { return QStringLiteral(ORB_TEST_BINARY_DIR "/CorvaleFiles"); }

    bool start(const QStringList& args)
    {
        m_process.start(binary(), args);
        return m_process.waitForStarted(60000);
    }

    // Waits until the output holds text (true) or the process ends / time runs out (false).
    bool waitForOutput(const QString& text, int timeoutMs = 60000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            m_output += m_process.readAll();
            if (QString::fromUtf8(m_output).contains(text))
                return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
    }
    // Waits for the end; the exit code, or -1 when it did not end in time or crashed.
    int waitForExit(int timeoutMs = 60000)
    {
        if (!m_process.waitForFinished(timeoutMs))
            return -1;
        m_output += m_process.readAll();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QString output()
    {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }
    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};

// A port on 127.0.0.1 that was free a moment ago.
// A loopback port that is free now, for a service to listen on. It lies below the kernel's range
// of ephemeral ports: one from that range may be handed to another process's connection (the
// tests run side by side) before the service binds it.
inline quint16 freeLoopbackPort()
{
    int ephemeralLow = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> bounds = range.readAll().simplified().split(' ');
        bool ok = false;
        const int low = bounds.value(0).toInt(&ok);
        if (ok && low > 12000)
            ephemeralLow = low;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const quint16 port = quint16(QRandomGenerator::global()->bounded(10000, ephemeralLow));
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, port))
            return port;
    }
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Runs a whole second start and returns its exit code.
inline int runSecondStart(
    const ServiceHome& home, const QStringList& args, QString* output = nullptr)
{
    ServiceProcess second(home);
    if (!second.start(args))
        return -2;
    const int code = second.waitForExit(60000);
    if (output)
        *output = second.output();
    return code;
}

inline const char* kStartedLine = "OrbApplication::initApp: finished";
