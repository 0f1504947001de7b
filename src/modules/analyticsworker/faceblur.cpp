/*
 * Hides faces in packed frames of three bytes per pixel by pixelating them. Each face's size and
 * position, given as fractions of the picture, become a rectangle with margins, and every block of
 * a grid over that rectangle is replaced by its mean colour. apply does this for each face and
 * counts the faces it reached, while applyToPicture pixelates the whole frame on a grid of its
 * own.
 */
#include "modules/analyticsworker/faceblur.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace FaceBlur {

QRect wholeRegion(const PersonInfo &person, QSize picture)
{
    // Non-finite, non-positive or out-of-range values give an empty rectangle, which apply then
    // skips without counting.
    if (picture.isEmpty() || !std::isfinite(person.size) || !std::isfinite(person.x) || !std::isfinite(person.y) ||
        person.size <= 0.0F || person.size > 100.0F || std::abs(person.x) > 100.0F || std::abs(person.y) > 100.0F)
        return {};
    // The size scales the shorter side, so the face box starts square; x and y place its centre as
    // fractions of the width and height.
    const double side = double(person.size) * std::min(picture.width(), picture.height());
    const double cx = double(person.x) * picture.width();
    const double cy = double(person.y) * picture.height();
    const double halfWidth = side * (0.5 + SideMargin);
    const double halfHeight = side * (0.5 + TopBottomMargin);
    return QRect(QPoint(int(std::floor(cx - halfWidth)), int(std::floor(cy - halfHeight))),
                 QPoint(int(std::ceil(cx + halfWidth)), int(std::ceil(cy + halfHeight))));
}

QRect region(const PersonInfo &person, QSize picture)
{
    return wholeRegion(person, picture).intersected(QRect(QPoint(0, 0), picture));
}

// Rounds up so that BlocksAcross blocks cover the whole unclipped width, with no block narrower
// than two pixels.
int blockSize(const QRect &wholeRegion) { return std::max(2, (wholeRegion.width() + BlocksAcross - 1) / BlocksAcross); }

namespace {
// Blocks on a grid that starts at `origin`, each cut to `area`.
void pixelate(uchar *pixels, int stride, const QRect &area, QPoint origin, int block)
{
    // The grid is anchored at the unclipped region's corner. With origin x -5, area left 0 and
    // block 4, (0+5)/4*4 is 4, so the first block starts at -1 and is cut to 0..2. The area lies
    // inside the region, so the division never sees a negative difference.
    const int firstTop = origin.y() + (area.top() - origin.y()) / block * block;
    const int firstLeft = origin.x() + (area.left() - origin.x()) / block * block;
    for (int gridTop = firstTop; gridTop <= area.bottom(); gridTop += block) {
        const int top = std::max(gridTop, area.top());
        const int bottom = std::min(gridTop + block - 1, area.bottom());
        for (int gridLeft = firstLeft; gridLeft <= area.right(); gridLeft += block) {
            const int left = std::max(gridLeft, area.left());
            const int right = std::min(gridLeft + block - 1, area.right());
            quint64 sum[3] = {0, 0, 0};
            for (int y = top; y <= bottom; ++y) {
                const uchar *p = pixels + qsizetype(y) * stride + left * 3;
                for (int x = left; x <= right; ++x, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            // At least one pixel, since a cut block is never empty.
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
        const QRect whole = wholeRegion(face, picture);
        const QRect area = whole.intersected(QRect(QPoint(0, 0), picture));
        // A face wholly outside the picture is not counted, so a result below the face count shows
        // that one was missed.
        if (area.isEmpty())
            continue;
        pixelate(data, stride, area, whole.topLeft(), blockSize(whole));
        ++hidden;
    }
    return hidden;
}

void applyToPicture(QByteArray &pixels, QSize picture)
{
    const int stride = picture.width() * 3;
    if (picture.isEmpty() || pixels.size() < qsizetype(stride) * picture.height())
        return;
    const int block = std::max(2, (picture.width() + PictureBlocksAcross - 1) / PictureBlocksAcross);
    const QRect whole(QPoint(0, 0), picture);
    pixelate(reinterpret_cast<uchar *>(pixels.data()), stride, whole, whole.topLeft(), block);
}

} // namespace FaceBlur
