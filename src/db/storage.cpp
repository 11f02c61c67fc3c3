/*
 * Builds the name under which an object's state is kept, such as "QWidget:panel", with ":" for a
 * null object.
 */
#include "db/storage.h"

#include <QMetaObject>
#include <QObject>

const QString Storage::_settingsGroup = QStringLiteral("state");

QString Storage::getObjectName(QObject* object)
{
    if (!object)
        return QStringLiteral(":");
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(object->metaObject()->className()),
                                       object->objectName());
}
