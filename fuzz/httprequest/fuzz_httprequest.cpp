/*
 * Feeds a byte stream to RequestLineReader in chunks of a chosen size and checks the reader's
 * final state against where the stream's first CRLF falls. A completed line is then parsed, and
 * the resulting path and query keys are checked. Last, parseLine runs on the raw stream by itself.
 * Any broken invariant aborts, which the fuzzer reports as a crash.
 */
#include "modules/httpserver/httprequest.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int MaxLineBytes = 512;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

// The first byte chooses the segment size in which the rest arrives, as TCP may split it anywhere.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Segment sizes run from 1 to 97 bytes; a first byte of 200 gives 1 + 200 % 97 = 7.
    const int segment = 1 + data[0] % 97;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));

    RequestLineReader reader(MaxLineBytes);
    int position = 0;
    while (reader.state() == RequestLineReader::State::NeedMore && position < stream.size()) {
        // The chunk is also capped by reader.room(). A zero-sized take while the state is still
        // NeedMore would mean the room ran out without the reader reporting TooLong.
        const int take = qMin(qMin(segment, reader.room()), int(stream.size()) - position);
        check(take > 0);
        reader.feed(stream.mid(position, take));
        position += take;
        check(reader.line().size() <= MaxLineBytes + 2);
    }

    const int lineEnd = stream.indexOf("\r\n");
    switch (reader.state()) {
    case RequestLineReader::State::Complete: {
        // A complete line requires its CRLF to start within the first MaxLineBytes bytes of the
        // stream.
        check(lineEnd >= 0 && lineEnd <= MaxLineBytes);
        check(reader.line() == stream.left(lineEnd + 1));
        const HttpRequestLine parsed = HttpRequest::parseLine(reader.line());
        check(!parsed.path.contains('?'));
        check(reader.line().contains(parsed.path));
        for (auto it = parsed.query.cbegin(); it != parsed.query.cend(); ++it)
            check(!it.key().contains('&') && !it.key().contains('='));
        HttpRequest::value(parsed.query, "format", "text");
        break;
    }
    case RequestLineReader::State::TooLong:
        // TooLong must mean no CRLF appears within MaxLineBytes bytes.
        check(lineEnd < 0 || lineEnd > MaxLineBytes);
        break;
    case RequestLineReader::State::NeedMore:
        // Still needing more after all input means no CRLF was seen and at most MaxLineBytes + 1
        // bytes were fed.
        check(lineEnd < 0 && stream.size() <= MaxLineBytes + 1);
        break;
    }

    // The parser on its own, on lines the reader would never produce.
    HttpRequest::parseLine(stream);
    return 0;
}
