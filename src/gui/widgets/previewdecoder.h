#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

// Decodes one preview frame. The channel carries the library's pixels blue first, so the result has red and
// blue swapped back. A frame larger than `fitInto` comes out scaled down to fit it (aspect kept); libjpeg
// does most of that while decoding, which is far cheaper than decoding in full and scaling afterwards.
namespace PreviewDecoder {
QImage decode(const QByteArray &jpeg, QSize fitInto);
// The same through QImageReader, for data libjpeg turns down and where libjpeg is not linked.
QImage decodeWithReader(const QByteArray &jpeg, QSize fitInto);
} // namespace PreviewDecoder
