#ifndef ORB_CRYPTO_SETTINGSKEYSTORE_H
#define ORB_CRYPTO_SETTINGSKEYSTORE_H

#include <QByteArray>
#include <QString>

// Source of the key (32 bytes) and IV (16 bytes) of the settings-value encoding.
//
// A deployment pair given at build time (the CMake cache variables ORB_SETTINGS_KEY_HEX and
// ORB_SETTINGS_IV_HEX, hexadecimal) wins. Without one, a random pair is made at first start and
// kept in the owner-only (0600) file "settings-value.key" of the service's configuration folder;
// later starts read it back. The pair never comes from the user settings and never reaches the
// log or an error text. Loaded once per process and then served from memory; thread-safe, and no
// caller waits behind another's file work.
class SettingsKeyStore
{
public:
    SettingsKeyStore() = delete;

    static constexpr int KeyLength = 32;
    static constexpr int IvLength = 16;

    // False, with a message naming the cause (never a secret), when no pair is available:
    // the file cannot be made or read, is damaged, or belongs to another user.
    static bool keyAndIv(QByteArray& key, QByteArray& iv, QString& error);

    // The folder of the key file; an empty text means the configuration folder
    // (QStandardPaths::AppConfigLocation). Forgets a pair already loaded from a file.
    static void setFolder(const QString& folder);

    // Full path of the key file in the current folder (empty when there is no folder).
    static QString keyFilePath();

    // True when the build carries a deployment pair (no file is used then).
    static bool hasBuildTimePair();

    // Removes what a process killed while it wrote the key file left in the current folder
    // (the temporary file it links into place, named as isLeftoverName says) and answers how
    // many files went; every other file there stays. A process writes the key file under an
    // exclusive lock of the folder (flock); while another holds it, nothing is removed.
    static int removeLeftovers();
    // Whether a file name is one of the temporary key files that a writer makes:
    // ".settings-value.key.writing-" and six letters or digits.
    static bool isLeftoverName(const QString& name);

    // How long a writer of the key file waits for the folder's lock before it gives up (the
    // call then fails, nothing is written, and the next call tries again); a negative value
    // puts back the default.
    static constexpr int DefaultLockWaitMs = 5000;
    static void setLockWait(int milliseconds);
};

#endif // ORB_CRYPTO_SETTINGSKEYSTORE_H
