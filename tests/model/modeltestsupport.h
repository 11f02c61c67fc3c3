#pragma once

// Helpers of the model tests: JSON from compact text, and a private home with its own XDG
// folders and application names (set before the first settings object is made).

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace modeltest {

inline QJsonObject obj(const char* json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json);
    return doc.object();
}

inline QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline std::unique_ptr<QTemporaryDir> isolateHome()
{
    auto home = std::make_unique<QTemporaryDir>();
    const QString root = home->path();
    qputenv("HOME", QFile::encodeName(root));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/.cache")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/.local/share")));
    QCoreApplication::setOrganizationName(QStringLiteral("Halvard"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("halvard.example"));
    QCoreApplication::setApplicationName(QStringLiteral("corvale-files-model-test"));
    return home;
}

} // namespace modeltest
