// The only place that uses the vision library's detectors.
#include "vision.h"

#include "facenets.h"
#include "facesearch.h"
#include "knobs.h"
#include "log.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <deque>

#ifndef ANALYTICS_DEFAULT_CASCADE_DIR
#define ANALYTICS_DEFAULT_CASCADE_DIR "/usr/share/opencv4"
#endif

namespace analytics {
namespace {

// Detection runs on a copy whose smaller side is at most this long: faces smaller than the frontal
// model's 20 px window there (about 7 % of the smaller side) are not found.
constexpr double DetectionSide = 300.0;
constexpr int FrontalNeighbours = 5;
constexpr int ProfileNeighbours = 5;
constexpr double ScaleStep = 1.1;
// Turned faces are looked for on every fourth analysis, and whenever a tracked face was not found frontally,
// on a smaller copy still: the profile model costs more than the frontal one and only decides attention.
constexpr int ProfileEvery = 4;
// With the detector network, which finds most turned faces itself, the profile search (as costly as the
// network) runs at most this often, and with coarser scale steps: 40 % less work, the turned faces of the
// test pictures still found and fewer false ones on pictures without people.
constexpr long long NetworkProfileIntervalMs = 1000;
constexpr double NetworkProfileStep = 1.2;
constexpr double ProfileSide = 200.0;
// A face missing for up to this long keeps its id and duration.
constexpr long long KeepMs = 1500;
constexpr double MatchOverlap = 0.25;
// The mouth area is scaled to this width before the smile model looks at it.
constexpr int SmileFaceWidth = 96;
constexpr int SmileNeighbours = 22;
// The face networks (facesearch.h says where the detector looks): a tracked face is classified when it is at least
// this wide in the frame, at most once per interval; its expression probabilities are smoothed with this time
// constant.
constexpr double MinClassifiedWidth = 28.0;
constexpr long long ClassifyIntervalMs = 500;
constexpr double MoodTimeConstantMs = 1000.0;
// Between searches of the whole frame, a face the network tracks is looked for only in a square this many face
// widths wide around where it was, at the same scale and on the same grid of the network's 32-pixel cells: a
// fraction of the work for much the same box, and a face moves far less than that from one analysis to the next.
// The whole frame is searched at least this often for faces that came into view, at once when a tracked face was
// not found, and whenever the regions together would cost more.
constexpr double RegionSpan = 1.6;
constexpr long long FullSearchIntervalMs = 1000;
// With nobody tracked, a picture that has not changed since its last search of the whole frame holds nobody new:
// it is searched again, and the profile search run, only this often (an empty room then costs little more than
// reading the camera). Changed means one cell of the thumbnail changed by more than this many grey levels: a face
// coming into view changes the cells it covers a lot, however small a share of the picture it is, while a
// camera's noise averages out within a cell.
constexpr long long EmptySearchIntervalMs = 5000;
constexpr double EmptyCellChange = 10.0;
// Attention with the networks: the frontal cascade looks at the detected face, scaled to this width, with
// this margin around it, in coarse scale steps (half the work of steps of 1.1, and the same answer for all but
// one of 200 faces and turned faces of the test photographs at several sizes and offsets).
// The cascade costs about as much as the search of a tracked face's region, so a track's attention is looked at
// again only this often.
constexpr double FacingWidth = 64.0;
constexpr double FacingStep = 1.2;
constexpr long long FacingIntervalMs = 250;
constexpr double FacingMargin = 0.4;
constexpr int FacingNeighbours = 2;
constexpr int QuietThumbWidth = 64;
constexpr int QuietThumbHeight = 48;
constexpr double QuietDifference = 3.0;

// Faces the detector network found are Unknown until the frontal cascade has looked at them.
enum class Pose { Frontal, Turned, Unknown };

struct Detection
{
    cv::Rect2d box; // in the rotated full frame
    Pose pose = Pose::Frontal;
    bool smile = false;
    FaceBox face; // as the detector network found it, when it did
};

struct Track
{
    int id = 0;
    long long firstMs = 0;
    long long lastMs = 0;
    cv::Rect2d box;
    bool attentive = false;
    long long facingMs = LLONG_MIN / 2; // when the cascade last decided `attentive` of a network face
    std::deque<bool> smiles;            // last frontal observations
    // What the networks made of the face so far: running sums of age and P(male), smoothed expressions.
    FaceBox face;
    bool seenNow = false;
    int classified = 0;
    double ageSum = 0;
    double maleSum = 0;
    long long classifiedMs = 0;
    std::array<float, ExpressionCount> mood{};
};

int ageGroup(double years)
{
    if (years < 13)
        return 0;
    if (years < 20)
        return 1;
    return years < 60 ? 2 : 3;
}

// The network leans towards male: on labelled faces of all ages and origins, taking "male" from a mean P(male)
// above 0.7 rather than 0.5 gives women and men their right gender equally often and more persons theirs
// (bench_accuracy, checked on each half of the set). Deciding every face gives more persons their right gender
// than leaving a band undecided.
constexpr double MaleLimit = 0.7;

int genderCode(double male)
{
    if (male > MaleLimit)
        return 1;
    return male < MaleLimit ? 0 : -1;
}

int emotionCode(const std::array<float, ExpressionCount> &mood)
{
    switch (std::max_element(mood.begin(), mood.end()) - mood.begin()) {
    case Happy:
        return 1;
    case Angry:
        return 2;
    case Surprised:
        return 3;
    default:
        return 0;
    }
}

double overlap(const cv::Rect2d &a, const cv::Rect2d &b)
{
    const double inter = (a & b).area();
    const double uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0;
}

double centreDistance(const cv::Rect2d &a, const cv::Rect2d &b)
{
    const double dx = (a.x + a.width / 2) - (b.x + b.width / 2);
    const double dy = (a.y + a.height / 2) - (b.y + b.height / 2);
    return std::sqrt(dx * dx + dy * dy);
}

// Two boxes of one face, found by two detectors whose boxes sit differently on it: they overlap enough, or
// their centres are closer than half the larger box.
bool sameFace(const cv::Rect2d &a, const cv::Rect2d &b)
{
    return overlap(a, b) >= MatchOverlap || centreDistance(a, b) < std::max(a.width, b.width) * 0.5;
}

// Mean and largest change of two thumbnails, in grey levels: a picture getting darker changes as much as one
// getting brighter (a difference of 8-bit pictures alone would clip the darkening to nothing).
double difference(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat change;
    cv::absdiff(a, b, change);
    return cv::mean(change)[0];
}

double largestChange(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat change;
    cv::absdiff(a, b, change);
    double most = 0;
    cv::minMaxLoc(change, nullptr, &most);
    return most;
}

bool loadModel(cv::CascadeClassifier &model, const std::string &dir, const char *file)
{
    const std::string path = dir + "/" + file;
    try {
        if (model.load(path))
            return true;
    } catch (const cv::Exception &) {
    }
    logError("Could not load the face model " + path);
    return false;
}

} // namespace

struct FaceAnalyser::Impl
{
    VisionConfig config;
    cv::CascadeClassifier frontal;
    cv::CascadeClassifier profile;
    cv::CascadeClassifier smile;
    bool ready = false;
    FaceNets nets;
    FaceSearch search{nets};
    bool netsReady = false;
    long long lastTurnedMs = LLONG_MIN / 2;
    long long lastFullMs = LLONG_MIN / 2;
    bool fullSearchDue = true;
    std::vector<Track> tracks;
    int nextId = 1;
    long long analyses = 0;
    cv::Mat lastThumb;
    cv::Mat searchedThumb; // the thumbnail at the last search of the whole frame
    bool changed = true;

