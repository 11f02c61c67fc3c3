#include "crypto/pathencryptor.h"

const QString PathEncryptor::namesIVsFile = QStringLiteral(".iv_list");
