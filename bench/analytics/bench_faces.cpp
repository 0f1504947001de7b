// The library's face analysis against OpenCV's bare detectMultiScale with the same cascade on the same full
// frames, in the same run: analysed frames per second and CPU time per frame at 640x480 and 1280x720, recall
// on photographs of people, and the CPU the whole library takes with nobody in view.
//   bench_faces [photo folder]   (default: build/ci/test-photos, filled by scripts/fetch-test-photos.sh)
#include "analytics_api.h"
#include "vision.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

std::string photos = "build/ci/test-photos";

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double wallMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Photo
{
    const char *file;
    std::vector<cv::Point> faces; // centres in the photo's own pixels
};

// Faces marked by hand in the photographs (frontal faces only).
const std::vector<Photo> People = {
    {"face_swapped.jpg", {{157, 137}}}, {"facereg.jpg", {{48, 42}, {150, 43}, {52, 143}, {148, 140}}},
    {"astronaut.png", {{223, 113}}},    {"basketball1.png", {{93, 111}}},
    {"messi5.jpg", {{244, 112}}},
};
const std::vector<const char *> Nobody = {"fruits.jpg", "building.jpg", "home.jpg", "coffee.png", "rocket.jpg"};

struct Placed
{
    cv::Mat frame;
    std::vector<cv::Point2f> faces; // fractions of the frame
};

