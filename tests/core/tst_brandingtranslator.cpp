/*
 * Checks that translated texts have their ${NAME} variables filled from brand settings and that
 * translators are searched for and installed in the right order. The tests build a settings tree
 * in memory or read it from the embedded resources, create translators from it, and compare either
 * the variable map or what QCoreApplication::translate answers. Where real translation files
 * matter, small .ts files are compiled into temporary folders first. Installed translators are
 * shared by the whole application, so a test hands them to a member list that is emptied after it.
 */
#include "core/brandingtranslator.h"
#include "core/configmanager.h"
#include "core/orbresources.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One entry of a generated translation file. Tests write these as brace pairs, source text first.
struct Message
{
    QString source;
    QString translation;
};

// Compiles a translation file with the Qt release tool; empty text on success.
QString writeQm(const QString& folder, const QString& baseName, const QList<Message>& messages)
{
    // The context name is fixed, so lookups of these messages must pass "Ctx"; with another
    // context Qt would not find them.
    QString ts = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                                "<TS version=\"2.1\">\n<context><name>Ctx</name>\n");
    // Escaping keeps the XML well formed when a text holds <, > or &. Both texts go into one arg()
    // call, so a %1 or %2 inside a source text is not taken for a placeholder of the template.
    for (const Message& m : messages)
        ts += QStringLiteral("<message><source>%1</source><translation>%2</translation>"
                             "</message>\n")
                  .arg(m.source.toHtmlEscaped(), m.translation.toHtmlEscaped());
    ts += QStringLiteral("</context>\n</TS>\n");
    const QString tsPath = folder + QLatin1Char('/') + baseName + QStringLiteral(".ts");
    QFile file(tsPath);
    // Failures come back as text, so a caller comparing with QString() shows the reason in its
    // test output.
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write ") + tsPath;
    file.write(ts.toUtf8());
    // Closing flushes the buffered text to disk before the separate process reads it.
    file.close();

    QProcess tool;
    tool.start(QLibraryInfo::path(QLibraryInfo::BinariesPath) + QStringLiteral("/lrelease"),
        { QStringLiteral("-silent"), tsPath, QStringLiteral("-qm"),
            folder + QLatin1Char('/') + baseName + QStringLiteral(".qm") });
    // waitForFinished() is also false if the tool could not start or ran longer than 60 seconds.
    // The exit status is tested before the exit code because the code means nothing after a crash.
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0)
        return QStringLiteral("lrelease failed: ")
            + QString::fromLocal8Bit(tool.readAllStandardError());
    return QString();
}

// Smallest tree the tests share. It leaves out the revision, the organisation name and the crash
// report address, so tests can set them or check what happens without them.
ConfigManager brandTree()
{
    ConfigManager tree;
    tree.setString("brand/appName", "Corvale Files");
    tree.setString("brand/appNameInternal", "corvale-files");
    tree.setString("brand/baseUrl", "https://www.corvale.example");
    // This value is also the file name prefix of the brand's own translations: the install order
    // test names its file from it, followed by "_de".
    tree.setString("brand/brand", "halvard");
    // The templates refer to other variables, so their result depends on the translator's
    // language: ${LANG} becomes "de" for a German translator and "en" for the default English one.
    tree.setString("substitutions/URL_DOWNLOAD", "${APP_BASE_URL}/${LANG}/downloads");
    tree.setString("substitutions/URL_QUOTA_EXCEEDED", "${APP_BASE_URL}/${LANG}/faq/upgrade");
    return tree;
}

} // namespace

class TestBrandingTranslator : public QObject
{
    Q_OBJECT
private:
    // Translators the current test has installed. The test object owns them until cleanup()
    // deletes them.
    QList<QTranslator*> m_installed;

