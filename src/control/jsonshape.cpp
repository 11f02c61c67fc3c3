#include "control/jsonshape.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

// Reads the text up to the first bracket that opens a level deeper than maxDepth and returns
// its offset, or -1. `closers` receives the closing brackets of the levels still open there,
// the innermost last. Brackets inside strings do not count; a closing bracket that closes
// nothing, or the wrong kind, is left to the parser.
qsizetype scan(const QByteArray& utf8, int maxDepth, QByteArray* closers)
{
    QByteArray open;
    bool inString = false;
    const char* data = utf8.constData();
    const qsizetype size = utf8.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (open.size() >= maxDepth) {
                if (closers)
                    *closers = open;
                return i;
            }
            open += c == '[' ? ']' : '}';
            break;
        case ']':
        case '}':
            if (!open.isEmpty())
                open.chop(1);
            break;
        default:
            break;
        }
    }
    return -1;
}

// UTF-16 units of valid UTF-8 text: one per character, two for one beyond the BMP.
qsizetype utf16Units(const QByteArray& utf8)
{
    qsizetype units = 0;
    for (const char c : utf8) {
        const auto byte = uchar(c);
        if ((byte & 0xC0) != 0x80)
            ++units;
        if (byte >= 0xF0)
            ++units;
    }
    return units;
}

qsizetype addedByIndentation(const QJsonValue& value, qsizetype level);

// What the indented form adds to the compact one for a container whose brackets stand at
// `level` (the document's own at 0): the line break after the opening bracket, the closing
// bracket's indentation, and for each element the indentation and line break of its line
// (for a member also the blank after the colon), plus what its own containers add.
template <typename Container>
qsizetype containerAdded(const Container& container, qsizetype level, qsizetype perElement)
{
    qsizetype added = 1 + 4 * level;
    for (const QJsonValue& element : container)
        added += perElement + addedByIndentation(element, level + 1);
    return added;
}

qsizetype addedByIndentation(const QJsonValue& value, qsizetype level)
{
    const qsizetype perLine = 4 * (level + 1) + 1;
    if (value.isArray())
        return containerAdded(value.toArray(), level, perLine);
    if (value.isObject())
        return containerAdded(value.toObject(), level, perLine + 1);
    return 0;
}

} // namespace

qsizetype JsonShape::tooDeepAt(const QByteArray& utf8, int maxDepth)
{
    return scan(utf8, maxDepth, nullptr);
}

QJsonDocument JsonShape::parse(const QByteArray& utf8, int maxDepth, QJsonParseError* error)
{
    QByteArray closers;
    const qsizetype at = scan(utf8, maxDepth, &closers);
    if (at < 0)
        return QJsonDocument::fromJson(utf8, error);
    // The parser reports the first fault in the text. The text up to that bracket, closed
    // there with a value and the brackets of the open levels, shows whether one comes before.
    QByteArray closed = utf8.left(at);
    closed += '0';
    for (qsizetype i = closers.size() - 1; i >= 0; --i)
        closed += closers.at(i);
    QJsonParseError early;
    QJsonDocument::fromJson(closed, &early);
    if (error) {
        if (early.error != QJsonParseError::NoError && early.offset < at) {
            *error = early;
        } else {
            error->offset = int(at);
            error->error = QJsonParseError::DeepNesting;
        }
    }
    return QJsonDocument();
}

qsizetype JsonShape::indentedLength(const QJsonObject& object)
{
    // The indented text is the compact one plus line breaks, indentation and a blank after
    // each colon; the document ends with a line break of its own.
    const QByteArray compact = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return utf16Units(compact) + addedByIndentation(QJsonValue(object), 0) + 1;
}
