#pragma once

#include "grabber.h"

#include <cstdint>
#include <vector>

namespace analytics {

// A USB camera as the V4L2 node /dev/video<index>, the same number the client's camera list offers.
// Large sizes come as MJPEG from most webcams, small ones as YUYV: the format is chosen by what the
// device offers at the asked size.
class V4l2Grabber : public FrameGrabber
{
public:
    // MJPEG pictures are decoded with `decodeJpeg`.
    V4l2Grabber(int index, int width, int height, JpegDecoder decodeJpeg);
    ~V4l2Grabber() override;
    V4l2Grabber(const V4l2Grabber &) = delete;
    V4l2Grabber &operator=(const V4l2Grabber &) = delete;

    bool open() override;
    bool read(Frame &frame) override;
    void close() override;
    std::string describe() const override { return m_path; }

private:
    struct Buffer
    {
        void *start = nullptr;
        size_t length = 0;
    };

    bool offers(std::uint32_t format, int width, int height) const;
    bool setFormat(std::uint32_t format);
    void convertYuyv(const std::uint8_t *yuyv, size_t bytes, Frame &frame) const;

    std::string m_path;
    JpegDecoder m_decodeJpeg;
    int m_fd = -1;
    int m_askedWidth = 640;
    int m_askedHeight = 480;
    int m_width = 640;
    int m_height = 480;
    std::uint32_t m_format = 0;
    size_t m_bytesPerLine = 0;
    std::vector<Buffer> m_buffers;
};

} // namespace analytics
