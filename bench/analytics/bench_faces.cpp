// The library's face analysis with its networks, the same analysis with the cascades alone (what the library
// does without usable networks), OpenCV's bare detectMultiScale with the frontal cascade and face-api's own
// JavaScript under Node on TensorFlow.js's WebAssembly backend, on the same frames in the same run: analysed
// frames per second and CPU time per frame at 640x480 and 1280x720 with one and with five faces, recall on
// photographs of people, memory, and the CPU the whole library takes on a 25 fps camera.
//   bench_faces [photo folder] [model folder]
//   bench_faces --camera [photo folder] [model folder]   (the whole library on a 640x480 and a 1280x720 camera only,
//                                                         with its threads)
//   bench_faces --walk [photo folder] [model folder]     (the camera's analyses alone, in one thread: for profilers)
//   (defaults: build/ci/test-photos, filled by scripts/fetch-test-photos.sh, and build/ci/data/models)
#include "../support/benchstats.h"
#include "analytics_api.h"
#include "facenets.h"
#include "vision.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::string photos = "build/ci/test-photos";
std::string models = "build/ci/data/models";

double rssMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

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

// CPU milliseconds of each of the process's threads (name/thread id).
std::vector<std::pair<std::string, double>> threadsCpuMs()
{
    std::vector<std::pair<std::string, double>> threads;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return threads;
    const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string name = line.substr(open + 1, close - open - 1) + "/" + entry->d_name;
        // Fields after the name: state is the 3rd field, utime the 14th and stime the 15th.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double user = 0, system = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                user = std::atof(field.c_str());
            else if (i == 15)
                system = std::atof(field.c_str());
        }
        threads.emplace_back(name, (user + system) * tick);
    }
    closedir(dir);
    return threads;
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

