#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace analytics {

struct Frame
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgr; // width x height pixels, blue first
    // Position in the media in ms, or -1 for a live source without its own clock.
    long long mediaMs = -1;
};

// Where the frames of a real camera or stream come from. Used from one thread at a time, except
// interrupt(), which another thread may call to end a blocked open() or read() early.
class FrameGrabber
{
public:
    virtual ~FrameGrabber() = default;

    // (Re)opens the device or stream; false while it is not there.
    virtual bool open() = 0;
    // The next frame; false when the source is lost (a file that ends starts again instead).
    virtual bool read(Frame &frame) = 0;
    virtual void close() = 0;
    virtual void interrupt() {}
    // Files are played at their own frame rate; live sources deliver as fast as they produce.
    virtual bool isFile() const { return false; }
    // For log lines, with any password masked.
    virtual std::string describe() const = 0;
};

// A source for a stream URL or a file path through the video I/O of the vision library; null when
// `url` is no form this library reads. `error` says why.
std::unique_ptr<FrameGrabber> makeStreamGrabber(const std::string &url, std::string &error);

// Decodes one JPEG picture (a frame of an MJPEG camera) into `frame`; false when it is broken.
bool decodeJpeg(const std::uint8_t *data, size_t size, Frame &frame);
using JpegDecoder = decltype(&decodeJpeg);

} // namespace analytics
