#include "sync/excludepatterns.h"

#include "core/stringutil.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QStringView>

#include <vector>

const QString ExcludePatterns::NOTIFIED_RESOURCE = QStringLiteral(":/res/patterns/exclude.txt");
const QString ExcludePatterns::SILENT_RESOURCE
    = QStringLiteral(":/res/patterns/exclude_silently.txt");
const QString ExcludePatterns::DELETABLE_RESOURCE = QStringLiteral(":/res/patterns/deletable.txt");

namespace {

QMutex& listLock()
{
    static QMutex lock;
    return lock;
}

ExcludePatterns& cachedList(bool silent)
{
    static ExcludePatterns notified;
    static ExcludePatterns silentList;
    return silent ? silentList : notified;
}

// The pattern's anchored form, as the list files describe: the whole component must match.
QString anchored(const QString& line)
{
    return QLatin1Char('^') + line + QLatin1Char('$');
}

// Whether a pattern keeps its meaning as one alternative of a combined expression. Not when it
// refers to groups by number or name, or calls them as subroutines or recursively (these would
// reach the other alternatives' groups or the whole expression), defines named groups (two
// lines with one name would break the combination), uses backtracking verbs (which act on the
// whole expression), quotes to its end (\Q) or switches to extended syntax (whose comments run
// to the end of the expression). Such patterns are matched on their own. Errs on the safe
// side: a false alarm only costs speed.
bool combinable(const QString& pattern)
{
    static const QRegularExpression alone(QStringLiteral(
        R"(\\[1-9gkQ])" // back-references \1, \g{..}, \k<..>, subroutine \g<..>, quoting \Q
        R"(|\(\?[+-]?[0-9])" // numbered subroutine call, relative or not: (?1) (?-1) (?+1)
        R"(|\(\?R)" // recursion (?R)
        R"(|\(\?&)" // named subroutine call (?&name)
        R"(|\(\?P[=>])" // named reference or call (?P=name) (?P>name)
        R"(|\(\?P?<[A-Za-z_])" // named group (?<name>...) (?P<name>...)
        R"(|\(\?')" // named group (?'name'...)
        R"(|\(\?\()" // conditional, which may test a group (?(1)...)
        R"(|\(\?\|)" // branch reset, which renumbers groups
        R"(|\(\*)" // backtracking verbs and start-of-pattern options (*COMMIT) (*UTF)
        R"(|\(\?[a-zA-Z^-]*x)")); // extended syntax (?x)
    return !alone.match(pattern).hasMatch();
}

} // namespace

QList<ExcludePatterns::Line> ExcludePatterns::readLines(const QString& path, QString* error)
{
    QList<Line> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error
                = file.errorString().isEmpty() ? QStringLiteral("cannot open") : file.errorString();
        return lines;
    }
    static const QRegularExpression skip(QStringLiteral("^\\s*(|#.*)$"));
    int number = 0;
    while (!file.atEnd()) {
        QByteArray raw = file.readLine();
        ++number;
        if (raw.endsWith('\n'))
            raw.chop(1);
        const QString line = QString::fromUtf8(raw);
        if (skip.match(line).hasMatch())
            continue;
        lines.append(Line { number, line });
    }
    return lines;
}

QList<QRegularExpression> ExcludePatterns::loadExcludePatterns(
    const QString& resourcePath, QList<int>* invalidLines)
{
    QList<QRegularExpression> patterns;
    QString error;
    const QList<Line> lines = readLines(resourcePath, &error);
    if (!error.isEmpty()) {
        qWarning("ExcludePatterns::loadExcludePatterns: Failed to read exclude patterns: %s",
            qUtf8Printable(error));
        return patterns;
    }
    for (const Line& line : lines) {
        QRegularExpression expression(anchored(line.text));
        if (!expression.isValid()) {
            qWarning("ExcludePatterns::loadExcludePatterns: invalid pattern (line: %d): %s",
                line.number, qUtf8Printable(StringUtil::quote(line.text)));
            if (invalidLines)
                invalidLines->append(line.number);
            continue;
        }
        patterns.append(expression);
    }
    qInfo("ExcludePatterns::loadExcludePatterns: exclude patterns found: %lld",
        static_cast<long long>(patterns.size()));
    return patterns;
}

