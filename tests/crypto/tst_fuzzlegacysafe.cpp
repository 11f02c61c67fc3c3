// Replays the committed corpus of the fuzz target fuzz_legacysafe (the name table and contents
// readers of a locally encrypted safe folder).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzLegacySafe : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzLegacySafe)
#include "tst_fuzzlegacysafe.moc"
