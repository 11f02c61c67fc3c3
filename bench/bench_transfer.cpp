// Transfer benchmark: one 1 GiB file uploaded and downloaded through the service's own calls
// (FilesafeRI over FileService) against the local test gateway, and the same encrypted bytes
// moved with curl to and from the same gateway in the same run. Prints MB/s of each, the ratio
// of ours to curl's in each direction, the peak resident memory of our transfers over the
// process's idle size, and as its last line "ratio <x>" = our slower direction / curl's same
// direction. Exits 1 (after printing all that) when either transfer grew the process by more
// than its printed limit.
//
// Usage: bench_transfer [size in MiB, default 1024] [upload]
// ("upload": only our upload, timed and printed; for profiling that direction alone)
// Environment: BENCH_TRANSFER_COLD=1 skips reading the source into the page cache first.

#define ORB_TEST_GATEWAY ORB_SOURCE_DIR "/tests/gateway/gateway.py"
#include "../tests/common/procmemory.h"
#include "../tests/net/gatewayfixture.h"

#include "core/errorcode.h"
#include "crypto/transportencryptionservice.h"
#include "model/fileidto.h"
#include "model/folderid.h"
#include "model/serverinfo.h"
#include "net/filesaferi.h"
#include "net/fileservice.h"
#include "net/multipartuploaddevice.h"
#include "net/orbsession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <utility>

namespace {

// What a transfer of any size may add to the process's resident memory.
constexpr qint64 GROWTH_LIMIT_KB = 64 * 1024;

double mbPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? double(bytes) / 1e6 / (double(ms) / 1000.0) : 0.0;
}

[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "bench_transfer: %s\n", qPrintable(text));
    std::exit(1);
}

template <typename T> Result<T> waitFor(const std::function<void(Callback<T>)>& start)
{
    bool done = false;
    Result<T> result;
    QEventLoop loop;
    start([&](const Result<T>& r) {
        result = r;
        done = true;
        loop.quit();
    });
    if (!done)
        loop.exec();
    return result;
}

