// The first byte picks the parser, the rest is what a peer sent.
#include "httpserver.h"
#include "protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

// An empty input has no selector byte and is skipped. An even first byte sends the rest to the
// HTTP head parser, and an odd one sends it through JSON to the protocol envelope helpers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    if (data[0] % 2 == 0) {
        HttpRequest request;
        qint64 contentLength = 0;
        QString error;
        const int status = parseRequestHead(input, &request, &contentLength, &error);
        // The check treats a status of 0 as an accepted head, which must then carry a method and a
        // non-negative content length. Anything else traps, and the fuzzer records that as a
        // crash.
        if (status == 0 && (contentLength < 0 || request.method.isEmpty()))
            __builtin_trap();
    } else {
        const QJsonDocument document = QJsonDocument::fromJson(input);
        // Only JSON objects reach the envelope helpers. Their results are discarded because only
        // crashes matter.
        if (!document.isObject())
            return 0;
        Protocol::Envelope envelope;
        QString problem;
        Protocol::parseEnvelope(document.object(), &envelope, &problem);
        (void)Protocol::logText(document.object());
        (void)Protocol::fieldsOf(document.object());
    }
    return 0;
}
