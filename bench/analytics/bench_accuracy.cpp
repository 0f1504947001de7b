// Age group and gender accuracy of the library on labelled faces, measured from outside: each face is played
// to the library through its C interface as a short MJPEG clip (one face on a grey wall, 3 s at 10 fps, read in
// lockstep), and the person it reports there is compared with the label. The same first frame of each clip goes
// to face-api's own JavaScript under Node, for comparison on the same pixels.
//   bench_accuracy [--sizes own,48,32,32@640] [--frames n] [--no-reference] [--list] <face folder> [data folder]
// The face folder holds the pictures and ground_truth.json ([{"filename", "age": "20-29", "gender": "Male"}]);
// the data folder is the library's (its models/ holds the networks; default build/ci/data).
#include "../support/benchstats.h"
#include "analytics_api.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int Fps = 10;
// A labelled crop shows the face at about this fraction of its width.
constexpr double FaceShare = 0.6;

struct Label
{
    std::string file;
    std::string band; // "0-2" .. "70+"
    bool male = false;
};

// One way of showing the faces: the crop at its own size in the frame's centre, or scaled so that the face is
// `faceWidth` pixels wide and placed anywhere in the frame.
struct Setting
{
    std::string name;
    cv::Size frame;
    int faceWidth = 0; // 0: the crop at its own size, centred
};

struct Outcome
{
    bool found = false;
    int ageGroup = -1;
    int gender = -1;
    double width = 0; // the reported face's width in pixels
};

struct Tally
{
    int persons = 0;
    int found = 0;
    int decided = 0;
    int rightGender = 0;
    int rightAge = 0;
};

std::vector<Label> readLabels(const std::string &folder)
{
    QFile file(QString::fromStdString(folder + "/ground_truth.json"));
    std::vector<Label> labels;
    if (!file.open(QIODevice::ReadOnly))
        return labels;
    for (const QJsonValue &v : QJsonDocument::fromJson(file.readAll()).array()) {
        const QJsonObject o = v.toObject();
        labels.push_back({o.value("filename").toString().toStdString(), o.value("age").toString().toStdString(),
                          o.value("gender").toString().compare("male", Qt::CaseInsensitive) == 0});
    }
    return labels;
}

// The library's age groups for a band: children under 13, youngs to 20, adults to 60, seniors. The 10-19 band
// straddles children and youngs: either is right.
bool rightAge(const std::string &band, int group)
{
    const int low = std::atoi(band.c_str());
    if (low < 10)
        return group == 0;
    if (low < 20)
        return group == 0 || group == 1;
    return group == (low < 60 ? 2 : 3);
}

