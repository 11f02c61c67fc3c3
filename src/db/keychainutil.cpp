#include "db/keychainutil.h"

// The one instance the service uses, compiled once here.
template class KeychainUtilT<QKeychain::WritePasswordJob, QKeychain::ReadPasswordJob,
    QKeychain::DeletePasswordJob>;
