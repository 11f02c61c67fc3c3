/*
 * Checks how exclude lists are loaded from text and how names are matched against them.
 * Table-driven tests come in pairs: Qt Test runs the slot with the _data suffix first, then calls
 * its partner once per row, which reads the columns back with QFETCH. The earlier tests use the
 * built-in lists; the later ones write small list files, load them and compare both the reported
 * line numbers and the matching results with hand-worked expectations.
 */
#include "synctestsupport.h"

#include "sync/excludepatterns.h"
#include "sync/syncaction.h"
#include "sync/synchronizedfile.h"

#include <QTemporaryDir>
#include <QtTest>

// The embedded exclude lists and the matching rule: whole components, every component, case,
// comments, and the line numbers of invalid lines.
class TestExcludePatterns : public QObject
{
    Q_OBJECT
private:
    // Shared by the tests that write list files. QTemporaryDir removes the directory with its
    // contents when the test object is destroyed.
    QTemporaryDir m_dir;

private slots:
    // Qt Test calls this slot once, before the first test function and its data.
    void initTestCase() { syncTestInitResources(); }

    // The second column is the exact number of usable patterns in a list, so adding or removing a
    // pattern there means changing the number here.
    void embeddedListsLoadWithoutInvalidLine_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<int>("patterns");
        QTest::newRow("notified") << ExcludePatterns::NOTIFIED_RESOURCE << 6;
        QTest::newRow("silent") << ExcludePatterns::SILENT_RESOURCE << 25;
        QTest::newRow("deletable") << ExcludePatterns::DELETABLE_RESOURCE << 15;
    }
    void embeddedListsLoadWithoutInvalidLine()
    {
        QFETCH(QString, resource);
        QFETCH(int, patterns);
        QList<int> invalid;
        const QList<QRegularExpression> list
            = ExcludePatterns::loadExcludePatterns(resource, &invalid);
        // value(0) yields 0 on an empty list instead of asserting, so the message can be built in
        // either case. On failure it shows the first invalid line.
        QVERIFY2(invalid.isEmpty(), qPrintable(QString::number(invalid.value(0))));
        QCOMPARE(list.size(), patterns);
    }

    // The silent column picks the list, and valid is true when the path is not excluded. Near
    // misses stand beside the hits to pin the anchoring: ".DS_Store" is excluded, "my.DS_Store"
    // and ".DS_Store.bak" are not.
    void matching_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << false << "docs/a.txt" << true;
        QTest::newRow("ends with dot") << false << "docs/name." << false;
        QTest::newRow("dot then extension") << false << "docs/name.txt" << true;
        QTest::newRow("leading blank") << false << " lead.txt" << false;
        // The last component "a.txt" is harmless, so only a check of the folder name can reject
        // this path.
        QTest::newRow("trailing blank folder") << false << "dir /a.txt" << false;
        QTest::newRow("colon") << false << "a:b.txt" << false;
        QTest::newRow("backslash") << false << "a\\b.txt" << false;
        QTest::newRow("question mark") << false << "why?.txt" << false;
        QTest::newRow("double quote") << false << "say\"hi\".txt" << false;
        QTest::newRow("control char") << false << QStringLiteral("a\u0001b") << false;
        QTest::newRow("marker name") << false << ".corvale-meta" << false;
        QTest::newRow("marker only at start") << false << "x.corvale" << true;
        QTest::newRow("conflict copy notified") << false << "a (conflicted copy 1).txt" << false;
        QTest::newRow("DS_Store") << true << "docs/.DS_Store" << false;
        QTest::newRow("svn folder excludes below") << true << ".svn/deep/file.txt" << false;
        QTest::newRow("anchored: prefix") << true << "my.DS_Store" << true;
        QTest::newRow("anchored: suffix") << true << ".DS_Store.bak" << true;
        QTest::newRow("Thumbs") << true << "Thumbs.db" << false;
        QTest::newRow("thumbs") << true << "thumbs.db" << false;
        QTest::newRow("THUMBS case-sensitive") << true << "THUMBS.DB" << true;
        QTest::newRow("Icon CR") << true << QStringLiteral("Icon\r") << false;
        QTest::newRow("Icon") << true << "Icon" << true;
        QTest::newRow("office lock") << true << "docs/~$report.docx" << false;
        QTest::newRow("doubled slashes") << true << "//docs//.DS_Store" << false;
        QTest::newRow("iv list") << true << "sub/.iv_list" << false;
        QTest::newRow("conflict copy silent") << true << "a conflicted copy 2024.txt" << false;
        QTest::newRow("empty path") << true << "" << true;
    }
    void matching()
    {
        QFETCH(bool, silent);
        QFETCH(QString, path);
        QFETCH(bool, valid);
        const ExcludePatterns list
            = silent ? ExcludePatterns::silentList() : ExcludePatterns::notifiedList();
        QCOMPARE(list.isPathValid(path), valid);
        // The plain rule, pattern by pattern, agrees with the combined expression.
        QCOMPARE(SynchronizedFile::isPathValid(path, list.patterns()), valid);
    }

    // hasMatch() is also true for a match in the middle of a name, so the pattern itself must be
    // anchored. The line feed rows are stricter still: a plain "$" also matches before a final
    // line feed and would accept ".DS_Store\n".
    void deletableListIsOneAnchoredAlternation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("deletable");
        QTest::newRow("DS_Store") << ".DS_Store" << true;
        QTest::newRow("Icon CR") << QStringLiteral("Icon\r") << true;
        QTest::newRow("Icon") << "Icon" << false;
        QTest::newRow("fuse") << ".fuse_hidden0001" << true;
        QTest::newRow("conflict") << "x conflicted copy y" << true;
        QTest::newRow("document") << "report.txt" << false;
        QTest::newRow("DS_Store inside") << "a.DS_Store" << false;
        QTest::newRow("DS_Store and a line feed") << ".DS_Store\n" << false;
        QTest::newRow("DS_Store and a space") << ".DS_Store " << false;
        QTest::newRow("fuse and a line feed") << ".fuse_hidden0001\n" << false;
    }
    void deletableListIsOneAnchoredAlternation()
    {
        QFETCH(QString, name);
        QFETCH(bool, deletable);
        QCOMPARE(SyncAction::deletablePattern().match(name).hasMatch(), deletable);
    }

    void invalidLineIsReportedWithItsNumber()
    {
        const QString path = m_dir.filePath(QStringLiteral("list.txt"));
        // 1 comment, 2 empty, 3 blanks then comment, 4 pattern with "#" inside, 5 invalid,
        // 6 blanks only, 7 pattern with a trailing blank, 8 invalid.
        QVERIFY(SyncTest::writeFile(path,
            "# head\n\n   # indented comment\na#b\n(unclosed\n  \n"
            "tail \n[z-a]\n"));
        QList<int> invalid;
        const QList<QRegularExpression> list = ExcludePatterns::loadExcludePatterns(path, &invalid);
        QCOMPARE(invalid, QList<int>({ 5, 8 }));
        QCOMPARE(list.size(), 2);
        const ExcludePatterns patterns(list);
        QVERIFY(!patterns.isPathValid(QStringLiteral("a#b")));
        // The blank after "tail" belongs to the pattern: the name with it is excluded, the name
        // without it is not.
        QVERIFY(!patterns.isPathValid(QStringLiteral("x/tail ")));
        QVERIFY(patterns.isPathValid(QStringLiteral("x/tail")));
    }

    void missingListGivesEmptyList()
    {
        // Must come before the call that warns. The test also fails if the announced warning does
        // not appear.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("ExcludePatterns::loadExcludePatterns: Failed to read"));
        QVERIFY(ExcludePatterns::loadExcludePatterns(m_dir.filePath("none.txt")).isEmpty());
        QVERIFY(ExcludePatterns().isPathValid(QStringLiteral("anything")));
    }

    // Inline options and group references keep their meaning in a list of several patterns.
    void patternsStayIndependentInOneList()
    {
        const QString path = m_dir.filePath(QStringLiteral("opts.txt"));
        // Simply joined with "|", the "(?i)" of the first line would carry over to the later
        // branches and "XYZ" would be excluded too.
        QVERIFY(SyncTest::writeFile(path, "(?i)abc\nxyz\n(q)\\1\n"));
        const ExcludePatterns list(ExcludePatterns::loadExcludePatterns(path));
        QVERIFY(!list.isPathValid(QStringLiteral("ABC")));
        QVERIFY(list.isPathValid(QStringLiteral("XYZ")));
        QVERIFY(!list.isPathValid(QStringLiteral("qq")));
        QVERIFY(list.isPathValid(QStringLiteral("q")));
    }

    // A line whose meaning would change inside one combined expression (group numbers,
    // subroutine calls, recursion, verbs acting on the whole expression) is matched as it is
    // on its own, beside other lines with groups and alternatives of their own.
    void lineKeepsItsMeaningAmongOthers_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("excluded");
        const auto row = [](const char* title, const char* line, const char* name, bool excluded) {
            QTest::newRow(title) << QString::fromUtf8(line) << QString::fromUtf8(name) << excluded;
        };
        // Guards group numbering. With "(x)" placed earlier in the file, a joined expression would
        // resolve (?1) to that group, missing "aa" and accepting "ax".
        row("numbered call", "(a)(?1)", "aa", true);
        row("numbered call, other group", "(a)(?1)", "ax", false);
        row("relative call", "(e)(?-1)", "ee", true);
        row("forward call", "(?+1)(f)", "ff", true);
        row("recursion", "a(?R)|b", "ab", true);
        row("recursion, no match", "a(?R)|b", "ba", false);
        row("named call", "(?<v>u)(?&v)", "uu", true);
        row("named call, one only", "(?<v>u)(?&v)", "u", false);
        row("python named call", "(?P<w>o)(?P>w)", "oo", true);
        row("conditional on a group", "(y)?(?(1)a|b)", "yb", false);
        row("conditional, set group", "(y)?(?(1)a|b)", "ya", true);
        // "ac" is excluded by the plain line that follows, not by this one. In a joined expression
        // (*COMMIT) would abort the whole match after "a", before the "ac" branch was tried.
        row("verb before another line", "a(*COMMIT)b", "ac", true);
        row("back-reference", "(q)\\1", "qq", true);
        // The open \Q also quotes the "$" appended as the end anchor, so the line means the
        // literal text "a.+$" at the start, and "x" may follow.
        row("quoted to the end", "a\\Q.+", "a.+$x", true);
        // In extended mode "#" starts a comment that swallows the appended "$". What remains is
        // "ab" at the start, which "abz" satisfies.
        row("extended with comment", "(?x) a b # c", "abz", true);
    }

    void lineKeepsItsMeaningAmongOthers()
    {
        QFETCH(QString, line);
        QFETCH(QString, name);
        QFETCH(bool, excluded);
        // Lines with a group and a top-level alternative before, a plain line after.
        const QString path = m_dir.filePath(QStringLiteral("meaning.txt"));
        QVERIFY(SyncTest::writeFile(path, "(x)\nk|m\n" + line.toUtf8() + "\nac\n"));
        QList<int> invalid;
        const QList<QRegularExpression> patterns
            = ExcludePatterns::loadExcludePatterns(path, &invalid);
        QVERIFY(invalid.isEmpty());
        QCOMPARE(patterns.size(), 4);
        // The oracle: the line alone, as the list file describes it.
        const QRegularExpression alone(QLatin1Char('^') + line + QLatin1Char('$'));
        QVERIFY(alone.isValid());
        // Accounts for the neighbouring lines "(x)" and "ac" but not for "k|m", so names in new
        // rows must not be matched by that one.
        const bool others = name == QLatin1String("x") || name == QLatin1String("ac");
        // Tests the table itself first: the expected value must agree with the line compiled alone
        // before the two matchers are held to it.
        QCOMPARE(alone.match(name).hasMatch() || others, excluded);
        QCOMPARE(!ExcludePatterns(patterns).isPathValid(name), excluded);
        QCOMPARE(!SynchronizedFile::isPathValid(name, patterns), excluded);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestExcludePatterns)
#include "tst_excludepatterns.moc"
