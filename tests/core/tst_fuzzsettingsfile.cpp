// Replays the committed corpus of the fuzz target fuzz_settingsfile (the typed settings file).

#include "fuzzreplay.h"

#include <QObject>

class TstFuzzSettingsFile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { FuzzReplay::initialize(); }
    void replaysCorpusFile_data() { FuzzReplay::corpusRows(); }
    void replaysCorpusFile() { FuzzReplay::replayRow(); }
};

QTEST_APPLESS_MAIN(TstFuzzSettingsFile)
#include "tst_fuzzsettingsfile.moc"
