#pragma once

// Replay of a fuzz target's committed corpus through the target's own entry function, in the
// normal build: an input that once crashed, hung or blew up memory stays a failing test until
// the reader is mended. The test links the target's source; ORB_FUZZ_CORPUS names its corpus.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace FuzzReplay {

inline void initialize()
{
    static int argc = 1;
    static char name[] = "fuzzreplay";
    static char* args[] = { name, nullptr };
    static char** argv = args;
    LLVMFuzzerInitialize(&argc, &argv);
}

// One row per corpus file, named after it.
inline void corpusRows()
{
    QTest::addColumn<QString>("path");
    const QDir dir(QStringLiteral(ORB_FUZZ_CORPUS));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    QVERIFY2(!files.isEmpty(), ORB_FUZZ_CORPUS);
    for (const QString& file : files)
        QTest::newRow(qPrintable(file)) << dir.filePath(file);
}

// Runs one file; a crash ends the test, and one input may take a few seconds at most (the
// fuzzer's limit is 1 s under sanitizers; the margin is for a loaded machine).
inline void replayRow()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    QElapsedTimer timer;
    timer.start();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
    QVERIFY2(timer.elapsed() < 5000, "one input took more than 5 s");
}

} // namespace FuzzReplay
