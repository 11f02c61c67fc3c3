#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <memory>

// One list of exclude patterns: regular expressions, each anchored to match a whole path
// component (a file or folder name). A path is valid when none of its components matches any
// pattern. The embedded lists are read from resources, one pattern per line; blank lines and
// lines whose first non-blank character is "#" are ignored.
//
// Matching runs one alternation of the patterns per component (compiled once), so the cost per
// path does not grow with the number of patterns. A pattern whose meaning could change inside
// the alternation (references to groups, subroutine calls, recursion, backtracking verbs and
// the like) is matched on its own beside it. The outcome for a name is
// remembered (a fixed number of recent names, shared by the copies of a list), as the same
// names recur in many paths. Const operations are safe from any thread.
class ExcludePatterns
{
public:
    static const QString NOTIFIED_RESOURCE; // ":/res/patterns/exclude.txt"
    static const QString SILENT_RESOURCE; // ":/res/patterns/exclude_silently.txt"
    static const QString DELETABLE_RESOURCE; // ":/res/patterns/deletable.txt"

    // One pattern line of a list file with its number (counted from 1 over every line).
    struct Line
    {
        int number;
        QString text;
    };

    // The pattern lines of a list file (ignored lines left out, line terminator removed,
    // nothing else). A file that cannot be opened gives an empty list and the error text.
    static QList<Line> readLines(const QString& path, QString* error);

    // Reads and compiles a list: each pattern line becomes "^" + line + "$"; an invalid line is
    // logged with its number and dropped, and its number is added to invalidLines when given.
    static QList<QRegularExpression> loadExcludePatterns(
        const QString& resourcePath, QList<int>* invalidLines = nullptr);

    // The process-wide notified and silent lists, read from the resources on first use; a list
    // that came out empty is read again at the next call.
    static ExcludePatterns notifiedList();
    static ExcludePatterns silentList();

    ExcludePatterns() = default;
    explicit ExcludePatterns(const QList<QRegularExpression>& patterns);

    const QList<QRegularExpression>& patterns() const { return _patterns; }
    bool isEmpty() const { return _patterns.isEmpty(); }
    int size() const { return int(_patterns.size()); }

    // Whether one name matches a pattern of the list.
    bool matchesName(QStringView name) const;
    // False when any "/"-separated component (empty ones dropped) matches a pattern.
    bool isPathValid(const QString& path) const;

    // The same rule over a plain list of expressions, pattern by pattern.
    static bool isPathValid(const QString& path, const QList<QRegularExpression>& patterns);

private:
    struct NameCache;

    bool matchesUncached(QStringView name) const;

    QList<QRegularExpression> _patterns;
    std::shared_ptr<NameCache> _cache;
    // The combinable patterns as one expression, and the patterns matched one by one.
    QRegularExpression _combined;
    bool _useCombined = false;
    QList<QRegularExpression> _alone;
};
