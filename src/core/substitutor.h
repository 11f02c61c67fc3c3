#ifndef ORB_CORE_SUBSTITUTOR_H
#define ORB_CORE_SUBSTITUTOR_H

#include <QMap>
#include <QString>

// A set of named values that replaces ${NAME} references in a text. The values themselves are
// expanded against the set whenever it changes, so a look-up never needs a second pass.
// Copies share the map implicitly; const operations may be used from any thread.
class Substitutor
{
public:
    // Passes of the nested expansion per entry; a value still changing after them (it refers
    // to itself with added text) keeps what it has reached and a warning is logged.
    static constexpr int MAX_EXPANSION_PASSES = 10;
    // Length a value may reach during the nested expansion; a pass that would make it longer
    // is not taken (references that double themselves grow exponentially).
    static constexpr int MAX_EXPANDED_LENGTH = 64 * 1024;

    explicit Substitutor(const QMap<QString, QString>& variables = {});

    // Inserts the entries (replacing values of names already present), then expands again.
    void add(const QMap<QString, QString>& variables);
    void expandNestedVariables();

    // The text with every ${NAME} replaced by its value, in one pass. *ok (when given) becomes
    // false for an unknown name or an unclosed reference; both stay in the text as written.
    QString substituteVariables(const QString& text, bool* ok = nullptr) const;
    // The value of name; for an unknown name a warning, *ok false and "${name}" unchanged.
    QString getVariableValue(const QString& name, bool* ok = nullptr) const;

    const QMap<QString, QString>& variables() const { return m_variables; }

private:
    // One substitution pass. Returns false, leaving result unspecified, when the result
    // would exceed maxLength characters.
    bool substitute(const QString& text, bool* ok, qsizetype maxLength, QString& result) const;

    QMap<QString, QString> m_variables;
};

#endif // ORB_CORE_SUBSTITUTOR_H
