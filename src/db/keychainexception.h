#ifndef ORB_DB_KEYCHAINEXCEPTION_H
#define ORB_DB_KEYCHAINEXCEPTION_H

#include <QByteArray>
#include <QString>

#include <stdexcept>

// A failed read of the credentials keychain item: the keychain error code (the values of
// QKeychain::Error) and a message; what() gives the message as UTF-8. The message names the
// item's key only, never its content.
class KeychainException : public std::runtime_error
{
public:
    KeychainException(int code, const QString& message);

    int code() const { return _code; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    int _code;
};

#endif // ORB_DB_KEYCHAINEXCEPTION_H
