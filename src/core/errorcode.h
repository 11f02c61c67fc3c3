#pragma once

#include <QDataStream>
#include <QMetaType>

// The one list of failures of the request layer, the session, the REST interfaces,
// the download path, the storage check and the sync engine. 0 is success.
enum ErrorCode : int {
    EC_OK = 0,
    EC_ABORTED = 2,
    EC_INVALID_URL = 3,
    EC_NETWORK = 4,
    EC_TIMEOUT = 5,
    EC_UNKNOWN_NETWORK = 6,
    EC_SERVICE_UNAVAILABLE = 7,
    EC_HTTP_REDIRECT = 8,
    EC_HTTP_STATUS = 9,
    EC_TOO_MANY_REQUESTS = 10,
    EC_SERVER = 11,
    EC_HOST_NOT_FOUND = 12,
    EC_PROXY_AUTH = 13,
    EC_SSL = 14,
    EC_CONNECTION_REFUSED = 16,
    EC_SERVER_10907 = 23,
    EC_SERVER_10910 = 24,
    EC_SERVER_10911 = 25,
    EC_SERVER_10909 = 26,
    EC_EMPTY_RESPONSE = 27,
    EC_BAD_RESPONSE = 28,
    EC_PROTOCOL = 30,
    EC_SERVER_10904 = 31,
    EC_DISK_FULL = 34,
    EC_CRITICAL_HTTP = 35,
    EC_STORAGE_UNUSABLE = 36,
    EC_TRANSFER = 37,
};

Q_DECLARE_METATYPE(ErrorCode)

inline QDataStream& operator<<(QDataStream& out, ErrorCode code)
{
    return out << static_cast<qint32>(code);
}

inline QDataStream& operator>>(QDataStream& in, ErrorCode& code)
{
    qint32 value = 0;
    in >> value;
    code = static_cast<ErrorCode>(value);
    return in;
}