ExcludePatterns ExcludePatterns::notifiedList()
{
    QMutexLocker locker(&listLock());
    ExcludePatterns& list = cachedList(false);
    if (list.isEmpty())
        list = ExcludePatterns(loadExcludePatterns(NOTIFIED_RESOURCE));
    return list;
}

ExcludePatterns ExcludePatterns::silentList()
{
    QMutexLocker locker(&listLock());
    ExcludePatterns& list = cachedList(true);
    if (list.isEmpty())
        list = ExcludePatterns(loadExcludePatterns(SILENT_RESOURCE));
    return list;
}

// The remembered outcomes: one slot per hash bucket, the latest name of the bucket wins.
struct ExcludePatterns::NameCache
{
    static constexpr size_t SLOTS = 4096;
    struct Slot
    {
        QString name;
        bool matches = false;
    };
    QMutex lock;
    std::vector<Slot> table = std::vector<Slot>(SLOTS);
};

ExcludePatterns::ExcludePatterns(const QList<QRegularExpression>& patterns)
    : _patterns(patterns)
{
    if (_patterns.isEmpty())
        return;
    _cache = std::make_shared<NameCache>();
    for (QRegularExpression& p : _patterns)
        p.optimize();
    QStringList alternatives;
    for (const QRegularExpression& p : _patterns) {
        if (p.isValid() && p.patternOptions() == QRegularExpression::NoPatternOption
            && combinable(p.pattern()))
            alternatives.append(QStringLiteral("(?:") + p.pattern() + QLatin1Char(')'));
        else
            _alone.append(p);
    }
    if (alternatives.size() > 1) {
        _combined = QRegularExpression(alternatives.join(QLatin1Char('|')));
        _useCombined = _combined.isValid();
    }
    if (_useCombined) {
        _combined.optimize();
    } else {
        // Nothing worth combining, or the combination failed: pattern by pattern.
        _alone = _patterns;
    }
}

bool ExcludePatterns::matchesName(QStringView name) const
{
    if (!_cache)
        return matchesUncached(name);
    NameCache::Slot& slot = _cache->table[qHash(name) % NameCache::SLOTS];
    {
        QMutexLocker locker(&_cache->lock);
        if (!slot.name.isNull() && slot.name == name)
            return slot.matches;
    }
    const bool matches = matchesUncached(name);
    QString copy = name.toString();
    QMutexLocker locker(&_cache->lock);
    slot.name = std::move(copy);
    slot.matches = matches;
    return matches;
}

bool ExcludePatterns::matchesUncached(QStringView name) const
{
    if (_useCombined && _combined.match(name).hasMatch())
        return true;
    for (const QRegularExpression& p : _alone) {
        if (p.match(name).hasMatch())
            return true;
    }
    return false;
}

bool ExcludePatterns::isPathValid(const QString& path) const
{
    if (_patterns.isEmpty())
        return true;
    const QStringView view(path);
    qsizetype from = 0;
    while (from <= view.size()) {
        qsizetype slash = view.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = view.size();
        if (slash > from && matchesName(view.mid(from, slash - from)))
            return false;
        from = slash + 1;
    }
    return true;
}

bool ExcludePatterns::isPathValid(const QString& path, const QList<QRegularExpression>& patterns)
{
    if (patterns.isEmpty())
        return true;
    for (const QStringView part : QStringView(path).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString component = part.toString();
        for (const QRegularExpression& p : patterns) {
            if (p.match(component).hasMatch())
                return false;
        }
    }
    return true;
}