// The frame a face is shown in, and where the face's centre lies in it (pixels).
cv::Mat place(const cv::Mat &crop, const Setting &s, std::mt19937 &random, cv::Point2d &centre, double &faceWidth)
{
    cv::Mat frame(s.frame, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat picture = crop;
    if (s.faceWidth > 0) {
        const double scale = s.faceWidth / FaceShare / crop.cols;
        cv::resize(crop, picture, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    cv::Point at((s.frame.width - picture.cols) / 2, (s.frame.height - picture.rows) / 2);
    if (s.faceWidth > 0) {
        at.x = std::uniform_int_distribution<int>(0, s.frame.width - picture.cols)(random);
        at.y = std::uniform_int_distribution<int>(0, s.frame.height - picture.rows)(random);
    }
    picture.copyTo(frame(cv::Rect(at, picture.size())));
    centre = cv::Point2d(at.x + picture.cols / 2.0, at.y + picture.rows / 2.0);
    faceWidth = picture.cols * FaceShare;
    return frame;
}

bool writeClip(const std::string &path, const cv::Mat &frame, int frames)
{
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), Fps, frame.size());
    if (!writer.isOpened())
        return false;
    for (int i = 0; i < frames; ++i)
        writer.write(frame);
    return true;
}

float wordFloat(std::int32_t word)
{
    float value = 0;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// Plays the clip through the library, one analysed frame per person list; the outcome is the last reading of
// the person whose face centre lies within half a face width of the face's.
Outcome playClip(const std::string &clip, const std::string &dataDir, int frames, cv::Point2d centre, double width)
{
    void *params = create_params_analytics();
    set_param_analytics_str(params, ANALYTICS_KEY_DATA_DIR, dataDir.c_str());
    set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4);
    set_param_analytics_str(params, ANALYTICS_KEY_STREAM_URL, ("file://" + clip).c_str());
    void *handle = new_Analytics_params(params);
    delete_params_analytics(params);
    Outcome outcome;
    int opened = 0, w = 0, h = 0, any = 0;
    std::vector<std::int32_t> words(9 * 20);
    for (int i = 0; i < frames && handle; ++i) {
        int count = 0;
        Analytics_getPersons(handle, int(words.size()), words.data(), &count);
        Analytics_getStatus(handle, &opened, &w, &h, &any);
        for (int p = 0; p < std::min(count, 20) && w > 0; ++p) {
            const std::int32_t *word = &words[size_t(p) * 9];
            const double dx = wordFloat(word[7]) * w - centre.x;
            const double dy = wordFloat(word[8]) * h - centre.y;
            if (std::hypot(dx, dy) > width / 2)
                continue;
            outcome = {true, word[2], word[3], wordFloat(word[6]) * std::min(w, h)};
            break;
        }
    }
    delete_Analytics(handle);
    return outcome;
}

// face-api under Node on the given PPM pictures: per picture, the face nearest each centre.
std::vector<Outcome> reference(const std::vector<std::string> &files, const std::vector<cv::Point2d> &centres,
                               const std::vector<double> &widths)
{
    std::vector<Outcome> outcomes(files.size());
    std::map<std::string, size_t> index;
    std::string list;
    for (size_t i = 0; i < files.size(); ++i) {
        index[files[i].substr(files[i].rfind('/') + 1)] = i;
        list += " '" + files[i] + "'";
    }
    const std::string command = "NODE_PATH='" + std::string(BENCH_FACE_ORACLE) + "/node_modules' node '" +
                                BENCH_ORACLE_SCRIPT + "' '" + BENCH_FACE_PACKAGE + "' 416" + list + " 2>/dev/null";
    FILE *out = popen(command.c_str(), "r");
    if (!out)
        return {};
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, out)) {
        const QJsonObject line = QJsonDocument::fromJson(QByteArray(buffer)).object();
        const auto at = index.find(line.value("file").toString().toStdString());
        if (at == index.end())
            continue;
        const size_t i = at->second;
        for (const QJsonValue &face : line.value("faces").toArray()) {
            const QJsonObject f = face.toObject();
            const QJsonArray box = f.value("box").toArray();
            const double cx = box[0].toDouble() + box[2].toDouble() / 2;
            const double cy = box[1].toDouble() + box[3].toDouble() / 2;
            if (std::hypot(cx - centres[i].x, cy - centres[i].y) > widths[i] / 2)
                continue;
            const double age = f.value("age").toDouble();
            outcomes[i] = {true,
                           age < 13   ? 0
                           : age < 20 ? 1
                           : age < 60 ? 2
                                      : 3,
                           f.value("male").toDouble() > 0.5, box[2].toDouble()};
            break;
        }
    }
    pclose(out);
    return outcomes;
}

void add(Tally &t, const Label &label, const Outcome &o)
{
    ++t.persons;
    t.found += o.found;
    t.decided += o.gender >= 0;
    t.rightGender += o.gender == int(label.male);
    t.rightAge += o.found && rightAge(label.band, o.ageGroup);
}

