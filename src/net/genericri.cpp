/*
 * Keeps the session pointer without owning it, so the session must outlive its use.
 */
#include "net/genericri.h"

GenericRI::GenericRI(const QString& prefix, ISession* session, QObject* parent)
    : QObject(parent)
    , session(session)
    , prefix(prefix)
{ }