// The photo scaled to fill about two thirds of the frame's height, `across` (0 to 1) from the left edge to the
// right.
Placed placeAt(const Photo &photo, cv::Size size, double across)
{
    Placed placed;
    placed.frame = cv::Mat(size, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat picture = cv::imread(photos + "/" + photo.file, cv::IMREAD_COLOR);
    if (picture.empty())
        return placed;
    const double scale = std::min(size.height * 0.66 / picture.rows, size.width * 0.6 / picture.cols);
    cv::resize(picture, picture, cv::Size(), scale, scale, cv::INTER_AREA);
    const int x = int((size.width - picture.cols) * across);
    const int y = (size.height - picture.rows) / 2;
    picture.copyTo(placed.frame(cv::Rect(x, y, picture.cols, picture.rows)));
    for (const cv::Point &face : photo.faces)
        placed.faces.emplace_back(float((x + face.x * scale) / size.width), float((y + face.y * scale) / size.height));
    return placed;
}

// At one of five places, moving with `shift`.
Placed place(const Photo &photo, cv::Size size, int shift) { return placeAt(photo, size, (shift % 5) / 4.0); }

// Five faces: the four of facereg.jpg on the left half, the man of face_swapped.jpg on the right.
cv::Mat fiveFaces(cv::Size size, int shift)
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat four = cv::imread(photos + "/facereg.jpg"), man = cv::imread(photos + "/face_swapped.jpg");
    const double scale = size.height * 0.8 / four.rows;
    cv::resize(four, four, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::resize(man, man, cv::Size(), scale * 0.6, scale * 0.6, cv::INTER_AREA);
    four.copyTo(frame(cv::Rect(shift * 4, size.height / 10, four.cols, four.rows)));
    man.copyTo(frame(cv::Rect(size.width - man.cols - shift * 4, size.height / 6, man.cols, man.rows)));
    return frame;
}

analytics::VisionConfig withNetworks()
{
    analytics::VisionConfig config;
    config.modelDir = models;
    return config;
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

struct Cost
{
    double cpuMs = 0;
    double wallMs = 0;
};

Cost pipeline(const analytics::VisionConfig &config, const std::vector<cv::Mat> &frames)
{
    analytics::FaceAnalyser analyser(config);
    const double cpu = threadCpuMs();
    const double wall = wallMs();
    long long t = 0;
    for (const cv::Mat &f : frames) {
        analyser.analyse(toFrame(f), t);
        t += 40;
    }
    return {(threadCpuMs() - cpu) / double(frames.size()), (wallMs() - wall) / double(frames.size())};
}

// face-api under Node on the same frames (PPM files), its own timing of a detection with age, gender and
// expressions per face; the first run of each frame, which compiles, is not counted.
Cost faceApi(const std::vector<cv::Mat> &frames)
{
    std::string list;
    std::vector<std::string> files;
    for (size_t i = 0; i < frames.size(); i += 5) {
        files.push_back("/tmp/bench_faces_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".ppm");
        cv::imwrite(files.back(), frames[i]);
        list += " " + files.back();
    }
    const std::string command = "NODE_PATH='" + std::string(BENCH_FACE_ORACLE) + "/node_modules' node '" +
                                BENCH_ORACLE_SCRIPT + "' --repeat 3 '" + BENCH_FACE_PACKAGE + "' 416" + list;
    Cost cost;
    int lines = 0;
    if (FILE *out = popen(command.c_str(), "r")) {
        char buffer[1 << 16];
        while (std::fgets(buffer, sizeof buffer, out)) {
            const std::string line(buffer);
            const size_t cpu = line.find("\"cpuMs\":"), wall = line.find("\"wallMs\":");
            if (cpu == std::string::npos || wall == std::string::npos)
                continue;
            cost.cpuMs += std::atof(line.c_str() + cpu + 8);
            cost.wallMs += std::atof(line.c_str() + wall + 9);
            ++lines;
        }
        pclose(out);
    }
    for (const std::string &f : files)
        std::remove(f.c_str());
    if (lines == 0)
        return {-1, -1};
    return {cost.cpuMs / lines, cost.wallMs / lines};
}

void speed(cv::Size size, int faces, cv::CascadeClassifier &cascade)
{
    // The person walks across the frame in 25 frames; five people stand and move a little.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 25; ++i)
        frames.push_back(faces == 1 ? placeAt(People[0], size, i / 24.0).frame : fiveFaces(size, i));

    const Cost networks = pipeline(withNetworks(), frames);
    const Cost cascades = pipeline(analytics::VisionConfig{}, frames);
    double cpu = threadCpuMs();
    double wall = wallMs();
    for (const cv::Mat &f : frames)
        bare(cascade, f);
    const Cost bareCost{(threadCpuMs() - cpu) / double(frames.size()), (wallMs() - wall) / double(frames.size())};
    const Cost node = faceApi(frames);

    std::printf("%dx%d, %d face%s (load %.2f):\n", size.width, size.height, faces, faces == 1 ? "" : "s",
                BenchStats::loadAverage());
    const auto row = [&networks](const char *name, const Cost &c) {
        std::printf("  %-34s %6.1f fps %7.1f ms CPU/frame | networks: %5.2fx the rate, %5.2fx the CPU\n", name,
                    1000.0 / c.wallMs, c.cpuMs, c.wallMs / networks.wallMs, networks.cpuMs / c.cpuMs);
    };
    row("networks (library)", networks);
    row("cascades (library, fallback)", cascades);
    row("bare detectMultiScale (frontal)", bareCost);
    if (node.cpuMs > 0)
        row("face-api, Node, wasm (416)", node);
    else
        std::printf("  face-api under Node could not be run (see scripts/setup.sh --tests)\n");
}

bool near(cv::Point2f a, cv::Point2f b) { return std::hypot(a.x - b.x, a.y - b.y) < 0.05f; }

struct Score
{
    int hits = 0;
    int falses = 0;
};

void count(Score &score, const std::vector<cv::Point2f> &marked, const std::vector<cv::Point2f> &found)
{
    for (const cv::Point2f &face : marked)
        score.hits += std::any_of(found.begin(), found.end(), [&face](cv::Point2f f) { return near(face, f); });
    for (const cv::Point2f &f : found)
        score.falses += std::none_of(marked.begin(), marked.end(), [&f](cv::Point2f face) { return near(face, f); });
}

std::vector<cv::Point2f> centres(const analytics::VisionConfig &config, const cv::Mat &frame)
{
    analytics::FaceAnalyser analyser(config);
    std::vector<cv::Point2f> found;
    for (const analytics::Person &p : analyser.analyse(toFrame(frame), 0))
        found.emplace_back(p.x, p.y);
    return found;
}

void recall(cv::CascadeClassifier &cascade)
{
    const cv::Size size(640, 480);
    int faces = 0;
    Score networks, cascades, bareScore;
    std::vector<Photo> all = People;
    for (const char *file : Nobody)
        all.push_back(Photo{file, {}});
    for (const Photo &photo : all) {
        const Placed placed = place(photo, size, 2);
        faces += int(placed.faces.size());
        count(networks, placed.faces, centres(withNetworks(), placed.frame));
        count(cascades, placed.faces, centres(analytics::VisionConfig{}, placed.frame));
        std::vector<cv::Point2f> boxes;
        for (const cv::Rect &r : bare(cascade, placed.frame))
            boxes.emplace_back(float(r.x + r.width / 2.0) / size.width, float(r.y + r.height / 2.0) / size.height);
        count(bareScore, placed.faces, boxes);
    }
    std::printf("recall on %d marked faces in %zu photographs (false detections, also on %zu pictures without "
                "people): networks %d (%d), cascades %d (%d), bare %d (%d)\n",
                faces, People.size(), Nobody.size(), networks.hits, networks.falses, cascades.hits, cascades.falses,
                bareScore.hits, bareScore.falses);
}

void memory()
{
    const cv::Mat frame = place(People[0], {640, 480}, 2).frame;
    const double before = rssMb();
    double cascadesMb = 0, networksMb = 0;
    {
        analytics::FaceAnalyser analyser{analytics::VisionConfig{}};
        analyser.analyse(toFrame(frame), 0);
        cascadesMb = rssMb() - before;
    }
    {
        analytics::FaceAnalyser analyser{withNetworks()};
        analyser.analyse(toFrame(frame), 0);
        networksMb = rssMb() - before;
    }
    std::printf("memory of one analyser after its first 640x480 frame: networks %.1f MB, cascades %.1f MB "
                "(growth %.1f MB)\n",
                networksMb, cascadesMb, networksMb - cascadesMb);
}

// The whole library on a camera (a looping video file) for `seconds`: CPU of the process per wall second. With
// `settled`, an empty scene is measured again once the sweep for small faces has searched every tile of it once
// (one a second while nothing moves, 14 at 1280x720): what a camera costs on an empty room for the rest of its day.
double libraryCpu(bool person, bool networks, int seconds, bool perThread = false, cv::Size size = {640, 480},
                  bool settled = false)
{
    const std::string name =
        std::string(person ? "one person walking" : "nobody in view") + (networks ? ", networks" : ", cascades");
    const std::string path = "/tmp/bench_faces_" + std::to_string(getpid()) + ".avi";
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, size);
    for (int i = 0; i < 50; ++i)
        writer.write(person ? placeAt(People[0], size, i < 25 ? i / 24.0 : (49 - i) / 24.0).frame
                            : cv::Mat(size, CV_8UC3, cv::Scalar(128, 128, 128)));
    writer.release();

    void *params = create_params_analytics();
    // The library reads its networks from models/ in its data folder: the model folder's parent.
    if (networks)
        set_param_analytics_str(params, ANALYTICS_KEY_DATA_DIR, (models + "/..").c_str());
    set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4);
    set_param_analytics_str(params, ANALYTICS_KEY_STREAM_URL, ("file://" + path).c_str());
    void *handle = new_Analytics_params(params);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // opened, first analyses done
    const auto measure = [&](const std::string &what) {
        const auto threadsBefore = threadsCpuMs();
        const long long analysed = Analytics_framesAnalysed(handle);
        const double cpu = processCpuMs();
        const double wall = wallMs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double share = (processCpuMs() - cpu) / (wallMs() - wall);
        const double elapsed = wallMs() - wall;
        const auto threadsAfter = threadsCpuMs();
        const double rate = double(Analytics_framesAnalysed(handle) - analysed) / elapsed * 1000.0;
        int count = 0;
        Analytics_getPersons(handle, 0, nullptr, &count);
        std::printf("library on a %dx%d 25 fps camera, %s: %.1f %% of one core, %.1f analyses/s (%d persons seen, "
                    "load %.2f)\n",
                    size.width, size.height, what.c_str(), share * 100, rate, count, BenchStats::loadAverage());
        if (perThread) {
            for (const auto &t : threadsAfter) {
                double before = 0;
                for (const auto &b : threadsBefore)
                    if (b.first == t.first)
                        before = b.second;
                if (t.second - before > 0)
                    std::printf("  thread %-24s %5.1f %%\n", t.first.c_str(), (t.second - before) / elapsed * 100);
            }
        }
        return share;
    };
    const double share = measure(name);
    if (settled && !person) {
        constexpr int SweptSeconds = 16;
        std::this_thread::sleep_for(std::chrono::seconds(std::max(0, SweptSeconds - 2 - seconds)));
        measure(name + ", from 16 s after opening");
    }
    delete_Analytics(handle);
    delete_params_analytics(params);
    std::remove(path.c_str());
    return share;
}

// What the library's analysis does with the camera of libraryCpu(): the person walking there and back in 50
// frames, every second frame analysed (80 ms apart), in this thread only.
void walk(int analyses, const char *kernels)
{
    const cv::Size size(640, 480);
    std::vector<analytics::Frame> frames;
    for (int i = 0; i < 50; ++i)
        frames.push_back(toFrame(placeAt(People[0], size, i < 25 ? i / 24.0 : (49 - i) / 24.0).frame));
    analytics::FaceAnalyser analyser(withNetworks());
    const double cpu = threadCpuMs();
    for (int k = 0; k < analyses; ++k)
        analyser.analyse(frames[size_t(2 * k) % frames.size()], 80LL * k);
    std::printf("%d analyses of the walker 80 ms apart, %s: %.2f ms CPU each, %.1f %% of one core (load %.2f)\n",
                analyses, kernels, (threadCpuMs() - cpu) / analyses, (threadCpuMs() - cpu) / (analyses * 80.0) * 100,
                BenchStats::loadAverage());
}

} // namespace

