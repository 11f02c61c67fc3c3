#pragma once

#include "testhome.h"

// Helpers of the configuration and settings tests: a private home with its own XDG folders
// (set before the first settings object or standard path is made, so that nothing reaches
// the real user's files even when a test runs outside CTest), and a capture of log messages.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>

namespace configtest {

using testsupport::isolateHome;

// Collects the log messages of its lifetime (and still passes them on to the test's handler).
class MessageCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString text;
    };

    MessageCapture()
    {
        current() = this;
        _previous = qInstallMessageHandler(&MessageCapture::handler);
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }

    QList<Message> messages() const
    {
        QMutexLocker locker(&_mutex);
        return _messages;
    }
    QStringList texts() const
    {
        QStringList result;
        for (const Message& message : messages()) {
            result << message.text;
        }
        return result;
    }
    bool contains(QtMsgType type, const QString& text) const
    {
        for (const Message& message : messages()) {
            if (message.type == type && message.text == text) {
                return true;
            }
        }
        return false;
    }
    void clear()
    {
        QMutexLocker locker(&_mutex);
        _messages.clear();
    }

private:
    static MessageCapture*& current()
    {
        static MessageCapture* capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        MessageCapture* capture = current();
        if (capture) {
            {
                QMutexLocker locker(&capture->_mutex);
                capture->_messages.append({ type, text });
            }
            if (capture->_previous && type != QtFatalMsg) {
                capture->_previous(type, context, text);
            }
        }
    }

    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QList<Message> _messages;
};

} // namespace configtest
