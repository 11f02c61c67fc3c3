/*
 * Keeps a map of named values and fills ${NAME} references from it. The constructor and add()
 * store entries and then expand them in place, and a look-up reads the result in a single pass.
 * Both ways share substitute(): the expansion calls it repeatedly with a length limit, the look-up
 * once without one.
 */
#include "core/substitutor.h"

#include <QtDebug>

#include <limits>

namespace {
const QLatin1Char kDollar('$');
const QLatin1Char kOpen('{');
const QLatin1Char kClose('}');
} // namespace

Substitutor::Substitutor(const QMap<QString, QString>& variables)
    : m_variables(variables)
{
    expandNestedVariables();
}

void Substitutor::add(const QMap<QString, QString>& variables)
{
    // Entries expanded earlier hold the text they received: if A was "${B}" and became "x", a new
    // value for B does not change A.
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        m_variables.insert(it.key(), it.value());
    expandNestedVariables();
}

void Substitutor::expandNestedVariables()
{
    // Works in key order on a copy of the names, as the map is written to during the loop. With
    // A="${B}", B="${C}" and C="x", A goes to "${C}", then "x"; B follows in its own turn.
    const QStringList names = m_variables.keys();
    for (const QString& name : names) {
        QString value = m_variables.value(name);
        int pass = 0;
        bool stable = false;
        bool tooLong = false;
        while (pass < MAX_EXPANSION_PASSES) {
            if (value.isEmpty() || !value.contains(kDollar)) {
                stable = true;
                break;
            }
            QString expanded;
            if (!substitute(value, nullptr, MAX_EXPANDED_LENGTH, expanded)) {
                tooLong = true;
                break;
            }
            // Unknown names and a plain A="${A}" come back unchanged, which ends the loop without
            // a warning.
            if (expanded == value) {
                stable = true;
                break;
            }
            value = expanded;
            // The next pass sees this entry's new value, as later entries will.
            m_variables.insert(name, value);
            ++pass;
        }
        if (tooLong) {
            qWarning("Substitutor::expandNestedVariables: expansion of '%s' stopped: value "
                     "would exceed %d characters",
                qUtf8Printable(name), MAX_EXPANDED_LENGTH);
        } else if (!stable) {
            // A value that does not settle after the passes refers to itself with added text.
            QString last;
            // One more pass, not stored, tells a value that settled exactly on the last pass from
            // one that still changes. A="x${A}" doubles its x with each pass and is reported here.
            if (substitute(value, nullptr, MAX_EXPANDED_LENGTH, last) && last == value)
                continue;
            qWarning("Substitutor::expandNestedVariables: expansion of '%s' stopped after %d "
                     "passes (it refers to itself)",
                qUtf8Printable(name), MAX_EXPANSION_PASSES);
        }
    }
}

QString Substitutor::substituteVariables(const QString& text, bool* ok) const
{
    QString result;
    substitute(text, ok, std::numeric_limits<qsizetype>::max(), result);
    return result;
}

bool Substitutor::substitute(
    const QString& text, bool* ok, qsizetype maxLength, QString& result) const
{
    // Set once at the start and only lowered afterwards, so one bad reference marks the whole
    // text.
    if (ok)
        *ok = true;
    if (text.isEmpty() || !text.contains(kDollar)) {
        result = text;
        return true;
    }
    result.clear();
    qsizetype pos = 0;
    const qsizetype size = text.size();
    while (pos < size) {
        const qsizetype dollar = text.indexOf(kDollar, pos);
        if (dollar < 0)
            break;
        result += QStringView(text).mid(pos, dollar - pos);
        if (dollar + 1 < size && text.at(dollar + 1) == kOpen) {
            // The first closing brace ends the name, so references do not nest: "${A${B}}" looks
            // up "A${B".
            const qsizetype close = text.indexOf(kClose, dollar + 2);
            if (close < 0) {
                if (ok)
                    *ok = false;
                result += QStringView(text).mid(dollar);
                pos = size;
                break;
            }
            result += getVariableValue(text.mid(dollar + 2, close - dollar - 2), ok);
            pos = close + 1;
        } else {
            // A dollar without a brace is plain text, and the scan resumes right after it: "$${A}"
            // gives a dollar and then the value of A.
            result += kDollar;
            pos = dollar + 1;
        }
        if (result.size() > maxLength)
            return false;
    }
    if (pos < size)
        result += QStringView(text).mid(pos);
    return result.size() <= maxLength;
}

QString Substitutor::getVariableValue(const QString& name, bool* ok) const
{
    const auto it = m_variables.constFind(name);
    if (it != m_variables.cend())
        return it.value();
    qWarning("Unable to find expansion for '%s'", qUtf8Printable(name));
    // Never sets true, so a direct caller must initialise ok.
    if (ok)
        *ok = false;
    return QStringLiteral("${") + name + kClose;
}
