// Replays the committed corpus of the fuzz target fuzz_paths (names and paths through the exclude
// lists and the path-safety check).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzPaths : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzPaths)
#include "tst_fuzzpaths.moc"