    // Looks for the same path that writeQm() starts. Tests that need compiled files skip
    // themselves when it is absent.
    bool haveReleaseTool() const
    {
        return QFileInfo::exists(
            QLibraryInfo::path(QLibraryInfo::BinariesPath) + QStringLiteral("/lrelease"));
    }

private slots:
    // Qt Test calls this after each test function, even a failed one. Without it a translator left
    // installed would answer lookups in the next test.
    void cleanup()
    {
        for (QTranslator* translator : std::as_const(m_installed)) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        m_installed.clear();
    }

    void brandVariablesComeFromTheTree()
    {
        ConfigManager tree = brandTree();
        tree.setString("brand/appRev", "abc123");
        BrandingTranslator translator(tree, "de", nullptr);
        const QMap<QString, QString> vars = translator.substitutor().variables();
        QCOMPARE(vars.value("APP_NAME"), QString("Corvale Files"));
        QCOMPARE(vars.value("APP_NAME_INTERNAL"), QString("corvale-files"));
        QCOMPARE(vars.value("APP_REV"), QString("abc123"));
        QCOMPARE(vars.value("LANG"), QString("de"));
        QCOMPARE(vars.value("URL_DOWNLOAD"), QString("https://www.corvale.example/de/downloads"));
        // Absent values are empty, the crash report address has its built-in fall-back.
        QVERIFY(vars.contains("ORG_NAME"));
        // value() gives an empty text for an unknown name too, so only the contains() check before
        // it proves that the variable is defined.
        QCOMPARE(vars.value("ORG_NAME"), QString());
        QCOMPARE(vars.value("CRASH_REPORT_EMAIL"),
            QString(BrandingTranslator::DEFAULT_CRASH_REPORT_EMAIL));
        // Accepts "Jan 5 2024" and "Jan 15 2024". Exactly one space may precede the day, so a
        // one-digit day padded with a second space would fail.
        QVERIFY(QRegularExpression("^[A-Z][a-z]{2} \\d{1,2} \\d{4}$")
                    .match(vars.value("BUILD_DATE"))
                    .hasMatch());
        QVERIFY(QRegularExpression("^\\d{2}:\\d{2}:\\d{2}$")
                    .match(vars.value("BUILD_TIME"))
                    .hasMatch());
        // The last term counts the entries under "substitutions", two in brandTree(). The total
        // only fits because neither of them reuses the name of a brand variable.
        QCOMPARE(vars.size(), 13 + 1 + 2);
    }

    // An entry under "substitutions" wins over the brand value of the same name and is itself
    // expanded: "Other ${LANG}" gives "Other fr".
    void substitutionEntryReplacesBrandVariable()
    {
        ConfigManager tree = brandTree();
        tree.setString("substitutions/APP_NAME", "Other ${LANG}");
        BrandingTranslator translator(tree, "fr", nullptr);
        QCOMPARE(translator.substitutor().variables().value("APP_NAME"), QString("Other fr"));
    }

    void embeddedResourcesExpandEveryTemplate()
    {
        // The configuration is read from a Qt resource path below, so the resources are set up
        // first.
        OrbResources::init();
        ConfigManager tree;
        tree.readConfigFile(":/config.json");
        BrandingTranslator translator(tree, "en", nullptr);
        const QMap<QString, QString> vars = translator.substitutor().variables();
        const QString base = vars.value("APP_BASE_URL");
        QVERIFY(base.startsWith("https://"));
        // Expected addresses are built from the base address found in the map, so the test holds
        // for another host. The login address has no language part, unlike this one.
        QCOMPARE(vars.value("URL_QUOTA_EXCEEDED"), base + "/en/faq/upgrade");
        QCOMPARE(vars.value("URL_WEB_APP_LOGIN"), base + "/app/#/login");
        QCOMPARE(vars.value("CRASH_REPORT_EMAIL"), tree.getString("brand/crashReportEmail"));
        // A "${" left in a value means a template names an unknown variable or a nested one was
        // not expanded.
        for (auto it = vars.cbegin(); it != vars.cend(); ++it)
            QVERIFY2(!it.value().contains("${"), qPrintable(it.key() + "=" + it.value()));
        QCOMPARE(vars.size(), 13 + 1 + 14);
    }

