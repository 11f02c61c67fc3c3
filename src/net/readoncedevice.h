#pragma once

#include <QIODevice>

// A request body that the network layer can read only once: it hands out the bytes of the
// device it wraps, front to back, and is never started over. The network layer resends a
// request by itself when its connection closes before the reply (and for a redirect that keeps
// the method); it rewinds the body first (reset()), and a body that cannot be rewound makes it
// fail the reply with a content-resend error instead. So a call that changes the server's state
// reaches the server at most once per call, whatever its body.
//
// reset() always fails; seek() succeeds only where it does not move (the position at hand).
// The size is known up front; reads are not buffered here. Used on one thread (the request's).
class ReadOnceDevice : public QIODevice
{
    Q_OBJECT
public:
    // inner: random access, opened (or openable) read-only, read from its current position;
    // the device becomes its parent.
    explicit ReadOnceDevice(QIODevice* inner, QObject* parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool reset() override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxlen) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QIODevice* inner;
    qint64 start = 0; // the inner device's position at construction
};
