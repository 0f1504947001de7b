#include "modules/analyticsworker/faceblur.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace FaceBlur {

QRect region(const PersonInfo &person, QSize picture)
{
    if (picture.isEmpty() || !std::isfinite(person.size) || !std::isfinite(person.x) || !std::isfinite(person.y) ||
        person.size <= 0.0F)
        return {};
    const double side = double(person.size) * std::min(picture.width(), picture.height());
    const double cx = double(person.x) * picture.width();
    const double cy = double(person.y) * picture.height();
    const double halfWidth = side * (0.5 + SideMargin);
    const double halfHeight = side * (0.5 + TopBottomMargin);
    const QRect wanted(QPoint(int(std::floor(cx - halfWidth)), int(std::floor(cy - halfHeight))),
                       QPoint(int(std::ceil(cx + halfWidth)), int(std::ceil(cy + halfHeight))));
    return wanted.intersected(QRect(QPoint(0, 0), picture));
}

namespace {
void pixelate(uchar *pixels, int stride, const QRect &area, int block)
{
    for (int top = area.top(); top <= area.bottom(); top += block) {
        const int bottom = std::min(top + block - 1, area.bottom());
        for (int left = area.left(); left <= area.right(); left += block) {
            const int right = std::min(left + block - 1, area.right());
            quint64 sum[3] = {0, 0, 0};
            for (int y = top; y <= bottom; ++y) {
                const uchar *p = pixels + qsizetype(y) * stride + left * 3;
                for (int x = left; x <= right; ++x, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            const quint64 count = quint64(bottom - top + 1) * quint64(right - left + 1);
            const uchar mean[3] = {uchar(sum[0] / count), uchar(sum[1] / count), uchar(sum[2] / count)};
            for (int y = top; y <= bottom; ++y) {
                uchar *p = pixels + qsizetype(y) * stride + left * 3;
                for (int x = left; x <= right; ++x, p += 3)
                    std::copy(mean, mean + 3, p);
            }
        }
    }
}
} // namespace

int apply(QByteArray &pixels, QSize picture, const std::vector<PersonInfo> &faces)
{
    const int stride = picture.width() * 3;
    if (picture.isEmpty() || pixels.size() < qsizetype(stride) * picture.height())
        return 0;
    int hidden = 0;
    uchar *data = reinterpret_cast<uchar *>(pixels.data());
    for (const PersonInfo &face : faces) {
        const QRect area = region(face, picture);
        if (area.isEmpty())
            continue;
        // Blocks are sized by the region's width: wide enough that no feature survives inside one.
        const int block = std::max(2, (area.width() + BlocksAcross - 1) / BlocksAcross);
        pixelate(data, stride, area, block);
        ++hidden;
    }
    return hidden;
}

} // namespace FaceBlur
