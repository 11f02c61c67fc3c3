#pragma once

#include "core/callback.h"
#include "model/filesafesto.h"

// Where the safe-list store fetches the session user's safes from (the server's file-safe
// facade implements it). Answers once through the callback, on the calling thread.
class IFilesafeListSource
{
public:
    virtual ~IFilesafeListSource() = default;

    // The user's safes in the older safe model, or the fetch's error code and message.
    virtual void getFilesafes(const Callback<FilesafesTO>& callback) = 0;

protected:
    IFilesafeListSource() = default;
    IFilesafeListSource(const IFilesafeListSource&) = default;
    IFilesafeListSource& operator=(const IFilesafeListSource&) = default;
};