void printTable(const char *title, const std::vector<Label> &labels, const std::vector<Outcome> &outcomes)
{
    std::map<std::string, Tally> bands;
    Tally men, women, all;
    for (size_t i = 0; i < labels.size(); ++i) {
        add(bands[labels[i].band], labels[i], outcomes[i]);
        add(labels[i].male ? men : women, labels[i], outcomes[i]);
        add(all, labels[i], outcomes[i]);
    }
    std::printf("  %s\n  %-8s %5s %7s %7s %7s %7s\n", title, "", "n", "found", "decided", "gender", "age");
    const auto row = [](const std::string &name, const Tally &t) {
        const double n = std::max(t.persons, 1);
        std::printf("  %-8s %5d %7.2f %7.2f %7.2f %7.2f\n", name.c_str(), t.persons, t.found / n, t.decided / n,
                    t.rightGender / n, t.rightAge / n);
    };
    std::vector<std::pair<int, std::string>> order;
    for (const auto &b : bands)
        order.emplace_back(std::atoi(b.first.c_str()), b.first);
    std::sort(order.begin(), order.end());
    for (const auto &b : order)
        row(b.second, bands[b.second]);
    row("female", women);
    row("male", men);
    row("all", all);
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string sizes = "own,48,32";
    int frames = 3 * Fps;
    bool withReference = true;
    bool list = false;
    std::vector<std::string> folders;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--sizes" && i + 1 < args.size())
            sizes = args[++i];
        else if (args[i] == "--frames" && i + 1 < args.size())
            frames = std::max(1, std::atoi(args[++i].c_str()));
        else if (args[i] == "--no-reference")
            withReference = false;
        else if (args[i] == "--list")
            list = true;
        else
            folders.push_back(args[i]);
    }
    if (folders.empty()) {
        std::fprintf(stderr, "usage: bench_accuracy [--sizes own,48,32] [--frames n] [--no-reference] [--list] "
                             "<face folder> [data folder]\n");
        return 2;
    }
    const std::string faces = folders[0];
    char resolved[PATH_MAX];
    const std::string dataDir = realpath(folders.size() > 1 ? folders[1].c_str() : "build/ci/data", resolved)
                                    ? std::string(resolved)
                                    : std::string();
    const std::vector<Label> labels = readLabels(faces);
    if (labels.empty()) {
        std::fprintf(stderr, "no labelled faces in %s/ground_truth.json\n", faces.c_str());
        return 1;
    }
    setenv("ANALYTICS_LOCKSTEP", "1", 1);
    char folderTemplate[] = "/tmp/bench_accuracy_XXXXXX";
    const char *work = mkdtemp(folderTemplate);
    if (!work)
        return 1;

    std::vector<Setting> settings;
    std::stringstream wanted(sizes);
    for (std::string size; std::getline(wanted, size, ',');) {
        if (size == "own")
            settings.push_back({"own size, 640x480", {640, 480}, 0});
        else if (std::atoi(size.c_str()) > 0) // "48": in 1280x720; "32@640": in 640x480
            settings.push_back(
                size.find("@640") != std::string::npos
                    ? Setting{size.substr(0, size.find('@')) + " px, 640x480", {640, 480}, std::atoi(size.c_str())}
                    : Setting{size + " px, 1280x720", {1280, 720}, std::atoi(size.c_str())});
    }

    std::printf("%zu labelled faces from %s, %d frames each, data folder %s\n", labels.size(), faces.c_str(), frames,
                dataDir.c_str());
    for (const Setting &s : settings) {
        std::mt19937 random(7);
        std::vector<Outcome> outcomes;
        std::vector<std::string> pictures;
        std::vector<cv::Point2d> centres;
        std::vector<double> widths;
        for (size_t i = 0; i < labels.size(); ++i) {
            const cv::Mat crop = cv::imread(faces + "/" + labels[i].file, cv::IMREAD_COLOR);
            cv::Point2d centre;
            double width = 0;
            Outcome o;
            if (!crop.empty()) {
                const cv::Mat frame = place(crop, s, random, centre, width);
                const std::string clip = std::string(work) + "/clip.avi";
                if (writeClip(clip, frame, frames)) {
                    o = playClip(clip, dataDir, frames, centre, width);
                    // The reference sees the very pixels the library decoded.
                    cv::VideoCapture capture(clip);
                    cv::Mat decoded;
                    if (withReference && capture.read(decoded)) {
                        pictures.push_back(std::string(work) + "/" + std::to_string(i) + ".ppm");
                        cv::imwrite(pictures.back(), decoded);
                    }
                }
            }
            if (list)
                std::printf("  %s %s %s: found %d (%.0f px) age group %d gender %d\n", labels[i].file.c_str(),
                            labels[i].band.c_str(), labels[i].male ? "male" : "female", o.found, o.width, o.ageGroup,
                            o.gender);
            outcomes.push_back(o);
            centres.push_back(centre);
            widths.push_back(width);
        }
        std::printf("\n%s (load %.2f): fractions of all persons\n", s.name.c_str(), BenchStats::loadAverage());
        printTable("library", labels, outcomes);
        if (withReference && pictures.size() == labels.size()) {
            const std::vector<Outcome> node = reference(pictures, centres, widths);
            if (node.size() == labels.size())
                printTable("face-api, Node, wasm (416)", labels, node);
            else
                std::printf("  face-api under Node could not be run (see scripts/setup.sh --tests)\n");
        }
        for (const std::string &p : pictures)
            std::remove(p.c_str());
    }
    std::remove((std::string(work) + "/clip.avi").c_str());
    rmdir(work);
    return 0;
}