    // A null result tells Qt to ask the next translator, so a text without variables must give
    // null and not a copy of itself.
    void translateWithoutFileAnswersOnlyTextsWithVariables()
    {
        ConfigManager tree = brandTree();
        std::unique_ptr<BrandingTranslator> translator(
            BrandingTranslator::defaultEnglishTranslator(tree));
        QCOMPARE(translator->language(), QString("en"));
        // No file is loaded, yet the translator must not count as empty: installTranslator()
        // returns false for an empty one.
        QVERIFY(!translator->isEmpty());
        QVERIFY(translator->translate("Ctx", "plain text").isNull());
        QCOMPARE(translator->translate("Ctx", "Welcome to ${APP_NAME}"),
            QString("Welcome to Corvale Files"));
        // A lone $ is enough to get an answer, here the unchanged text. In the next case "$$" and
        // the %1 and %2 markers survive and only the ${...} part is replaced.
        QCOMPARE(translator->translate("Ctx", "Cost: 5$"), QString("Cost: 5$"));
        QCOMPARE(translator->translate("Ctx", "%1/~$$%2_XXXXXX.${APP_NAME_INTERNAL}"),
            QString("%1/~$$%2_XXXXXX.corvale-files"));
    }

    void candidateLanguages_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QStringList>("candidates");
        QTest::newRow("region and other")
            << QStringList { "de-AT", "fr" } << QStringList { "de-AT", "de", "fr" };
        // "de-AT" yields itself and "de", then the second entry yields "de" again. The repeat
        // stays in the list.
        QTest::newRow("duplicates kept")
            << QStringList { "de-AT", "de" } << QStringList { "de-AT", "de", "de" };
        // Only the part before the first dash is added, so "zh-Hant" is not a candidate.
        QTest::newRow("cut at first dash")
            << QStringList { "zh-Hant-TW" } << QStringList { "zh-Hant-TW", "zh" };
        QTest::newRow("english") << QStringList { "en-US", "de" }
                                 << QStringList { "en-US", "en", "de" };
        QTest::newRow("none") << QStringList {} << QStringList {};
    }
    void candidateLanguages()
    {
        QFETCH(QStringList, languages);
        QFETCH(QStringList, candidates);
        QCOMPARE(BrandingTranslator::candidateLanguages(languages), candidates);
    }

    void familySearchStopsAtEnglish()
    {
        if (!haveReleaseTool())
            QSKIP("lrelease is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(writeQm(dir.path(), "sync_de", { { "Hello", "Hallo ${APP_NAME} ${LANG}" } }),
            QString());
        ConfigManager tree = brandTree();

        // en-US, then en: English needs no file, so the German one is never looked for.
        QCOMPARE(BrandingTranslator::locateAndInstallTranslator(
                     tree, "sync_", dir.path(), { "en-US", "de" }),
            nullptr);
        // Nothing is installed yet, so Qt returns the source text. Had the search gone on to "de",
        // this would read "Hallo ...".
        QCOMPARE(QCoreApplication::translate("Ctx", "Hello"), QString("Hello"));

        // de-AT has no file of its own and falls back to de.
        BrandingTranslator* installed = BrandingTranslator::locateAndInstallTranslator(
            tree, "sync_", dir.path(), { "fr", "de-AT" });
        QVERIFY(installed);
        // Recorded before the comparisons, since a failing one leaves the function at once and
        // cleanup() must still find the translator.
        m_installed << installed;
        // The language is that of the file found, not the one asked for, so ${LANG} expands to
        // "de" and not "de-AT".
        QCOMPARE(installed->language(), QString("de"));
        QCOMPARE(QCoreApplication::translate("Ctx", "Hello"), QString("Hallo Corvale Files de"));
        // A text the file does not hold goes on to the next translator: none here.
        QCOMPARE(QCoreApplication::translate("Ctx", "Untranslated"), QString("Untranslated"));
    }

    void installOrderPutsBrandFamilyFirstAndEnglishLast()
    {
        if (!haveReleaseTool())
            QSKIP("lrelease is not installed");
        QTemporaryDir trl;
        QTemporaryDir qtDir;
        QVERIFY(trl.isValid() && qtDir.isValid());
        // The files overlap on purpose: "Hello" is in the brand and sync_ files, "Bye" in the
        // sync_ and Qt ones. Each shared text shows which of two translators is asked first, and
        // "Cancel" shows that the Qt file is still reached.
        QCOMPARE(writeQm(trl.path(), "sync_de",
                     { { "Hello", "sync: Hallo ${APP_NAME}" }, { "Bye", "sync: Tschuess" } }),
            QString());
        QCOMPARE(
            writeQm(trl.path(), "halvard_de", { { "Hello", "brand: Hallo ${LANG}" } }), QString());
        QCOMPARE(writeQm(qtDir.path(), "qt_de",
                     { { "Bye", "qt: Tschuess" }, { "Cancel", "Abbrechen" } }),
            QString());
        ConfigManager tree = brandTree();

        m_installed = BrandingTranslator::locateAndInstallAllTranslators(
            tree, { "de-DE" }, qtDir.path(), trl.path());
        QCOMPARE(m_installed.size(), 4); // qt_, English, sync_, halvard_ (no mac_ file)

        // Most recently installed first: brand family, sync_, mac_, English, Qt family.
        QCOMPARE(QCoreApplication::translate("Ctx", "Hello"), QString("brand: Hallo de"));
        QCOMPARE(QCoreApplication::translate("Ctx", "Bye"), QString("sync: Tschuess"));
        QCOMPARE(QCoreApplication::translate("Ctx", "Cancel"), QString("Abbrechen"));
        // No file holds it: the default English translator expands it, for the language en.
        QCOMPARE(QCoreApplication::translate("Ctx", "${URL_QUOTA_EXCEEDED}"),
            QString("https://www.corvale.example/en/faq/upgrade"));
        QCOMPARE(QCoreApplication::translate("Ctx", "no variables"), QString("no variables"));
    }

    void languageSettingReplacesSystemLanguages()
    {
        if (!haveReleaseTool())
            QSKIP("lrelease is not installed");
        QTemporaryDir trl;
        QVERIFY(trl.isValid());
        QCOMPARE(writeQm(trl.path(), "sync_de", { { "Hello", "Hallo" } }), QString());
        QCOMPARE(writeQm(trl.path(), "sync_it", { { "Hello", "Ciao" } }), QString());
        ConfigManager tree = brandTree();
        // Both language files exist, so an answer of "Hallo" would mean the passed system language
        // was used in spite of this setting.
        tree.setString("ui/language", "it");

        m_installed = BrandingTranslator::locateAndInstallAllTranslators(
            tree, { "de" }, QString(), trl.path());
        QCOMPARE(m_installed.size(), 2); // English and sync_it
        QCOMPARE(QCoreApplication::translate("Ctx", "Hello"), QString("Ciao"));
    }

    void withoutFilesOnlyEnglishIsInstalled()
    {
        QTemporaryDir empty;
        ConfigManager tree = brandTree();
        // Both folders are empty, so none of these languages finds a file. No compiled file is
        // needed, hence no skip here.
        m_installed = BrandingTranslator::locateAndInstallAllTranslators(
            tree, { "de-AT", "fr", "es", "it", "pt", "nl" }, empty.path(), empty.path());
        QCOMPARE(m_installed.size(), 1);
        // The list holds plain QTranslator pointers, so a cast is needed to ask for the language.
        QCOMPARE(static_cast<BrandingTranslator*>(m_installed.first())->language(), QString("en"));
        QCOMPARE(QCoreApplication::translate("Ctx", "${URL_DOWNLOAD}"),
            QString("https://www.corvale.example/en/downloads"));
    }
};

// Creates a QCoreApplication, which installing translators requires, but no GUI. The .moc include
// follows because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBrandingTranslator)
#include "tst_brandingtranslator.moc"
