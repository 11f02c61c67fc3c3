#ifndef ORB_CORE_STRINGUTIL_H
#define ORB_CORE_STRINGUTIL_H

#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QString>

// Text helpers shared by the whole service: quoting for the log, server time stamps, the
// ordering of file state paths, the dotted version comparison and a few formatting helpers.
// Stateless and reentrant; the two expressions are built once and only read afterwards.
class StringUtil
{
public:
    StringUtil() = delete;

    // A date and time at the start of a text.
    static const QRegularExpression RE_YMD_HMS;
    // A sign, two hour digits and two minute digits at the end of a text.
    static const QRegularExpression RE_TZ4D;

    // The text made safe for one log line: every UTF-16 unit of a Unicode "Other" category
    // (controls, format characters, surrogate halves, private use, unassigned) is written
    // as \uXXXX with four lower-case hex digits; everything else is copied.
    static QString quote(const QString& text);

    // A server time stamp "yyyy-MM-dd HH:mm:ss..." with an optional trailing +hhmm/-hhmm.
    // Without an offset the result is local time; an unreadable text gives an invalid value.
    static QDateTime parseDateTime2(const QString& text);

    // Equality and order of file state paths, both taken in Unicode normalisation form C.
    static bool equals(const QString& a, const QString& b);
    static bool issmaller(const QString& a, const QString& b);

    // Whether the dotted base version is higher than the version to check.
    static bool isBaseVersionHigher(const QString& baseVersion, const QString& versionToCheck);

    static QString elide(QString text, int n);
    static QString wrapAt(const QString& text, const QString& separator, int width);
    static QString wrapAtWithNewline(const QString& text, int width);
    static QString wrapAtWithLineBreak(const QString& text, int width);
    static QList<QString> applyArgs(const QList<QString>& templates, const QList<QString>& args);
};

#endif // ORB_CORE_STRINGUTIL_H
