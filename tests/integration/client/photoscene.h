#pragma once

#include <QString>

// Two of the four faces of facereg.jpg side by side on a grey wall, from the photographs of the libanalytics
// tests' fixture: an older man, smiling, face centred at 60 + 2 * 50 of 640, and a young woman at 400 + 1.6 * 48.
namespace PhotoScene {
constexpr int Width = 640;
constexpr int Height = 480;
// Writes the scene as a looping 25 fps MJPEG video; empty when the photographs are missing.
QString writeVideo(const QString &path);
// The face networks of the build, copied to where an update archive's data/ puts them.
bool copyFaceModels(const QString &dataPath);
// A home folder for the real program (see RunningDevice) with the built library and the face networks in place.
bool prepareHome(const QString &home);
// The grey wall alone for `before` frames, then the man in front of it for `present` frames, then the wall alone for
// `after` frames, at 25 fps; every frame differs a little from the last, as a camera's do. Empty when the photographs
// are missing.
QString writeVisitVideo(const QString &path, int before, int present, int after);
// Writes `frames` copies of a picture (a JPEG or PNG file) as a 25 fps video of its own; empty on failure. The
// writer stores the first frame at another quality than the rest, so that one frame is not quite the same.
QString writePictureVideo(const QString &picture, const QString &path, int frames = 5);
// The video's address as a stream URL.
QString fileUrl(const QString &path);
} // namespace PhotoScene
