#pragma once

#include <QByteArray>
#include <QImage>

namespace JpegEncoder {
// Appends `image` as a baseline JPEG to `out`, after what `out` already holds; `out` keeps its capacity from call
// to call, so a frame buffer that is reused does not allocate. With `swapRedBlue` the pixels' first and third
// channels change places on the way. RGB888 and BGR888 frames go straight through libjpeg where the build has
// it, other formats through QImageWriter. False when nothing could be written (`out` is then as before).
bool append(const QImage &image, int quality, bool swapRedBlue, QByteArray &out);
} // namespace JpegEncoder
