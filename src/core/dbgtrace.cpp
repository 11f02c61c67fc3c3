/*
 * Defines the static call counter once, outside the header, so that uses of it link.
 */
#include "core/dbgtrace.h"

qint64 DbgTrace::_calls = 0;
