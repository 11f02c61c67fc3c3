// Replays the committed corpus of the fuzz target fuzz_downloadsink (the decrypting download sink
// fed pieces).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzDownloadSink : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzDownloadSink)
#include "tst_fuzzdownloadsink.moc"
