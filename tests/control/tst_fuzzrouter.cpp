// Replays the committed corpus of the fuzz target fuzz_router (the desktop app's messages
// through a connection's router).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzRouter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzRouter)
#include "tst_fuzzrouter.moc"
