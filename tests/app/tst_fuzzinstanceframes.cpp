// Replays the committed corpus of the fuzz target fuzz_instanceframes (the primary's reader of the
// instance message protocol).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzInstanceFrames : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzInstanceFrames)
#include "tst_fuzzinstanceframes.moc"
