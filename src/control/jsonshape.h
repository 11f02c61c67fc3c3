#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// The shape of the JSON texts that clients send and of the replies they get, worked out
// without building anything large: a text's nesting depth is read before the text is parsed
// (the parser itself takes up to 1,024 levels and needs memory for each), and the length of an
// object's indented text is reckoned before it is written (each level indents every line below
// it by four more spaces, so a short deep request can make a reply many times its size).
class JsonShape
{
public:
    JsonShape() = delete;

    // The byte offset of the first '[' or '{' (outside strings) that opens a level deeper
    // than `maxDepth`; -1 when the text stays within it. The whole text counts: the top-level
    // object or array is level 1.
    static qsizetype tooDeepAt(const QByteArray& utf8, int maxDepth);

    // Parses the text as QJsonDocument::fromJson does, but refuses a text nested deeper than
    // `maxDepth` before parsing it: with the error that the parser gives for a text too deeply
    // nested for it ("too deeply nested document"), unless the text holds another error before
    // that point, which is then the one reported (as the parser would).
    static QJsonDocument parse(const QByteArray& utf8, int maxDepth, QJsonParseError* error);

    // The length, in UTF-16 units, of QJsonDocument(object).toJson(QJsonDocument::Indented)
    // as a text. Costs one compact writing of the object, never the indented one.
    static qsizetype indentedLength(const QJsonObject& object);
};
