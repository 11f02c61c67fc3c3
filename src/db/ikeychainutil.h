#ifndef ORB_DB_IKEYCHAINUTIL_H
#define ORB_DB_IKEYCHAINUTIL_H

#include "db/securesettings.h"

#include <QString>

// Store, load and delete the saved-credentials record as one keychain item. Results are the
// keychain error codes (the values of QKeychain::Error, 0 = success); only load throws
// (KeychainException) on a failed read.
class IKeychainUtil
{
public:
    virtual ~IKeychainUtil() = default;

    // With touchTimestamp the record's ts becomes the current time (also in the caller's record)
    // before it is written.
    virtual int store(const QString& key, SecureSettings& record, bool touchTimestamp) = 0;
    // A missing item gives an empty valid record; every other failure throws KeychainException.
    virtual SecureSettings load(const QString& key) = 0;
    virtual int remove(const QString& key) = 0;
};

#endif // ORB_DB_IKEYCHAINUTIL_H
