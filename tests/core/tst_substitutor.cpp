/*
 * Checks how ${NAME} references are replaced, in text handed to a look-up and inside the variable
 * values themselves. Values are expanded when a Substitutor is built or receives more variables,
 * while a look-up makes a single pass and inserts the stored values as they are. Expected warnings
 * are announced with ignoreMessage before the call that emits them, and an announced message that
 * fails to arrive fails the test. Two tests feed in values that refer to themselves, to show that
 * expansion ends within its bounds.
 */
#include "core/substitutor.h"

#include <QRegularExpression>
#include <QtTest>

using Vars = QMap<QString, QString>;
// Registers the map so that it can travel through QVariant as a test column. The alias is needed
// because the comma in QMap<QString, QString> would split the macro's argument.
Q_DECLARE_METATYPE(Vars)

class TestSubstitutor : public QObject
{
    Q_OBJECT
private slots:
    void substituteReplacesKnownReferencesOnly_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("warnedName"); // name of the unknown-name warning; "-": none

        QTest::newRow("plain reference") << "Welcome to ${APP_NAME}"
                                         << "Welcome to Corvale Files" << true << "-";
        QTest::newRow("no dollar") << "nothing here"
                                   << "nothing here" << true << "-";
        QTest::newRow("empty") << QString() << QString() << true << "-";
        // A dollar sign starts a reference just when a brace follows, so lone and doubled ones are
        // copied without clearing ok.
        QTest::newRow("dollar at end") << "Cost: 5$"
                                       << "Cost: 5$" << true << "-";
        QTest::newRow("dollar at start") << "$5"
                                         << "$5" << true << "-";
        QTest::newRow("double dollar") << "a$$b"
                                       << "a$$b" << true << "-";
        QTest::newRow("download template keeps $$")
            << "%1/~$$%2_XXXXXX.${APP_NAME_INTERNAL}"
            << "%1/~$$%2_XXXXXX.corvale-files" << true << "-";
        // There is no escape by doubling: the first dollar is copied, and the second still opens
        // the reference.
        QTest::newRow("dollar before reference") << "$${APP_NAME}"
                                                 << "$Corvale Files" << true << "-";
        QTest::newRow("two references") << "${APP_NAME} (${APP_NAME_INTERNAL})"
                                        << "Corvale Files (corvale-files)" << true << "-";
        QTest::newRow("unknown name stays") << "${NOPE} x"
                                            << "${NOPE} x" << false << "NOPE";
        // An unknown name does not stop the scan. It stays as written and clears ok, and
        // references after it are still replaced.
        QTest::newRow("unknown then known") << "${NOPE} ${APP_NAME}"
                                            << "${NOPE} Corvale Files" << false << "NOPE";
        // A missing closing brace clears ok like an unknown name, but there is no name to warn
        // about.
        QTest::newRow("unclosed stays") << "abc${X"
                                        << "abc${X" << false << "-";
        QTest::newRow("known then unclosed") << "${APP_NAME} ${X"
                                             << "Corvale Files ${X" << false << "-";
        // An empty name is a real look-up with its own warning, which is why the column marks
        // "none" with "-" and not with an empty string.
        QTest::newRow("empty name is looked up") << "a${}b"
                                                 << "a${}b" << false << "";
        QTest::newRow("names are case-sensitive") << "${app_name}"
                                                  << "${app_name}" << false << "app_name";
        // The inserted value looks like a reference but is not scanned again, so ESCAPED causes no
        // failure here and ok stays true.
        QTest::newRow("value with reference is not re-expanded by look-up")
            << "${LITERAL}"
            << "${ESCAPED}" << true << "-";
    }
    void substituteReplacesKnownReferencesOnly()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(bool, ok);
        QFETCH(QString, warnedName);

        // LITERAL's value names an unknown variable: the nested expansion keeps it as written
        // and warns once while the substitutor is built.
        QTest::ignoreMessage(QtWarningMsg, "Unable to find expansion for 'ESCAPED'");
        // Building emits the warning about ESCAPED, so it has to be announced before this line,
        // and the row's own warning after it.
        const Substitutor s(Vars { { "APP_NAME", "Corvale Files" },
            { "APP_NAME_INTERNAL", "corvale-files" }, { "LITERAL", "${ESCAPED}" } });
        if (warnedName != "-")
            QTest::ignoreMessage(QtWarningMsg,
                qPrintable(QString("Unable to find expansion for '%1'").arg(warnedName)));
        // Starting from the opposite of the expected value proves that the call writes the flag
        // both on success and on failure.
        bool actualOk = !ok;
        QCOMPARE(s.substituteVariables(text, &actualOk), expected);
        QCOMPARE(actualOk, ok);
        // ok is optional
        if (warnedName != "-")
            QTest::ignoreMessage(QtWarningMsg,
                qPrintable(QString("Unable to find expansion for '%1'").arg(warnedName)));
        QCOMPARE(s.substituteVariables(text), expected);
    }

    // An unknown name gives back the reference text, so a caller can insert the result without
    // checking it first.
    void getVariableValueOfUnknownNameGivesReference()
    {
        const Substitutor s(Vars { { "A", "1" } });
        bool ok = true;
        QTest::ignoreMessage(QtWarningMsg, "Unable to find expansion for 'B'");
        QCOMPARE(s.getVariableValue("B", &ok), QString("${B}"));
        QVERIFY(!ok);
        // Since success leaves the flag alone, a caller must set it to true beforehand, and can
        // then gather failures over several look-ups in one flag.
        ok = false;
        QCOMPARE(s.getVariableValue("A", &ok), QString("1"));
        QVERIFY(!ok); // a found name does not touch the flag
    }

    // The first map goes to the constructor, the second to add(), and expected lists all variables
    // afterwards, including those that had to stay unchanged.
    void nestedValuesAreExpandedOnConstructionAndAdd_data()
    {
        QTest::addColumn<Vars>("first");
        QTest::addColumn<Vars>("second");
        QTest::addColumn<Vars>("expected");

        // Order of names must not matter: A sorts before B, Z after.
        QTest::newRow("template names later template")
            << Vars { { "A", "${B}/x" }, { "B", "${APP_BASE_URL}/y" },
                   { "APP_BASE_URL", "https://corvale.example" } }
            << Vars {}
            << Vars { { "A", "https://corvale.example/y/x" }, { "B", "https://corvale.example/y" },
                   { "APP_BASE_URL", "https://corvale.example" } };
        QTest::newRow("template names earlier template")
            << Vars { { "Z", "${B}/x" }, { "B", "${APP_BASE_URL}/y" },
                   { "APP_BASE_URL", "https://corvale.example" } }
            << Vars {}
            << Vars { { "Z", "https://corvale.example/y/x" }, { "B", "https://corvale.example/y" },
                   { "APP_BASE_URL", "https://corvale.example" } };
        // Newly added values are expanded with the variables already stored, so the template may
        // arrive later than the names it uses.
        QTest::newRow("templates arrive after base and language")
            << Vars { { "APP_BASE_URL", "https://corvale.example" }, { "LANG", "de" } }
            << Vars { { "URL_DOWNLOAD", "${APP_BASE_URL}/${LANG}/downloads" } }
            << Vars { { "APP_BASE_URL", "https://corvale.example" }, { "LANG", "de" },
                   { "URL_DOWNLOAD", "https://corvale.example/de/downloads" } };
        QTest::newRow("later add replaces a value")
            << Vars { { "LANG", "en" }, { "U", "/${LANG}/x" } }
            << Vars { { "LANG", "de" } }
            // U was expanded with en when it arrived; a later LANG does not reach back.
            << Vars { { "LANG", "de" }, { "U", "/en/x" } };
        QTest::newRow("empty add changes nothing") << Vars { { "A", "1" },
            { "B", "${A}2" } } << Vars {} << Vars { { "A", "1" }, { "B", "12" } };
        QTest::newRow("plain self-reference stays")
            << Vars { { "A", "${A}" } } << Vars {} << Vars { { "A", "${A}" } };
        // A takes B's value and becomes ${A}, which maps to itself; B then takes A's value and is
        // ${A} too. A cycle without other text settles instead of growing.
        QTest::newRow("mutual reference ends holding references") << Vars { { "A", "${B}" },
            { "B", "${A}" } } << Vars {} << Vars { { "A", "${A}" }, { "B", "${A}" } };
    }
    void nestedValuesAreExpandedOnConstructionAndAdd()
    {
        QFETCH(Vars, first);
        QFETCH(Vars, second);
        QFETCH(Vars, expected);
        Substitutor s(first);
        s.add(second);
        QCOMPARE(s.variables(), expected);
    }

    // Every pass puts more x in front of the same reference, so the value never settles by itself
    // and a bound has to stop it.
    void selfReferenceWithTextEndsAfterBoundWithWarning()
    {
        // The pattern covers just the start of the message, up to the variable's name, so the
        // wording after it may change freely.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^Substitutor::expandNestedVariables: expansion of 'A' stopped"));
        const Substitutor s(Vars { { "A", "x${A}" }, { "B", "plain" } });
        const QString a = s.variables().value("A");
        // It ended, kept the reference and only grew by the passes allowed.
        QVERIFY(a.endsWith("${A}"));
        QVERIFY(QRegularExpression("^x+\\$\\{A\\}$").match(a).hasMatch());
        QVERIFY(a.size() <= Substitutor::MAX_EXPANDED_LENGTH);
        // Stopping the expansion of A must not spoil the other variables.
        QCOMPARE(s.variables().value("B"), QString("plain"));
        // Look-ups still work and stay one pass.
        QCOMPARE(s.substituteVariables("[${B}]"), QString("[plain]"));
    }

    void doublingReferenceStaysWithinLengthBound()
    {
        // Each pass doubles A, and B multiplies A again: the expansion must neither loop nor
        // run out of memory.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^Substitutor::expandNestedVariables: "
                               "expansion of 'A' stopped"));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^Substitutor::expandNestedVariables: "
                               "expansion of 'B' stopped"));
        const Substitutor s(Vars { { "A", "${A}${A}" }, { "B", "${A}${A}${A}${A}" } });
        // The exact text depends on where the expansion stops, so just the length is checked. B
        // holds four copies of A: an A close to the bound would make B almost four times too long,
        // so the bound must hold for each value and not merely for the one that names itself.
        for (const QString& value : s.variables())
            QVERIFY(value.size() <= Substitutor::MAX_EXPANDED_LENGTH);
    }

    void copiesAreIndependentAfterAdd()
    {
        Substitutor a(Vars { { "X", "1" } });
        Substitutor b = a;
        // Replacing X through the copy must leave the original's value at 1; the test would fail
        // if both objects worked on the same variables.
        b.add(Vars { { "X", "2" } });
        QCOMPARE(a.substituteVariables("${X}"), QString("1"));
        QCOMPARE(b.substituteVariables("${X}"), QString("2"));
    }
};

QTEST_APPLESS_MAIN(TestSubstitutor)
#include "tst_substitutor.moc"
