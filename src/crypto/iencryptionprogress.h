#pragma once

// Receives the progress of a folder migration into a locally encrypted safe's shadow folder:
// one call per entry handled. Declared here so that the encryptor reports to the database
// object (which implements it) without knowing the database.
class IEncryptionProgress
{
public:
    virtual ~IEncryptionProgress() = default;
    virtual void encryptionProgress(long processedIncrement) = 0;
};
