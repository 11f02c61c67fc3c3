/*
 * Puts brand and configuration values into the `$` variables of user-visible text, and installs
 * the translations that suit the user's languages. locateAndInstallAllTranslators settles the
 * language list, then locateAndInstallTranslator tries it once per file prefix and wraps the first
 * file that loads. One more instance, without a file, serves the English source text. Qt asks
 * installed translators from the newest to the oldest until one gives a non-null result, so the
 * order of installation and the null results of translate together decide which text is shown.
 */
#include "core/brandingtranslator.h"

#include "core/configmanager.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QtDebug>

const char* const BrandingTranslator::DEFAULT_CRASH_REPORT_EMAIL = "support@halvard.example";

namespace {
QString brandValue(const ConfigManager& config, const char* key)
{
    return config.getString(QStringLiteral("brand/") + QLatin1String(key));
}
} // namespace

// Takes ownership of translator, which may be null, by becoming its parent. The new object has no
// parent itself, and installing it does not hand it to Qt, so its creator stays responsible for
// it.
BrandingTranslator::BrandingTranslator(
    ConfigManager& config, QString language, QTranslator* translator)
    : QTranslator(nullptr)
    , m_translator(translator)
    , m_language(std::move(language))
{
    if (m_translator)
        m_translator->setParent(this);

    m_substitutor.add({
        { QStringLiteral("APP_NAME_INTERNAL"), brandValue(config, "appNameInternal") },
        { QStringLiteral("APP_NAME"), brandValue(config, "appName") },
        { QStringLiteral("SERVICE_NAME"), brandValue(config, "serviceName") },
        { QStringLiteral("APP_VERSION"), brandValue(config, "appVersion") },
        { QStringLiteral("APP_DEVSTAGE"), brandValue(config, "devstage") },
        { QStringLiteral("APP_BASE_URL"), brandValue(config, "baseUrl") },
        { QStringLiteral("APP_REV"), brandValue(config, "appRev") },
        { QStringLiteral("BUILD_DATE"), buildDate() },
        { QStringLiteral("BUILD_TIME"), buildTime() },
        { QStringLiteral("ORG_NAME"), brandValue(config, "orgName") },
        { QStringLiteral("ORG_NAME_SHORT"), brandValue(config, "orgNameShort") },
        { QStringLiteral("EXECUTABLE_NAME"), brandValue(config, "executable") },
        { QStringLiteral("CRASH_REPORT_EMAIL"),
            config.getString(QStringLiteral("brand/crashReportEmail"),
                QString::fromLatin1(DEFAULT_CRASH_REPORT_EMAIL)) },
    });
    // Reads the member because the language parameter was moved from in the initialiser list.
    m_substitutor.add({ { QStringLiteral("LANG"), m_language } });
    m_substitutor.add(config.selectGroup(QStringLiteral("substitutions")).toStringMap());
}

QString BrandingTranslator::translate(
    const char* context, const char* sourceText, const char* disambiguation, int n) const
{
    if (m_translator) {
        const QString translation = m_translator->translate(context, sourceText, disambiguation, n);
        // Null, unlike an empty string, sends Qt on to the next translator, so it must be passed
        // on as it is.
        if (translation.isNull())
            return translation;
        return m_substitutor.substituteVariables(translation);
    }
    const QString source = QString::fromUtf8(sourceText);
    // Text without a '$' has nothing to replace. Returning it unchanged would end Qt's search
    // here, and the Qt translations installed before the English translator would never be
    // reached.
    if (!source.contains(QLatin1Char('$')))
        return QString();
    return m_substitutor.substituteVariables(source);
}

// The file is loaded into the wrapped translator, never into this object, so the inherited answer
// would be "empty" and installTranslator would report failure.
bool BrandingTranslator::isEmpty() const
{
    return false;
}

BrandingTranslator* BrandingTranslator::defaultEnglishTranslator(ConfigManager& config)
{
    return new BrandingTranslator(config, QStringLiteral("en"), nullptr);
}

// Follows each language with its part before the first dash: "de-AT" gives "de-AT", "de", and
// "zh-Hant-TW" gives "zh-Hant-TW", "zh". Order is preference, and duplicates stay.
QStringList BrandingTranslator::candidateLanguages(const QStringList& languages)
{
    QStringList candidates;
    for (const QString& language : languages) {
        candidates << language;
        const int dash = int(language.indexOf(QLatin1Char('-')));
        if (dash >= 0)
            candidates << language.left(dash);
    }
    return candidates;
}

