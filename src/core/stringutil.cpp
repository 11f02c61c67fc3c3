#include "core/stringutil.h"

#include <QDebug>
#include <QStringList>
#include <QTimeZone>

const QRegularExpression StringUtil::RE_YMD_HMS(
    QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}"));
const QRegularExpression StringUtil::RE_TZ4D(QStringLiteral("([+-])(\\d\\d)(\\d\\d)$"));

namespace {

bool isOtherCategory(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
        return true;
    default:
        return false;
    }
}

} // namespace

QString StringUtil::quote(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (isOtherCategory(c)) {
            result += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            result += c;
        }
    }
    return result;
}

QDateTime StringUtil::parseDateTime2(const QString& text)
{
    // Date and time are read apart so that a wall-clock time which does not exist locally
    // (a daylight-saving gap) is still accepted when the text carries its own offset.
    QDate date;
    QTime time;
    // The listing's usual form, ASCII digits, is read directly (a listing holds one time per
    // object); anything else takes the general way.
    const auto digit = [&](qsizetype at) {
        const char16_t c = text.at(at).unicode();
        return c >= u'0' && c <= u'9' ? int(c - u'0') : -1;
    };
    const auto number = [&](qsizetype at, int digits) {
        int value = 0;
        for (int i = 0; i < digits; ++i) {
            const int d = digit(at + i);
            if (d < 0)
                return -1;
            value = value * 10 + d;
        }
        return value;
    };
    const int year = text.size() >= 19 ? number(0, 4) : -1;
    const int month = year >= 0 ? number(5, 2) : -1;
    const int day = month >= 0 ? number(8, 2) : -1;
    const int hour = day >= 0 ? number(11, 2) : -1;
    const int minute = hour >= 0 ? number(14, 2) : -1;
    const int second = minute >= 0 ? number(17, 2) : -1;
    if (second >= 0 && text.at(4) == QLatin1Char('-') && text.at(7) == QLatin1Char('-')
        && text.at(10) == QLatin1Char(' ') && text.at(13) == QLatin1Char(':')
        && text.at(16) == QLatin1Char(':')) {
        date = QDate(year, month, day);
        time = QTime(hour, minute, second);
    } else {
        const QRegularExpressionMatch head = RE_YMD_HMS.match(text);
        if (!head.hasMatch()) {
            return QDateTime();
        }
        const QString part = head.captured(0);
        date = QDate::fromString(part.left(10), QStringLiteral("yyyy-MM-dd"));
        time = QTime::fromString(part.mid(11), QStringLiteral("HH:mm:ss"));
    }
    if (!date.isValid() || !time.isValid()) {
        return QDateTime();
    }
    // RE_TZ4D read directly: a sign and four ASCII digits at the end, where "$" also stands
    // before one final line feed.
    qsizetype end = text.size();
    if (end > 0 && text.at(end - 1) == QLatin1Char('\n'))
        --end;
    const QChar sign = end >= 5 ? text.at(end - 5) : QChar();
    const int hours
        = sign == QLatin1Char('+') || sign == QLatin1Char('-') ? number(end - 4, 2) : -1;
    const int minutes = hours >= 0 ? number(end - 2, 2) : -1;
    if (minutes < 0) {
        const QDateTime local(date, time);
        return local.isValid() ? local : QDateTime();
    }
    int offset = hours * 3600 + minutes * 60;
    if (sign == QLatin1Char('-')) {
        offset = -offset;
    }
    // A listing's times mostly share one offset: its zone is made once.
    thread_local int lastOffset = 0;
    thread_local QTimeZone lastZone;
    if (!lastZone.isValid() || lastOffset != offset) {
        lastZone = QTimeZone(offset);
        lastOffset = offset;
    }
    return QDateTime(date, time, lastZone);
}

bool StringUtil::equals(const QString& a, const QString& b)
{
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool StringUtil::issmaller(const QString& a, const QString& b)
{
    // QString orders by UTF-16 code units as unsigned numbers, a proper prefix first.
    return a.normalized(QString::NormalizationForm_C) < b.normalized(QString::NormalizationForm_C);
}

bool StringUtil::isBaseVersionHigher(const QString& baseVersion, const QString& versionToCheck)
{
    QStringList baseParts = baseVersion.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    QStringList checkParts = versionToCheck.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    while (baseParts.size() < checkParts.size()) {
        baseParts << QStringLiteral("0");
    }
    while (checkParts.size() < baseParts.size()) {
        checkParts << QStringLiteral("0");
    }
    qDebug() << "StringUtil::isBaseVersionHigher: baseVersionParts:" << baseParts;
    qDebug() << "StringUtil::isBaseVersionHigher: versionToCheckParts:" << checkParts;
    for (int i = 0; i < baseParts.size(); ++i) {
        // A part that is not a decimal int counts as 0 (toInt gives 0 on failure).
        const int base = baseParts.at(i).toInt(nullptr, 10);
        const int check = checkParts.at(i).toInt(nullptr, 10);
        if (base != check) {
            return base > check;
        }
    }
    return false;
}

QString StringUtil::elide(QString text, int n)
{
    if (n < 0) {
        n = 0;
    }
    if (text.size() < n) {
        return text;
    }
    const int half = n / 2;
    return text.left(half) + QStringLiteral("...") + text.right(half);
}

QString StringUtil::wrapAt(const QString& text, const QString& separator, int width)
{
    if (width <= 0 || text.size() <= width || text.contains(separator, Qt::CaseInsensitive)) {
        return text;
    }
    QString result = text;
    qsizetype pos = width;
    while (pos < result.size()) {
        result.insert(pos, separator);
        pos += separator.size() + width;
    }
    return result;
}

QString StringUtil::wrapAtWithNewline(const QString& text, int width)
{
    return wrapAt(text, QStringLiteral("\n"), width);
}

QString StringUtil::wrapAtWithLineBreak(const QString& text, int width)
{
    return wrapAt(text, QStringLiteral("<br />"), width);
}

QList<QString> StringUtil::applyArgs(const QList<QString>& templates, const QList<QString>& args)
{
    // Checked first so that a template without placeholder is left alone instead of making
    // QString::arg warn about a missing argument.
    static const QRegularExpression placeholder(QStringLiteral("%L?\\d"));
    QList<QString> result;
    result.reserve(templates.size());
    qsizetype next = 0;
    for (const QString& tmpl : templates) {
        QString filled = tmpl;
        while (next < args.size() && filled.contains(placeholder)) {
            const QString substituted = filled.arg(args.at(next));
            if (substituted == filled) {
                break;
            }
            filled = substituted;
            ++next;
        }
        result << filled;
    }
    return result;
}
