#ifndef ORB_CORE_BRANDINGTRANSLATOR_H
#define ORB_CORE_BRANDINGTRANSLATOR_H

#include "core/substitutor.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTranslator>

class ConfigManager;

// A translator that replaces the brand variables (${APP_NAME}, ${URL_DOWNLOAD}, ...) in every
// text that passes through the translation machinery. It wraps at most one loaded translation
// file; without one it answers only texts that hold a "$". Const operations serve every thread.
class BrandingTranslator : public QTranslator
{
    Q_OBJECT
public:
    // Takes translator (may be null) as its child. The configuration is read only here.
    BrandingTranslator(ConfigManager& config, QString language, QTranslator* translator);

    QString translate(const char* context, const char* sourceText,
        const char* disambiguation = nullptr, int n = -1) const override;
    // Always false, so the translation machinery consults this translator without a file.
    bool isEmpty() const override;

    const Substitutor& substitutor() const { return m_substitutor; }
    QString language() const { return m_language; }

    // A new translator for "en" without a wrapped translator; the caller owns it.
    static BrandingTranslator* defaultEnglishTranslator(ConfigManager& config);

    // The file-name candidates for the languages: each language, then (when it has a "-") its
    // part before the first "-". Duplicates are kept.
    static QStringList candidateLanguages(const QStringList& languages);

    // Installs at most one translator for the family prefix from directory. Returns the
    // installed translator, null when none was installed.
    static BrandingTranslator* locateAndInstallTranslator(
        ConfigManager& config, QString prefix, QString directory, QStringList languages);

    // Decides the languages ("ui/language", else the system's) and installs every family in
    // the fixed order. Returns the installed translators in installation order.
    static QList<QTranslator*> locateAndInstallAllTranslators(ConfigManager& config);
    // The same with the system languages and the two folders given (qtDirectory for the "qt_"
    // family, resourceDirectory for the others).
    static QList<QTranslator*> locateAndInstallAllTranslators(ConfigManager& config,
        const QStringList& systemLanguages, const QString& qtDirectory,
        const QString& resourceDirectory);

    // The brand key, "halvard".
    static QString brand();

    // The build date as "Mon D YYYY" and the build time as "hh:mm:ss".
    static QString buildDate();
    static QString buildTime();

    // Used for CRASH_REPORT_EMAIL when the configuration has no "brand/crashReportEmail".
    static const char* const DEFAULT_CRASH_REPORT_EMAIL;

private:
    QTranslator* m_translator = nullptr;
    QString m_language;
    Substitutor m_substitutor;
};

#endif // ORB_CORE_BRANDINGTRANSLATOR_H
