// Replays the committed corpus of the fuzz target fuzz_replies (the server's replies through the
// transfer-object readers).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzReplies : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzReplies)
#include "tst_fuzzreplies.moc"
