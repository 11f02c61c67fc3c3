// Replays the committed corpus of the fuzz target fuzz_transportreply (encrypted replies with their
// IV header).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzTransportReply : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzTransportReply)
#include "tst_fuzztransportreply.moc"