int main(int argc, char **argv)
{
    const bool cameraOnly = argc > 1 && std::strcmp(argv[1], "--camera") == 0;
    const bool walkOnly = argc > 1 && std::strcmp(argv[1], "--walk") == 0;
    if (cameraOnly || walkOnly) {
        --argc;
        ++argv;
    }
    if (argc > 1)
        photos = argv[1];
    if (argc > 2)
        models = argv[2];
    cv::CascadeClassifier cascade(std::string(ANALYTICS_DEFAULT_CASCADE_DIR) +
                                  "/haarcascades/haarcascade_frontalface_alt.xml");
    if (cascade.empty() || cv::imread(photos + "/face_swapped.jpg").empty()) {
        std::fprintf(stderr, "cascade or photographs missing (photo folder: %s)\n", photos.c_str());
        return 1;
    }
    if (walkOnly) {
        cv::setNumThreads(1);
        walk(250, "the processor's kernels");
        // What a processor without AVX2 runs.
        analytics::FaceNets::usePortableKernels(true);
        walk(250, "portable kernels");
        return 0;
    }
    // The library as it runs (its vision module turns OpenCV's worker threads off), all its threads counted.
    if (cameraOnly) {
        for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720)}) {
            libraryCpu(false, true, 10, true, size, true);
            libraryCpu(true, true, 20, true, size);
        }
        return 0;
    }
    for (bool networks : {true, false}) {
        libraryCpu(false, networks, 10);
        libraryCpu(true, networks, 10);
    }
    // Every side of the comparison on one core, so the CPU time of this thread is all of it.
    cv::setNumThreads(1);
    memory();
    for (int faces : {1, 5}) {
        speed({640, 480}, faces, cascade);
        speed({1280, 720}, faces, cascade);
    }
    recall(cascade);
    return 0;
}
