#pragma once

#include "source.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace analytics {

// A USB camera through V4L2, grabbing YUYV frames on a thread of its own. No face detection yet, so it
// reports no persons.
class V4l2Source : public Source
{
public:
    V4l2Source(int index, int width, int height);
    ~V4l2Source() override;
    V4l2Source(const V4l2Source &) = delete;
    V4l2Source &operator=(const V4l2Source &) = delete;

    bool isOpen() override { return m_open.load(); }
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    bool frame(std::vector<std::uint8_t> &bgr) override;
    std::vector<Person> persons(bool) override { return {}; }

private:
    struct Buffer
    {
        void *start = nullptr;
        size_t length = 0;
    };

    bool openDevice(int index);
    void closeDevice();
    void grabLoop();
    void convert(const std::uint8_t *yuyv, size_t bytes);

    int m_fd = -1;
    int m_width = 640;
    int m_height = 480;
    size_t m_bytesPerLine = 0;
    std::vector<Buffer> m_buffers;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_frameMutex;
    std::vector<std::uint8_t> m_frame;
    bool m_haveFrame = false;
};

} // namespace analytics
