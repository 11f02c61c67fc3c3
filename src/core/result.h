#pragma once

#include "core/errorcode.h"

#include <QDebug>
#include <QString>

// The outcome of an asynchronous operation. True exactly when code is EC_OK; on
// failure value is default-constructed.
template <typename T>
struct Result {
    ErrorCode code = EC_OK;
    QString message;
    T value{};

    operator bool() const { return code == EC_OK; }

    // Meta-type comparison and debug text compare and show the truth value only.
    friend bool operator==(const Result& a, const Result& b) { return bool(a) == bool(b); }
    friend bool operator<(const Result& a, const Result& b) { return bool(a) < bool(b); }
    friend QDebug operator<<(QDebug dbg, const Result& r)
    {
        QDebugStateSaver saver(dbg);
        dbg.noquote() << (r ? "true" : "false");
        return dbg;
    }

    static Result failure(ErrorCode code, const QString& message) { return Result{code, message, T{}}; }
};
