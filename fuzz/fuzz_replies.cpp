// Fuzz target: the server's replies as decrypted JSON text, through the envelope shapes and
// every transfer-object reader of the model. A reader may refuse anything; it must not crash,
// hang, let an unsafe remote name through or read a status as a number it does not hold.

#include "fuzzsupport.h"

#include "core/jsonutil.h"
#include "model/clientversionto.h"
#include "model/deeplinkrequestto.h"
#include "model/deeplinkresultto.h"
#include "model/encryptedresponseato.h"
#include "model/envelopeto.h"
#include "model/filemetadatagroupto.h"
#include "model/filesafeobjectsto.h"
#include "model/filesafeobjectto.h"
#include "model/filesafesto.h"
#include "model/filesafeto.h"
#include "model/fileto.h"
#include "model/folderato.h"
#include "model/foldermetadatagroupato.h"
#include "model/remotepathcheck.h"
#include "model/safesto.h"
#include "model/safeto.h"
#include "model/serverinfo.h"
#include "model/xsrftokento.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

void require(bool condition)
{
    if (!condition)
        abort();
}

void readObject(const QJsonObject& json)
{
    {
        // A status is read exactly or not at all: a value of it is the number it holds, and
        // an envelope passes for success only on a "status" of exactly 200 (or 0, the mark
        // the envelope itself uses for 200).
        const QJsonValue status = json.value(QStringLiteral("status"));
        bool whole = false;
        const qint64 number = JsonUtil::wholeNumber(status, &whole);
        require(whole ? status.isDouble() && double(number) == status.toDouble() : number == 0);
        EnvelopeTO envelope;
        if (envelope.loadJsonObject(json) && !envelope.isErrorShape() && envelope.status() == 0)
            require(whole && (number == 200 || number == 0));
    }
    {
        EncryptedResponseATO ato;
        ato.loadJsonObject(json);
    }
    {
        ClientVersionTO to;
        if (to.loadFromJsonObject(json))
            to.toString();
    }
    {
        XSRFTokenTO to;
        to.loadFromJsonObject(json);
    }
    {
        DeepLinkResultTO to;
        if (to.loadFromJsonObject(json))
            to.toJsonObject();
    }
    {
        DeepLinkRequestTO to;
        if (to.loadFromJsonObject(json))
            to.toString();
    }
    {
        FilesafeObjectsTO to;
        if (to.loadFromJsonObject(json)) {
            to.toString();
            for (const FilesafeObjectTO& object : to.objects) {
                require(object.hasSafePath());
                object.toFsObject();
                object.name();
            }
        }
    }
    {
        FilesafeObjectTO to;
        if (to.loadFromJsonObject(json)) {
            to.toString();
            to.toFsObject();
        }
    }
    {
        FilesafesTO to;
        if (to.loadFromJsonObject(json))
            to.toString();
    }
    {
        FilesafeTO to;
        if (to.loadFromJsonObject(json))
            to.toJsonObject();
    }
    {
        SafesTO to;
        if (to.loadFromJsonObject(json))
            to.toString();
    }
    {
        SafeTO to;
        if (to.loadFromJsonObject(json))
            to.toJsonObject();
    }
    {
        FileTO to;
        if (to.loadFromJsonObject(json)) {
            require(RemotePathCheck::isSafe(to.path(), to.name()));
            to.toJsonObject();
        }
    }
    {
        FolderATO to;
        if (to.loadFromJsonObject(json)) {
            require(RemotePathCheck::isSafe(to.parentPath, to.name));
            to.toJsonObject();
        }
    }
    {
        FileMetadataGroupTO to;
        if (to.loadFromJsonObject(json))
            to.toJsonObject();
    }
    {
        FolderMetadataGroupATO to;
        QString error;
        if (to.loadFromJsonObject(json, error))
            to.toJsonObject();
    }
    {
        ServerInfo info;
        if (info.loadJsonObject(json))
            info.toJsonObject();
    }
}

void readArray(const QJsonArray& array)
{
    {
        FilesafesTO to;
        to.loadFromJsonArray(array);
    }
    {
        SafesTO to;
        to.loadFromJsonArray(array);
    }
    int n = 0;
    for (const QJsonValue& element : array) {
        if (element.isObject())
            readObject(element.toObject());
        if (++n == 8)
            break;
    }
}

// The object itself, and the arrays and objects one level down (the "data" of an envelope,
// its "folders" and "files", the "safes" of a safe list).
void readTree(const QJsonObject& json, int depth)
{
    readObject(json);
    if (depth == 0)
        return;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it->isArray())
            readArray(it->toArray());
        else if (it->isObject())
            readTree(it->toObject(), depth - 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    {
        EnvelopeTO envelope;
        if (envelope.loadJsonDocument(bytes) && !envelope.isErrorShape())
            readTree(envelope.data(), 1);
    }
    {
        EncryptedResponseATO ato;
        ato.loadJsonDocument(bytes);
    }
    {
        ServerInfo info;
        info.loadJsonDocument(bytes);
    }
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject())
        readTree(document.object(), 2);
    else if (document.isArray())
        readArray(document.array());
    return 0;
}