    // The equalised, scaled-down copy detection runs on, and its scale.
    cv::Mat small;
    double scale = 1.0;
    cv::Size minSize;
    cv::Size maxSize;

    std::vector<Detection> detectNetworks(const cv::Mat &bgr, long long timeMs, bool stillEmpty);
    bool unchangedEmpty(long long timeMs) const;
    void lookAt(const cv::Mat &gray, long long timeMs);
    std::vector<FaceBox> searchRegions(const cv::Mat &bgr, bool smallOnly);
    bool facing(const cv::Mat &gray, const cv::Rect2d &face);
    void classify(const cv::Mat &bgr, long long timeMs);
    bool prepare(const cv::Mat &gray);
    std::vector<Detection> detectFrontal(const cv::Mat &gray);
    void addTurned(std::vector<Detection> &found, double step);
    bool smiles(const cv::Mat &gray, const cv::Rect2d &face);
    void update(std::vector<Detection> &found, long long timeMs);
    std::vector<Person> persons(const cv::Size &size, long long timeMs) const;
};

FaceAnalyser::FaceAnalyser(const VisionConfig &config) : d(std::make_unique<Impl>())
{
    d->config = config;
    std::string dir = knobs::cascadeDir();
    if (dir.empty())
        dir = ANALYTICS_DEFAULT_CASCADE_DIR;
    d->ready = loadModel(d->frontal, dir, "haarcascades/haarcascade_frontalface_alt.xml") &&
               loadModel(d->profile, dir, "haarcascades/haarcascade_profileface.xml") &&
               loadModel(d->smile, dir, "haarcascades/haarcascade_smile.xml");
    std::string error;
    if (config.modelDir.empty()) {
        logWarning("No data folder given: faces are found with the cascades, age and gender stay unknown");
    } else if (!(d->netsReady = d->nets.load(config.modelDir, error))) {
        logError("Face model unusable, faces are found with the cascades and age and gender stay unknown: " + error);
    }
}

FaceAnalyser::~FaceAnalyser() = default;

bool FaceAnalyser::isReady() const { return d->ready; }

bool FaceAnalyser::isQuiet() const { return d->tracks.empty() && !d->changed; }

void FaceAnalyser::reset()
{
    d->tracks.clear();
    d->search.reset();
    d->fullSearchDue = true;
    d->lastThumb.release();
    d->searchedThumb.release();
    d->changed = true;
}

std::vector<Person> FaceAnalyser::analyse(const Frame &frame, long long timeMs)
{
    if (frame.width <= 0 || frame.height <= 0 || frame.bgr.size() < static_cast<size_t>(frame.width) * frame.height * 3)
        return {};
    const cv::Mat bgr(frame.height, frame.width, CV_8UC3, const_cast<std::uint8_t *>(frame.bgr.data()));
    cv::Mat upright = bgr;
    constexpr int turns[] = {-1, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_90_COUNTERCLOCKWISE, cv::ROTATE_180};
    if (d->config.rotation >= 1 && d->config.rotation <= 3)
        cv::rotate(bgr, upright, turns[d->config.rotation]);
    cv::Mat gray;
    cv::cvtColor(upright, gray, cv::COLOR_BGR2GRAY);

    cv::Mat thumb;
    cv::resize(gray, thumb, cv::Size(QuietThumbWidth, QuietThumbHeight), 0, 0, cv::INTER_AREA);
    d->changed = d->lastThumb.empty() || difference(thumb, d->lastThumb) > QuietDifference;
    d->lastThumb = thumb;
    const bool stillEmpty = d->unchangedEmpty(timeMs);

    std::vector<Detection> found;
    bool prepared = false;
    if (d->netsReady)
        found = d->detectNetworks(upright, timeMs, stillEmpty);
    else if (d->ready && (prepared = d->prepare(gray)))
        found = d->detectFrontal(gray);
    // Without the network, a tracked face the frontal search lost may have turned away: look for it at once.
    const bool allSeen = std::all_of(d->tracks.begin(), d->tracks.end(), [&found](const Track &t) {
        return std::any_of(found.begin(), found.end(), [&t](const Detection &f) { return sameFace(t.box, f.box); });
    });
    const bool turnedDue = d->netsReady ? timeMs - d->lastTurnedMs >= NetworkProfileIntervalMs && !stillEmpty
                                        : d->analyses % ProfileEvery == 0 || !allSeen;
    if (d->ready && turnedDue && (prepared || (d->netsReady && d->prepare(gray)))) {
        d->addTurned(found, d->netsReady ? NetworkProfileStep : ScaleStep);
        d->lastTurnedMs = timeMs;
    }
    ++d->analyses;
    d->update(found, timeMs);
    if (d->netsReady) {
        d->lookAt(gray, timeMs);
        d->classify(upright, timeMs);
    }
    return d->persons(gray.size(), timeMs);
}

// Nobody is tracked and the picture is what the last search of the whole frame saw: it holds nobody new.
bool FaceAnalyser::Impl::unchangedEmpty(long long timeMs) const
{
    return tracks.empty() && !searchedThumb.empty() && timeMs - lastFullMs < EmptySearchIntervalMs &&
           largestChange(lastThumb, searchedThumb) <= EmptyCellChange;
}

std::vector<Detection> FaceAnalyser::Impl::detectNetworks(const cv::Mat &bgr, long long timeMs, bool stillEmpty)
{
    std::vector<FaceBox> faces;
    if (!fullSearchDue && timeMs - lastFullMs < FullSearchIntervalMs)
        faces = searchRegions(bgr, false);
    if ((fullSearchDue || timeMs - lastFullMs >= FullSearchIntervalMs) && !stillEmpty) {
        faces = search.whole(bgr);
        searchedThumb = lastThumb;
        // Faces too small for the whole search stay tracked around where they were.
        mergeFaces(faces, searchRegions(bgr, true));
        lastFullMs = timeMs;
        fullSearchDue = false;
    }
    mergeFaces(faces, search.nextTile(bgr, timeMs));
    const double shorter = std::min(bgr.cols, bgr.rows);
    std::vector<Detection> found;
    for (const FaceBox &face : faces) {
        // Keys 16 and 17 bound the face size the way they bound the cascade's search.
        const double size = face.width / shorter * 100.0;
        if (size < config.minFace || size > config.maxFace)
            continue;
        const cv::Rect2d box(face.x, face.y, face.width, face.height);
        found.push_back({box, Pose::Unknown, false, face});
    }
    return found;
}

// Looks for each face the network found in the last analysis around where it was, at a scale that suits its size;
// asks for a search of the whole frame instead when one is not found there or when the regions would cost more
// than the whole frame. With `smallOnly`, only faces too small for the whole search, and nothing is asked.
std::vector<FaceBox> FaceAnalyser::Impl::searchRegions(const cv::Mat &bgr, bool smallOnly)
{
    const double longer = std::max(bgr.cols, bgr.rows);
    const double wholeGrid = 32 * longer / FaceSearch::MainSide;
    const cv::Rect frame(0, 0, bgr.cols, bgr.rows);
    std::vector<std::pair<cv::Rect, int>> regions; // and the input size whose scale they are searched at
    double cells = 0;
    for (const Track &t : tracks) {
        if (t.face.width <= 0)
            continue;
        // A small face the whole search cannot see is looked for again until its track is forgotten.
        const double step = FaceSearch::trackStep(t.face, bgr);
        const bool small = step < longer / FaceSearch::MainSide;
        if ((smallOnly && !small) || (!t.seenNow && !small))
            continue;
        const double grid = 32 * step;
        const double side = double(t.face.width) * RegionSpan;
        const double left = std::floor((double(t.face.x) + double(t.face.width) / 2 - side / 2) / grid) * grid;
        const double top = std::floor((double(t.face.y) + double(t.face.height) / 2 - side / 2) / grid) * grid;
        const double right = double(t.face.x) + double(t.face.width) / 2 + side / 2;
        const double bottom = double(t.face.y) + double(t.face.height) / 2 + side / 2;
        const cv::Rect region = cv::Rect(cv::Point(int(std::lround(left)), int(std::lround(top))),
                                         cv::Point(int(std::ceil(right)), int(std::ceil(bottom)))) &
                                frame;
        regions.emplace_back(region, int(std::lround(longer / step)));
        cells += std::ceil(region.width / grid) * std::ceil(region.height / grid);
    }
    if (!smallOnly && (regions.empty() || cells >= std::ceil(bgr.cols / wholeGrid) * std::ceil(bgr.rows / wholeGrid))) {
        fullSearchDue = true;
        return {};
    }
    std::vector<FaceBox> faces;
    for (const auto &[region, inputSize] : regions) {
        const std::vector<FaceBox> inRegion = nets.detectIn(bgr, region, inputSize, FaceSearch::MinScore);
        if (inRegion.empty() && smallOnly)
            continue;
        if (inRegion.empty()) {
            fullSearchDue = true;
            return {};
        }
        // Neighbouring regions may both hold one face.
        for (const FaceBox &f : inRegion) {
            const cv::Rect2d box(f.x, f.y, f.width, f.height);
            if (std::none_of(faces.begin(), faces.end(), [&box](const FaceBox &g) {
                    return overlap(box, cv::Rect2d(g.x, g.y, g.width, g.height)) > 0.4;
                }))
                faces.push_back(f);
        }
    }
    return faces;
}

// Attention of the faces the network tracks, where it is due.
void FaceAnalyser::Impl::lookAt(const cv::Mat &gray, long long timeMs)
{
    for (Track &t : tracks) {
        if (!t.seenNow || t.face.width <= 0 || timeMs - t.facingMs < FacingIntervalMs)
            continue;
        t.attentive = facing(gray, t.box);
        t.facingMs = timeMs;
    }
}

// The detector network finds turned faces too; a face counts as looking at the screen when the frontal
// cascade also finds it in and around the network's box.
bool FaceAnalyser::Impl::facing(const cv::Mat &gray, const cv::Rect2d &face)
{
    if (!ready)
        return true;
    const cv::Rect area =
        cv::Rect(cv::Rect2d(face.x - face.width * FacingMargin, face.y - face.height * FacingMargin,
                            face.width * (1 + 2 * FacingMargin), face.height * (1 + 2 * FacingMargin))) &
        cv::Rect(0, 0, gray.cols, gray.rows);
    if (area.empty())
        return false;
    const double scale = FacingWidth / face.width;
    cv::Mat region;
    cv::resize(gray(area), region, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::equalizeHist(region, region);
    std::vector<cv::Rect> found;
    // The cascade's box of a face is about as wide as the network's: the search skips scales far from it.
    const int least = static_cast<int>(FacingWidth * 0.6);
    const int most = static_cast<int>(FacingWidth * 1.5);
    frontal.detectMultiScale(region, found, FacingStep, FacingNeighbours, cv::CASCADE_SCALE_IMAGE,
                             cv::Size(least, least), cv::Size(most, most));
    return !found.empty();
}

void FaceAnalyser::Impl::classify(const cv::Mat &bgr, long long timeMs)
{
    for (Track &t : tracks) {
        if (!t.seenNow || t.face.width < MinClassifiedWidth ||
            (t.classified && timeMs - t.classifiedMs < ClassifyIntervalMs))
            continue;
        const cv::Rect region = FaceNets::faceRegion(t.face, bgr.cols, bgr.rows);
        if (region.empty())
            continue;
        const FaceTraits traits = nets.classify(bgr, region);
        const double weight =
            t.classified ? 1.0 - std::exp(-double(timeMs - t.classifiedMs) / MoodTimeConstantMs) : 1.0;
        for (size_t i = 0; i < t.mood.size(); ++i)
            t.mood[i] += static_cast<float>(weight * (traits.expressions[i] - t.mood[i]));
        t.ageSum += traits.age;
        t.maleSum += traits.male;
        ++t.classified;
        t.classifiedMs = timeMs;
    }
}

bool FaceAnalyser::Impl::prepare(const cv::Mat &gray)
{
    const double shorter = std::min(gray.cols, gray.rows);
    scale = std::min(1.0, DetectionSide / shorter);
    if (scale < 1.0)
        cv::resize(gray, small, cv::Size(), scale, scale, cv::INTER_AREA);
    else
        gray.copyTo(small);
    cv::equalizeHist(small, small);

    const double smallShorter = std::min(small.cols, small.rows);
    const int minSide = std::max(20, static_cast<int>(std::ceil(config.minFace / 100.0 * smallShorter)));
    minSize = cv::Size(minSide, minSide);
    maxSize = cv::Size();
    if (config.maxFace < 100) {
        const int maxSide = static_cast<int>(std::floor(config.maxFace / 100.0 * smallShorter)) + 1;
        if (maxSide < minSide)
            return false;
        maxSize = cv::Size(maxSide, maxSide);
    }
    return true;
}

std::vector<Detection> FaceAnalyser::Impl::detectFrontal(const cv::Mat &gray)
{
    std::vector<cv::Rect> rects;
    frontal.detectMultiScale(small, rects, ScaleStep, FrontalNeighbours, cv::CASCADE_SCALE_IMAGE, minSize, maxSize);
    std::vector<Detection> found;
    for (const cv::Rect &r : rects) {
        const cv::Rect2d box(r.x / scale, r.y / scale, r.width / scale, r.height / scale);
        found.push_back({box, Pose::Frontal, smiles(gray, box), {}});
    }
    return found;
}

void FaceAnalyser::Impl::addTurned(std::vector<Detection> &found, double step)
{
    const double factor = std::min(1.0, ProfileSide / std::min(small.cols, small.rows));
    cv::Mat smaller;
    if (factor < 1.0)
        cv::resize(small, smaller, cv::Size(), factor, factor, cv::INTER_AREA);
    else
        smaller = small;
    const int side = std::max(20, static_cast<int>(minSize.width * factor));
    const cv::Size least(side, side);
    const cv::Size most = maxSize.empty() ? cv::Size()
                                          : cv::Size(std::max(side, static_cast<int>(maxSize.width * factor)),
                                                     std::max(side, static_cast<int>(maxSize.height * factor)));
    // The profile model knows one side; the mirrored picture gives the other.
    std::vector<cv::Rect> turned;
    profile.detectMultiScale(smaller, turned, step, ProfileNeighbours, cv::CASCADE_SCALE_IMAGE, least, most);
    cv::Mat mirrored;
    cv::flip(smaller, mirrored, 1);
    std::vector<cv::Rect> other;
    profile.detectMultiScale(mirrored, other, step, ProfileNeighbours, cv::CASCADE_SCALE_IMAGE, least, most);
    for (cv::Rect r : other) {
        r.x = smaller.cols - r.x - r.width;
        turned.push_back(r);
    }
    const double back = scale * factor;
    for (const cv::Rect &r : turned) {
        const cv::Rect2d box(r.x / back, r.y / back, r.width / back, r.height / back);
        const bool known =
            std::any_of(found.begin(), found.end(), [&box](const Detection &f) { return sameFace(f.box, box); });
        if (!known)
            found.push_back({box, Pose::Turned, false, {}});
    }
}

bool FaceAnalyser::Impl::smiles(const cv::Mat &gray, const cv::Rect2d &face)
{
    // The mouth sits in the lower third of a frontal face box.
    const cv::Rect mouth = cv::Rect(cv::Rect2d(face.x + face.width * 0.15, face.y + face.height * 0.6, face.width * 0.7,
                                               face.height * 0.4)) &
                           cv::Rect(0, 0, gray.cols, gray.rows);
    if (mouth.width < 8 || mouth.height < 4)
        return false;
    cv::Mat region;
    const double scale = SmileFaceWidth / face.width;
    cv::resize(gray(mouth), region, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::equalizeHist(region, region);
    std::vector<cv::Rect> found;
    smile.detectMultiScale(region, found, ScaleStep, SmileNeighbours, cv::CASCADE_SCALE_IMAGE,
                           cv::Size(SmileFaceWidth / 4, SmileFaceWidth / 8));
    return !found.empty();
}

void FaceAnalyser::Impl::update(std::vector<Detection> &found, long long timeMs)
{
    std::vector<bool> used(found.size(), false);
    for (Track &track : tracks)
        track.seenNow = false;
    // Each track takes the closest unused detection that overlaps it enough or whose centre lies inside it.
    for (Track &track : tracks) {
        int best = -1;
        double bestScore = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            if (used[i])
                continue;
            const double o = overlap(track.box, found[i].box);
            const double reach = std::max(track.box.width, found[i].box.width) * 0.5;
            const double dist = centreDistance(track.box, found[i].box);
            const double score = o >= MatchOverlap ? 1.0 + o : (dist < reach ? 1.0 - dist / reach : 0.0);
            if (score > bestScore) {
                bestScore = score;
                best = static_cast<int>(i);
            }
        }
        if (best < 0) {
            // Out of sight for the moment: nobody is looking at the screen from there.
            track.attentive = false;
            track.facingMs = LLONG_MIN / 2;
            continue;
        }
        used[static_cast<size_t>(best)] = true;
        const Detection &f = found[static_cast<size_t>(best)];
        track.box = f.box;
        track.face = f.face;
        track.seenNow = true;
        track.lastMs = timeMs;
        if (f.pose != Pose::Unknown) {
            track.attentive = f.pose == Pose::Frontal;
            // When the network has it again, the cascade looks at once.
            track.facingMs = LLONG_MIN / 2;
        }
        if (f.pose == Pose::Frontal) {
            track.smiles.push_back(f.smile);
            if (track.smiles.size() > 5)
                track.smiles.pop_front();
        }
    }
    tracks.erase(
        std::remove_if(tracks.begin(), tracks.end(), [timeMs](const Track &t) { return timeMs - t.lastMs > KeepMs; }),
        tracks.end());
    for (size_t i = 0; i < found.size(); ++i) {
        if (used[i])
            continue;
        Track track;
        track.id = nextId++;
        track.firstMs = timeMs;
        track.lastMs = timeMs;
        track.box = found[i].box;
        track.face = found[i].face;
        track.seenNow = true;
        track.attentive = found[i].pose == Pose::Frontal;
        if (track.attentive)
            track.smiles.push_back(found[i].smile);
        tracks.push_back(track);
    }
}

std::vector<Person> FaceAnalyser::Impl::persons(const cv::Size &size, long long timeMs) const
{
    std::vector<Person> result;
    const double shorter = std::min(size.width, size.height);
    for (const Track &t : tracks) {
        Person p;
        p.id = t.id;
        p.durationMs = static_cast<int>(std::min<long long>(timeMs - t.firstMs, INT32_MAX));
        p.ageGroup = t.classified ? ageGroup(t.ageSum / t.classified) : -1;
        p.gender = t.classified ? genderCode(t.maleSum / t.classified) : -1;
        if (netsReady) {
            p.emotion = t.classified ? emotionCode(t.mood) : 0;
        } else {
            const long smiling = std::count(t.smiles.begin(), t.smiles.end(), true);
            p.emotion = !t.smiles.empty() && smiling * 2 >= static_cast<long>(t.smiles.size()) ? 1 : 0;
        }
        p.attentive = t.attentive;
        p.size = static_cast<float>(t.box.width / shorter);
        // Positions are found in the upright picture; the caller turns them like the frame.
        const float rx = static_cast<float>((t.box.x + t.box.width / 2) / size.width);
        const float ry = static_cast<float>((t.box.y + t.box.height / 2) / size.height);
        switch (config.rotation) {
        case 1:
            p.x = ry;
            p.y = 1.0f - rx;
            break;
        case 2:
            p.x = 1.0f - ry;
            p.y = rx;
            break;
        case 3:
            p.x = 1.0f - rx;
            p.y = 1.0f - ry;
            break;
        default:
            p.x = rx;
            p.y = ry;
            break;
        }
        result.push_back(p);
    }
    return result;
}

} // namespace analytics
