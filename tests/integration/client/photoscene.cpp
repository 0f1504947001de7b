#include "photoscene.h"

#include "testenv.h"

#include <QDir>
#include <QFile>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace PhotoScene {
namespace {
bool writeFrames(const cv::Mat &frame, const QString &path, int frames)
{
    cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                           frame.size());
    for (int i = 0; i < frames; ++i)
        writer.write(frame);
    return writer.isOpened();
}
} // namespace

QString writeVideo(const QString &path)
{
    const QString photos = qEnvironmentVariable("KESTRELON_TEST_PHOTOS");
    cv::Mat frame(Height, Width, CV_8UC3, cv::Scalar(128, 128, 128));
    const cv::Mat four = cv::imread(QFile::encodeName(photos + QStringLiteral("/facereg.jpg")).toStdString());
    if (four.empty())
        return {};
    cv::Mat man, woman;
    cv::resize(four(cv::Rect(100, 0, 100, 100)), man, cv::Size(), 2.0, 2.0, cv::INTER_AREA);
    man.copyTo(frame(cv::Rect(60, 100, man.cols, man.rows)));
    cv::resize(four(cv::Rect(0, 0, 100, 100)), woman, cv::Size(), 1.6, 1.6, cv::INTER_AREA);
    woman.copyTo(frame(cv::Rect(400, 100, woman.cols, woman.rows)));
    return writeFrames(frame, path, 25) ? path : QString();
}

QString writeVisitVideo(const QString &path, int before, int present, int after)
{
    const QString photos = qEnvironmentVariable("KESTRELON_TEST_PHOTOS");
    const cv::Mat four = cv::imread(QFile::encodeName(photos + QStringLiteral("/facereg.jpg")).toStdString());
    if (four.empty())
        return {};
    cv::Mat man;
    cv::resize(four(cv::Rect(100, 0, 100, 100)), man, cv::Size(), 2.0, 2.0, cv::INTER_AREA);
    cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                           cv::Size(Width, Height));
    for (int i = 0; i < before + present + after; ++i) {
        cv::Mat frame(Height, Width, CV_8UC3, cv::Scalar(128, 128, 128));
        if (i >= before && i < before + present)
            man.copyTo(frame(cv::Rect(220, 100, man.cols, man.rows)));
        // A ticking mark in a corner, far from the face.
        cv::rectangle(frame, cv::Rect(4 + i % 50 * 4, Height - 12, 8, 8), cv::Scalar(60, 60, 60), cv::FILLED);
        writer.write(frame);
    }
    return writer.isOpened() ? path : QString();
}

bool copyFaceModels(const QString &dataPath)
{
    const QDir models(TestEnv::buildDir() + QStringLiteral("/data/models"));
    const QString target = dataPath + QStringLiteral("/data/models/");
    if (!QDir().mkpath(target))
        return false;
    for (const QString &file : models.entryList(QDir::Files)) {
        if (!QFile::copy(models.filePath(file), target + file))
            return false;
    }
    return true;
}

bool prepareHome(const QString &home)
{
    const QString dataPath = home + QStringLiteral("/data/Kestrelon");
    const QStringList dirs{dataPath + QStringLiteral("/lib"), home + QStringLiteral("/tmp"),
                           home + QStringLiteral("/runtime")};
    for (const QString &dir : dirs) {
        if (!QDir().mkpath(dir))
            return false;
    }
    return TestEnv::installLibrary(dataPath + QStringLiteral("/lib")) && copyFaceModels(dataPath);
}

QString writePictureVideo(const QString &picture, const QString &path, int frames)
{
    const cv::Mat frame = cv::imread(QFile::encodeName(picture).toStdString());
    return !frame.empty() && writeFrames(frame, path, frames) ? path : QString();
}

QString fileUrl(const QString &path) { return QStringLiteral("file://") + QString(path).replace(' ', "%20"); }
} // namespace PhotoScene
