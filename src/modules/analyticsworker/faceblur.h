#pragma once

#include "common/personinfo.h"

#include <QByteArray>
#include <QRect>
#include <QSize>

#include <vector>

// Makes faces unreadable in a picture that leaves the device: each face's region, with a margin for hair and
// chin, is pixelated into blocks of an eighth of the region's width.
namespace FaceBlur {
// Margins around the face box, as fractions of the box's side.
constexpr double SideMargin = 0.25;
constexpr double TopBottomMargin = 0.40;
constexpr int BlocksAcross = 8;

// The region hidden for a face of `person`'s size and centre in a picture of `picture` size; empty when
// the face lies outside the picture.
QRect region(const PersonInfo &person, QSize picture);
// Pixelates every face region in `pixels` (`picture` size, 3 bytes a pixel, rows without padding) in place;
// returns how many faces were hidden.
int apply(QByteArray &pixels, QSize picture, const std::vector<PersonInfo> &faces);
} // namespace FaceBlur
