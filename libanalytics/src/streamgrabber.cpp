// The only place that uses the vision library's video I/O and picture codecs.
#include "grabber.h"

#include "knobs.h"
#include "log.h"
#include "params.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstring>

#include <sys/stat.h>

namespace analytics {
namespace {

constexpr double FallbackFps = 25.0;
// How often a file camera looks whether its file is still there.
constexpr auto FileCheckInterval = std::chrono::seconds(1);

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%20" and friends in a file URL; a broken escape makes the URL unusable.
bool percentDecode(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return false;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return true;
}

bool isRegularFile(const std::string &path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void toFrame(const cv::Mat &picture, Frame &frame)
{
    cv::Mat bgr;
    if (picture.channels() == 1)
        cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
    else if (picture.channels() == 4)
        cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    else
        bgr = picture;
    if (bgr.depth() != CV_8U)
        bgr.convertTo(bgr, CV_8U);
    frame.width = bgr.cols;
    frame.height = bgr.rows;
    frame.bgr.resize(static_cast<size_t>(bgr.cols) * bgr.rows * 3);
    const size_t row = static_cast<size_t>(bgr.cols) * 3;
    for (int y = 0; y < bgr.rows; ++y)
        std::memcpy(&frame.bgr[static_cast<size_t>(y) * row], bgr.ptr(y), row);
}

class StreamGrabber : public FrameGrabber
{
public:
    StreamGrabber(std::string target, bool file, std::string shown)
        : m_target(std::move(target)), m_file(file), m_shown(std::move(shown))
    {}

    bool open() override
    {
        close();
        if (m_file && !isRegularFile(m_target))
            return false;
        const int timeout = knobs::streamTimeoutMs();
        const std::vector<int> options = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, timeout, cv::CAP_PROP_READ_TIMEOUT_MSEC,
                                          timeout};
        try {
            if (!m_capture.open(m_target, cv::CAP_FFMPEG, options) || !m_capture.isOpened())
                return false;
        } catch (const cv::Exception &e) {
            logError("Could not open " + m_shown + ": " + e.what());
            return false;
        }
        m_fps = m_capture.get(cv::CAP_PROP_FPS);
        if (!(m_fps > 0.5 && m_fps < 1000))
            m_fps = FallbackFps;
        m_index = 0;
        return true;
    }

    bool read(Frame &frame) override
    {
        // An open file plays on after it was deleted; like an unplugged camera, a file that is gone is lost.
        if (m_file) {
            const auto now = std::chrono::steady_clock::now();
            if (now - m_fileChecked >= FileCheckInterval) {
                m_fileChecked = now;
                if (!isRegularFile(m_target))
                    return false;
            }
        }
        // The decoder writes straight into the frame's buffer when it has the size of the last frame (the
        // buffer of the frame before comes back for the next read): no new buffer, no copy of the picture.
        cv::Mat picture;
        if (frame.width > 0 && frame.height > 0 &&
            frame.bgr.size() == static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 3)
            picture = cv::Mat(frame.height, frame.width, CV_8UC3, frame.bgr.data());
        try {
            if (!m_capture.read(picture) && m_file && m_index > 0) {
                // A file camera starts again from its first frame; its clock runs on.
                m_capture.set(cv::CAP_PROP_POS_FRAMES, 0);
                m_capture.read(picture);
            }
        } catch (const cv::Exception &e) {
            logError("Could not read " + m_shown + ": " + e.what());
            return false;
        }
        if (picture.empty())
            return false;
        if (picture.data != frame.bgr.data())
            toFrame(picture, frame);
        frame.mediaMs = m_file ? static_cast<long long>(static_cast<double>(m_index) * 1000.0 / m_fps) : -1;
        ++m_index;
        return true;
    }

    void close() override
    {
        if (m_capture.isOpened())
            m_capture.release();
    }

    bool isFile() const override { return m_file; }
    std::string describe() const override { return m_shown; }

private:
    cv::VideoCapture m_capture;
    std::string m_target;
    bool m_file = false;
    std::string m_shown;
    double m_fps = FallbackFps;
    long long m_index = 0;
    std::chrono::steady_clock::time_point m_fileChecked = std::chrono::steady_clock::now();
};

} // namespace

std::unique_ptr<FrameGrabber> makeStreamGrabber(const std::string &url, std::string &error)
{
    const std::string shown = Params::redactUrl(url);
    for (const char *scheme : {"rtsp://", "rtsps://", "http://", "https://"}) {
        if (startsWith(url, scheme)) {
            if (url.size() == std::strlen(scheme)) {
                error = "no host";
                return nullptr;
            }
            return std::make_unique<StreamGrabber>(url, false, shown);
        }
    }
    std::string path;
    if (startsWith(url, "file://")) {
        std::string rest = url.substr(7);
        if (startsWith(rest, "localhost/"))
            rest = rest.substr(9);
        if (!startsWith(rest, "/") || !percentDecode(rest, path)) {
            error = "a file URL needs an absolute path (file:///path)";
            return nullptr;
        }
    } else if (!url.empty() && url.find("://") == std::string::npos) {
        path = url;
    } else {
        error = url.empty() ? "no URL" : "unknown scheme";
        return nullptr;
    }
    return std::make_unique<StreamGrabber>(path, true, path);
}

bool decodeJpeg(const std::uint8_t *data, size_t size, Frame &frame)
{
    if (!data || size < 4 || size > static_cast<size_t>(INT32_MAX))
        return false;
    cv::Mat picture;
    try {
        picture =
            cv::imdecode(cv::Mat(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t *>(data)), cv::IMREAD_COLOR);
    } catch (const cv::Exception &) {
        return false;
    }
    if (picture.empty())
        return false;
    toFrame(picture, frame);
    return true;
}

} // namespace analytics
