#include "control/deeplinks.h"

#include <QDebug>
#include <QMutexLocker>

QString DeepLinks::_fullPathName;
QString DeepLinks::_pendingPathName;
QBasicMutex DeepLinks::_mutex;

DeepLinks::DeepLinks(QObject* parent)
    : QObject(parent)
{ }

bool DeepLinks::setFullPathName(const QString& path)
{
    QMutexLocker locker(&_mutex);
    if (path.isEmpty()) {
        _fullPathName.clear();
        return false;
    }
    if (_fullPathName.isEmpty()) {
        _fullPathName = path;
        return true;
    }
    if (_fullPathName == path) {
        qDebug().noquote() << "DeepLinks::setFullPathName: path already current, ignoring "
                              "duplicate set:"
                           << path;
        return false;
    }
    _pendingPathName = path;
    qInfo().noquote() << "DeepLinks::setFullPathName: deeplink processing busy, parked as pending:"
                      << path;
    return false;
}

QString DeepLinks::getFullPathName()
{
    QMutexLocker locker(&_mutex);
    return _fullPathName;
}

QString DeepLinks::getPendingPathName()
{
    QMutexLocker locker(&_mutex);
    return _pendingPathName;
}

void DeepLinks::clearIfCurrent(const QString& path)
{
    QMutexLocker locker(&_mutex);
    if (!path.isEmpty() && path == _fullPathName)
        _fullPathName.clear();
}

bool DeepLinks::promotePending()
{
    QMutexLocker locker(&_mutex);
    if (_pendingPathName.isEmpty())
        return false;
    if (!_fullPathName.isEmpty()) {
        qInfo().noquote()
            << "DeepLinks::promotePending: current deeplink still set, keeping pending parked:"
            << _pendingPathName;
        return false;
    }
    _fullPathName = _pendingPathName;
    _pendingPathName.clear();
    qInfo().noquote() << "DeepLinks::promotePending: promoting pending deeplink:" << _fullPathName;
    return true;
}

namespace {

bool notSupported(const char* operation)
{
    qWarning("DeepLinks::%s: the context-menu workflow is not supported here", operation);
    return false;
}

} // namespace

bool DeepLinks::installMacOSContextMenu(const QString&, const QString&)
{
    return notSupported("installMacOSContextMenu");
}

bool DeepLinks::uninstallMacOSContextMenu(const QString&)
{
    return notSupported("uninstallMacOSContextMenu");
}

bool DeepLinks::reinstallMacOSContextMenu(const QString&, const QString&)
{
    return notSupported("reinstallMacOSContextMenu");
}