// The photo scaled to fill about two thirds of the frame's height, at a place that moves with `shift`.
Placed place(const Photo &photo, cv::Size size, int shift)
{
    Placed placed;
    placed.frame = cv::Mat(size, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat picture = cv::imread(photos + "/" + photo.file, cv::IMREAD_COLOR);
    if (picture.empty())
        return placed;
    const double scale = std::min(size.height * 0.66 / picture.rows, size.width * 0.6 / picture.cols);
    cv::resize(picture, picture, cv::Size(), scale, scale, cv::INTER_AREA);
    const int x = (size.width - picture.cols) * (shift % 5) / 4;
    const int y = (size.height - picture.rows) / 2;
    picture.copyTo(placed.frame(cv::Rect(x, y, picture.cols, picture.rows)));
    for (const cv::Point &face : photo.faces)
        placed.faces.emplace_back(float((x + face.x * scale) / size.width), float((y + face.y * scale) / size.height));
    return placed;
}

analytics::Frame toFrame(const cv::Mat &bgr)
{
    analytics::Frame frame;
    frame.width = bgr.cols;
    frame.height = bgr.rows;
    frame.bgr.assign(bgr.data, bgr.data + bgr.total() * 3);
    return frame;
}

std::vector<cv::Rect> bare(cv::CascadeClassifier &cascade, const cv::Mat &bgr)
{
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(gray, gray);
    std::vector<cv::Rect> faces;
    cascade.detectMultiScale(gray, faces, 1.1, 5, cv::CASCADE_SCALE_IMAGE, cv::Size(20, 20));
    return faces;
}

void speed(cv::Size size, cv::CascadeClassifier &cascade)
{
    // Each photograph stays in view for five frames, as people do in front of a camera.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 25; ++i)
        frames.push_back(place(People[size_t(i / 5) % People.size()], size, i / 5).frame);

    analytics::FaceAnalyser analyser(analytics::VisionConfig{});
    double cpu = threadCpuMs();
    double wall = wallMs();
    long long t = 0;
    for (const cv::Mat &f : frames) {
        analyser.analyse(toFrame(f), t);
        t += 40;
    }
    const double pipeCpu = (threadCpuMs() - cpu) / double(frames.size());
    const double pipeWall = (wallMs() - wall) / double(frames.size());

    cpu = threadCpuMs();
    wall = wallMs();
    for (const cv::Mat &f : frames)
        bare(cascade, f);
    const double bareCpu = (threadCpuMs() - cpu) / double(frames.size());
    const double bareWall = (wallMs() - wall) / double(frames.size());

    std::printf("%dx%d  pipeline %6.1f fps, %6.1f ms CPU/frame | bare detectMultiScale %6.1f fps, %6.1f ms CPU/frame"
                " | ratio %.2fx (fps), %.2fx (CPU)\n",
                size.width, size.height, 1000.0 / pipeWall, pipeCpu, 1000.0 / bareWall, bareCpu, bareWall / pipeWall,
                bareCpu / pipeCpu);
}

bool near(cv::Point2f a, cv::Point2f b) { return std::hypot(a.x - b.x, a.y - b.y) < 0.05f; }

void recall(cv::CascadeClassifier &cascade)
{
    const cv::Size size(640, 480);
    int faces = 0, pipeHits = 0, bareHits = 0, pipeFalse = 0, bareFalse = 0;
    for (const Photo &photo : People) {
        const Placed placed = place(photo, size, 2);
        analytics::FaceAnalyser analyser(analytics::VisionConfig{});
        const std::vector<analytics::Person> persons = analyser.analyse(toFrame(placed.frame), 0);
        const std::vector<cv::Rect> boxes = bare(cascade, placed.frame);
        for (const cv::Point2f &face : placed.faces) {
            ++faces;
            for (const analytics::Person &p : persons)
                if (near(face, {p.x, p.y})) {
                    ++pipeHits;
                    break;
                }
            for (const cv::Rect &r : boxes)
                if (near(face, {float(r.x + r.width / 2.0) / size.width, float(r.y + r.height / 2.0) / size.height})) {
                    ++bareHits;
                    break;
                }
        }
        int pipeMatched = 0, bareMatched = 0;
        for (const analytics::Person &p : persons)
            for (const cv::Point2f &face : placed.faces)
                if (near(face, {p.x, p.y})) {
                    ++pipeMatched;
                    break;
                }
        for (const cv::Rect &r : boxes)
            for (const cv::Point2f &face : placed.faces)
                if (near(face, {float(r.x + r.width / 2.0) / size.width, float(r.y + r.height / 2.0) / size.height})) {
                    ++bareMatched;
                    break;
                }
        pipeFalse += int(persons.size()) - pipeMatched;
        bareFalse += int(boxes.size()) - bareMatched;
    }
    for (const char *file : Nobody) {
        const Placed placed = place(Photo{file, {}}, size, 2);
        analytics::FaceAnalyser analyser(analytics::VisionConfig{});
        pipeFalse += int(analyser.analyse(toFrame(placed.frame), 0).size());
        bareFalse += int(bare(cascade, placed.frame).size());
    }
    std::printf("recall on %d marked faces in %zu photographs: pipeline %d (%.0f %%), bare %d (%.0f %%); "
                "false detections (also on %zu pictures without people): pipeline %d, bare %d\n",
                faces, People.size(), pipeHits, 100.0 * pipeHits / faces, bareHits, 100.0 * bareHits / faces,
                Nobody.size(), pipeFalse, bareFalse);
}

// The whole library on a camera (a looping video file) for `seconds`: CPU of the process per wall second.
double libraryCpu(const cv::Mat &picture, const char *name, int seconds)
{
    const std::string path = "/tmp/bench_faces_" + std::to_string(getpid()) + "_" + name + ".avi";
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, picture.size());
    for (int i = 0; i < 50; ++i)
        writer.write(picture);
    writer.release();

    void *params = create_params_analytics();
    set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4);
    set_param_analytics_str(params, ANALYTICS_KEY_STREAM_URL, ("file://" + path).c_str());
    void *handle = new_Analytics_params(params);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // opened, first analyses done
    const double cpu = processCpuMs();
    const double wall = wallMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double share = (processCpuMs() - cpu) / (wallMs() - wall);
    int count = 0;
    Analytics_getPersons(handle, 0, nullptr, &count);
    delete_Analytics(handle);
    delete_params_analytics(params);
    std::remove(path.c_str());
    std::printf("library on a 640x480 25 fps camera, %s: %.1f %% of one core (%d persons seen)\n", name, share * 100,
                count);
    return share;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        photos = argv[1];
    cv::CascadeClassifier cascade(std::string(ANALYTICS_DEFAULT_CASCADE_DIR) +
                                  "/haarcascades/haarcascade_frontalface_alt.xml");
    if (cascade.empty() || cv::imread(photos + "/face_swapped.jpg").empty()) {
        std::fprintf(stderr, "cascade or photographs missing (photo folder: %s)\n", photos.c_str());
        return 1;
    }
    // The library as it runs (OpenCV's default threads), all its threads counted.
    libraryCpu(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)), "nobody in view", 10);
    libraryCpu(place(People[0], {640, 480}, 2).frame, "one person in view", 10);
    // Both sides of the comparison on one core, so the CPU time of this thread is all of it.
    cv::setNumThreads(1);
    speed({640, 480}, cascade);
    speed({1280, 720}, cascade);
    recall(cascade);
    return 0;
}
