#pragma once

#include "common/personinfo.h"

#include <QByteArray>
#include <QRect>
#include <QSize>

#include <vector>

// Makes faces unreadable in a picture that leaves the device: each face's region, with a margin for hair and
// chin, is pixelated into blocks of a third of the region's width, about two across the face itself: finer
// blocks keep enough of a face to match it to a known person.
namespace FaceBlur {
// Margins around the face box, as fractions of the box's side.
constexpr double SideMargin = 0.25;
constexpr double TopBottomMargin = 0.40;
constexpr int BlocksAcross = 3;
// A picture blurred all over is cut into this many blocks across.
constexpr int PictureBlocksAcross = 16;

// The region hidden for a face of `person`'s size and centre, as far as it reaches, inside the picture or not;
// empty for a face without a usable size or position.
QRect wholeRegion(const PersonInfo &person, QSize picture);
// The part of that region inside a picture of `picture` size; empty when the face lies outside the picture.
QRect region(const PersonInfo &person, QSize picture);
// The side of the blocks a face's region is pixelated in: from its whole region, so that a face at the
// picture's edge is no finer than one in the middle.
int blockSize(const QRect &wholeRegion);
// Pixelates every face region in `pixels` (`picture` size, 3 bytes a pixel, rows without padding) in place;
// returns how many faces were hidden.
int apply(QByteArray &pixels, QSize picture, const std::vector<PersonInfo> &faces);
// Pixelates the whole picture.
void applyToPicture(QByteArray &pixels, QSize picture);
} // namespace FaceBlur