// Runs curl; its "-w" output (trimmed), or dies.
QString curl(const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("curl"), args);
    if (!process.waitForStarted(10000))
        die("curl did not start");
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        die("curl failed: " + QString::fromUtf8(process.readAllStandardError()));
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The headers of a recorded request that curl repeats (session cookie, XSRF token, IV, type).
QStringList replayHeaders(const QJsonObject& record, const QStringList& skip = {})
{
    static const QStringList keep { "cookie", "x-xsrf-token", "x-transport-iv", "content-type",
        "accept" };
    QStringList args;
    for (const QJsonValue& pair : record.value("headers").toArray()) {
        const QString name = pair.toArray().at(0).toString();
        if (!keep.contains(name.toLower()) || skip.contains(name.toLower()))
            continue;
        args << "-H" << name + ": " + pair.toArray().at(1).toString();
    }
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qSetMessagePattern(
        QStringLiteral("%{if-warning}%{message}%{endif}%{if-critical}%{message}%{endif}"));
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const qint64 size = mib * 1024 * 1024;
    if (size <= 0)
        die("bad size");

    // The data folder lives beside the benchmark in the build folder (a real disk, not tmpfs).
    const QString work = QCoreApplication::applicationDirPath() + "/transfer-data";
    QDir(work).removeRecursively();
    if (!QDir().mkpath(work))
        die("cannot create " + work);
    const QString source = work + "/source.bin";
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) // sparse: reads as zeros
            die("cannot make the source file");
    }
    // Read the source once so that it sits in the page cache, as the body curl sends does
    // (curl's file is written just before it is sent): both uploads then read cached bytes,
    // and neither pays for the kernel filling the page cache with the hole's zeros.
    // (BENCH_TRANSFER_COLD=1 leaves the source cold.)
    if (!qEnvironmentVariableIsSet("BENCH_TRANSFER_COLD")) {
        QFile f(source);
        if (!f.open(QIODevice::ReadOnly))
            die("cannot read the source file");
        QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
        while (f.read(buffer.data(), buffer.size()) > 0) { }
    }

    GatewayFixture gateway;
    if (!gateway.start())
        die("gateway: " + gateway.errorText());
    qputenv(OrbSession::EXTRA_CA_FILE_ENV, gateway.caFile().toLocal8Bit());
    const QJsonObject web = gateway.createSession({ { "username", "alice" } });
    const QJsonObject safe = gateway.control("POST", "/safes",
        QJsonObject { { "name", "Bench" }, { "type", "PERSONAL" },
            { "quota", 64LL * 1024 * 1024 * 1024 },
            { "members", QJsonObject { { "alice", "ADMIN" } } } });
    const qint64 safeId = safe.value("safeId").toInteger();
    const qint64 root = safe.value("rootFolderId").toInteger();
    if (safeId <= 0)
        die("gateway gave no safe");

    OrbSession* session = OrbSession::instance();
    ServerInfo info("LT", "test", "gateway", gateway.baseUrl(), "", true);
    session->setServer(&info);
    session->setupSession(web.value("sessionId").toString(), web.value("xsrfToken").toString(),
        web.value("transportKey").toString());
    FilesafeRI facade(session);
    const FolderId folder(SafeId(safeId, SafeType::Personal), root, root);

    const bool peakResets = resetPeak();
    const qint64 idleKb = statusKb("VmRSS:");

    // ---- ours: upload ----
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    const Result<FilesafeObjectsTO> uploaded
        = waitFor<FilesafeObjectsTO>([&](Callback<FilesafeObjectsTO> cb) {
              if (!facade.uploadFile(QString(), source, folder, cb))
                  die("upload did not start");
          });
    const qint64 ourUpMs = timer.elapsed();
    const qint64 upPeakKb = statusKb("VmHWM:");
    if (!uploaded || uploaded.value.objects.isEmpty())
        die("our upload failed: " + uploaded.message + QString(" after %1 ms").arg(ourUpMs));
    const qint64 fileId = uploaded.value.objects.first().objectId.toLongLong();
    if (uploaded.value.objects.first().size != size)
        die("our upload stored the wrong size");
    if (argc > 2 && QByteArray(argv[2]) == "upload") {
        gateway.stop();
        QDir(work).removeRecursively();
        std::printf("ours upload    %8.1f MB/s  (%lld ms), peak growth %lld kB\n",
            mbPerSecond(size, ourUpMs), static_cast<long long>(ourUpMs),
            static_cast<long long>(upPeakKb - idleKb));
        return 0;
    }

    // ---- ours: download ----
    const QString ourCopy = work + "/ours.bin";
    resetPeak();
    timer.restart();
    const Result<qint64> downloaded = waitFor<qint64>([&](Callback<qint64> cb) {
        facade.downloadFile(FileIdTO(SafeId(safeId, SafeType::Personal), root, fileId), ourCopy,
            size, cb, FileService::Progress());
    });
    const qint64 ourDownMs = timer.elapsed();
    const qint64 downPeakKb = statusKb("VmHWM:");
    if (!downloaded || QFileInfo(ourCopy).size() != size)
        die("our download failed: " + downloaded.message);
    QFile::remove(ourCopy);

    // ---- curl: download of the same file, replaying our request ----
    const QJsonObject downRecord = gateway.requests("getContent").last().toObject();
    const QString downBody = work + "/download-request.json";
    {
        QFile f(downBody);
        if (!f.open(QIODevice::WriteOnly)
            || f.write(downRecord.value("body").toString().toUtf8()) < 0)
            die("cannot write the download request");
    }
    const QString curlCopy = work + "/curl-download.bin";
    const QString url = gateway.baseUrl();
    timer.restart();
    const QString downOut = curl(
        QStringList { "-sS", "--fail", "--cacert", gateway.caFile(), "-X", "POST", "--data-binary",
            "@" + downBody, "-o", curlCopy, "-w", "%{size_download}" }
        + replayHeaders(downRecord) + QStringList { url + downRecord.value("path").toString() });
    const qint64 curlDownMs = timer.elapsed();
    const qint64 encryptedSize = MultipartUploadDevice::paddedLength(size);
    if (downOut.toLongLong() != encryptedSize)
        die("curl download got " + downOut + " bytes");
    QFile::remove(curlCopy);

    // ---- curl: upload of the same encrypted body under another name ----
    const QJsonObject upRecord = gateway.requests("uploadFile").last().toObject();
    const QString upBody = work + "/upload-body.bin";
    QByteArray ivBase64;
    {
        FileUploadDetailsTO details(folder, "curl.bin", size, std::nullopt);
        TransportEncryptionService::Encrypted encrypted;
        QString error;
        if (!TransportEncryptionService::encrypt(
                QJsonDocument(FileService::uploadDetailsJson(details))
                    .toJson(QJsonDocument::Compact),
                session->getSharedSecret(), encrypted, error))
            die("details: " + error);
        ivBase64 = encrypted.iv.toBase64();
        const QByteArray detailsPart = QJsonDocument(
            QJsonObject { { "data", QString::fromLatin1(encrypted.data.toBase64()) } })
                                           .toJson(QJsonDocument::Compact);
        auto file = std::make_unique<QFile>(source);
        MultipartUploadDevice body(
            std::move(file), size, detailsPart, session->getSharedSecret(), encrypted.iv);
        if (!body.isOpen() || !body.failureText().isEmpty())
            die("cannot open the upload body");
        QFile out(upBody);
        if (!out.open(QIODevice::WriteOnly))
            die("cannot write the upload body");
        QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
        for (;;) {
            const qint64 n = body.read(buffer.data(), buffer.size());
            if (n < 0)
                die("upload body: " + body.failureText());
            if (n == 0)
                break;
            if (out.write(buffer.constData(), n) != n)
                die("cannot write the upload body");
        }
        if (out.size() != body.size())
            die("upload body has the wrong size");
    }
    timer.restart();
    const QString upOut
        = curl(QStringList { "-sS", "--fail", "--cacert", gateway.caFile(), "-X", "POST", "-T",
                   upBody, "-H", "Expect:", "-H", "X-Transport-IV: " + ivBase64, "-o", "/dev/null",
                   "-w", "%{http_code}" }
            + replayHeaders(upRecord, { "x-transport-iv" })
            + QStringList { url + upRecord.value("path").toString() });
    const qint64 curlUpMs = timer.elapsed();
    if (upOut != "200" || gateway.rootFile(safeId, "curl.bin").value("size").toInteger(-1) != size)
        die("curl upload was not stored (HTTP " + upOut + ")");
    QFile::remove(upBody);
    gateway.stop();
    QDir(work).removeRecursively();

    const double ourUp = mbPerSecond(size, ourUpMs);
    const double ourDown = mbPerSecond(size, ourDownMs);
    const double curlUp = mbPerSecond(encryptedSize, curlUpMs);
    const double curlDown = mbPerSecond(encryptedSize, curlDownMs);
    const qint64 upGrowthKb = upPeakKb - idleKb;
    const qint64 downGrowthKb = downPeakKb - idleKb;
    std::printf("file %lld MiB (sparse source), encrypted %lld bytes\n", mib,
        static_cast<long long>(encryptedSize));
    std::printf("ours upload    %8.1f MB/s  (%lld ms)\n", ourUp, static_cast<long long>(ourUpMs));
    std::printf("curl upload    %8.1f MB/s  (%lld ms)\n", curlUp, static_cast<long long>(curlUpMs));
    std::printf(
        "ours download  %8.1f MB/s  (%lld ms)\n", ourDown, static_cast<long long>(ourDownMs));
    std::printf(
        "curl download  %8.1f MB/s  (%lld ms)\n", curlDown, static_cast<long long>(curlDownMs));
    const double upRatio = curlUp > 0 ? ourUp / curlUp : 0.0;
    const double downRatio = curlDown > 0 ? ourDown / curlDown : 0.0;
    std::printf("ratio to curl  upload %.3f, download %.3f\n", upRatio, downRatio);
    std::printf(
        "idle resident %lld kB; peak growth upload %lld kB, download %lld kB (limit %lld kB)%s\n",
        static_cast<long long>(idleKb), static_cast<long long>(upGrowthKb),
        static_cast<long long>(downGrowthKb), static_cast<long long>(GROWTH_LIMIT_KB),
        peakResets ? "" : " [peak not resettable: both phases share one peak]");
    bool withinLimit = true;
    for (const auto& [direction, growthKb] :
        { std::pair { "upload", upGrowthKb }, std::pair { "download", downGrowthKb } }) {
        if (growthKb > GROWTH_LIMIT_KB) {
            std::fprintf(stderr, "bench_transfer: %s grew the process by %lld kB, over the limit\n",
                direction, static_cast<long long>(growthKb));
            withinLimit = false;
        }
    }
    const bool uploadSlower = ourUp <= ourDown;
    std::printf("slower direction of ours: %s\n", uploadSlower ? "upload" : "download");
    std::printf("ratio %.3f\n", uploadSlower ? upRatio : downRatio);
    return withinLimit ? 0 : 1;
}
