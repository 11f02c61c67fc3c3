/*
 * Encodes the text as UTF-8 because message() decodes what() that way.
 */
#include "db/keychainexception.h"

KeychainException::KeychainException(int code, const QString& message)
    : std::runtime_error(message.toUtf8().toStdString())
    , _code(code)
{ }