BrandingTranslator* BrandingTranslator::locateAndInstallTranslator(
    ConfigManager& config, QString prefix, QString directory, QStringList languages)
{
    for (const QString& candidate : candidateLanguages(languages)) {
        auto* loaded = new QTranslator();
        const QString fileName = prefix + candidate;
        if (loaded->load(fileName, directory)) {
            qInfo("BrandingTranslator::locateAndInstallTranslator: lang=%s: translation loaded: "
                  "'%s/%s'",
                qUtf8Printable(candidate), qUtf8Printable(directory), qUtf8Printable(fileName));
            auto* translator = new BrandingTranslator(config, candidate, loaded);
            QCoreApplication::installTranslator(translator);
            return translator;
        }
        delete loaded;
        // Ends the search even when languages follow: for "en-US", "de" the candidates are
        // "en-US", "en", "de", and without an English file "de" is never tried, so the source text
        // stays.
        if (candidate == QLatin1String("en"))
            return nullptr; // English needs no file
    }
    return nullptr;
}

QList<QTranslator*> BrandingTranslator::locateAndInstallAllTranslators(ConfigManager& config)
{
    return locateAndInstallAllTranslators(config, QLocale::system().uiLanguages(),
        QLibraryInfo::path(QLibraryInfo::TranslationsPath), QStringLiteral(":/trl"));
}

QList<QTranslator*> BrandingTranslator::locateAndInstallAllTranslators(ConfigManager& config,
    const QStringList& systemLanguages, const QString& qtDirectory,
    const QString& resourceDirectory)
{
    const QLocale system = QLocale::system();
    qInfo("BrandingTranslator::locateAndInstallAllTranslators: system format: date: '%s' "
          "time: '%s'",
        qUtf8Printable(system.dateFormat(QLocale::LongFormat)),
        qUtf8Printable(system.timeFormat(QLocale::LongFormat)));

    QStringList languages;
    const QString configured = config.getString(QStringLiteral("ui/language"));
    if (!configured.isEmpty()) {
        qInfo("BrandingTranslator::locateAndInstallAllTranslators: Set language by settings: %s",
            qUtf8Printable(configured));
        languages << configured;
    } else {
        // candidateLanguages splits at dashes only, so "pt_BR" must become "pt-BR" to yield "pt"
        // as well.
        for (const QString& language : systemLanguages)
            languages << QString(language).replace(QLatin1Char('_'), QLatin1Char('-'));
    }
    // Seven languages are logged as the first five and "... (7 languages)"; five or fewer are not
    // logged here.
    if (languages.size() >= 6) {
        qInfo("BrandingTranslator::locateAndInstallAllTranslators: ui languages: %s",
            qUtf8Printable(QStringList(languages.mid(0, 5)).join(QLatin1Char(','))
                + QStringLiteral(",... (%1 languages)").arg(languages.size())));
    }

    QList<QTranslator*> installed;
    auto keep = [&installed](QTranslator* translator) {
        if (translator)
            installed << translator;
    };
    // Installed first, so asked last. The brand's file, installed at the end, is asked first and
    // overrides the same text in the others.
    keep(locateAndInstallTranslator(config, QStringLiteral("qt_"), qtDirectory, languages));
    BrandingTranslator* english = defaultEnglishTranslator(config);
    QCoreApplication::installTranslator(english);
    keep(english);
    keep(locateAndInstallTranslator(config, QStringLiteral("mac_"), resourceDirectory, languages));
    keep(locateAndInstallTranslator(config, QStringLiteral("sync_"), resourceDirectory, languages));
    const QString brandFamily = config.getString(QStringLiteral("brand/brand"));
    qInfo("BrandingTranslator::locateAndInstallAllTranslators: Install %s",
        qUtf8Printable(brandFamily));
    keep(locateAndInstallTranslator(
        config, brandFamily + QLatin1Char('_'), resourceDirectory, languages));

    // This text has no '$', so the English translator passes on it; the log shows a translation
    // from a loaded file or the sentence itself.
    qInfo("BrandingTranslator::locateAndInstallAllTranslators: Translation test: %s",
        qUtf8Printable(
            QCoreApplication::translate("BrandingTranslator", "This sentence is in English.")));
    return installed;
}

QString BrandingTranslator::brand()
{
    return QStringLiteral("halvard");
}

QString BrandingTranslator::buildDate()
{
    // __DATE__ pads a one-digit day with a blank ("Jun  4 2026").
    return QString::fromLatin1(__DATE__).simplified();
}

// Fixed when this source file is compiled, as is the date, so a build that does not recompile it
// keeps the old value.
QString BrandingTranslator::buildTime()
{
    return QString::fromLatin1(__TIME__);
}
