/*
 * Decodes a JPEG preview frame and scales it down to fit a view. With libjpeg, decodeInto reduces
 * the frame by a power of two while decoding and writes straight into a Format_RGB32 image, and
 * decode() smooths the rest of the way down. If libjpeg fails or is not built in, QImageReader
 * decodes the frame with its own scaling, and the channels are swapped afterwards.
 */
#include "gui/widgets/previewdecoder.h"

#include <QBuffer>
#include <QImageReader>

#ifdef KESTRELON_PREVIEW_LIBJPEG
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#endif

namespace {
// False for an unknown size or an empty view, so such frames are decoded at full size.
bool needsScaling(QSize full, QSize fitInto)
{
    return full.isValid() && !fitInto.isEmpty() && (full.width() > fitInto.width() || full.height() > fitInto.height());
}

#ifdef KESTRELON_PREVIEW_LIBJPEG
struct ErrorExit
{
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// Plain C state only between setjmp and the end: nothing here needs unwinding when libjpeg jumps out.
bool decodeInto(const QByteArray &jpeg, QSize fitInto, QImage *out)
{
    jpeg_decompress_struct info;
    ErrorExit error;
    info.err = jpeg_std_error(&error.manager);
    // libjpeg's error handler must not return; jumping back to the setjmp lets decodeInto free the
    // decompressor and report failure. output_message is silenced so bad frames print nothing.
    error.manager.error_exit = [](j_common_ptr common) {
        longjmp(reinterpret_cast<ErrorExit *>(common->err)->jump, 1);
    };
    error.manager.output_message = [](j_common_ptr) {};
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                 static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // The largest reduction of 1/2, 1/4 or 1/8 that still covers the view.
    const QSize full(int(info.image_width), int(info.image_height));
    if (needsScaling(full, fitInto)) {
        const QSize target = full.scaled(fitInto, Qt::KeepAspectRatio);
        unsigned int denominator = 1;
        // Example: 1920×1080 into 640×480 targets 640×360. Halving gives 960×540, which still
        // covers the target, but a quarter is only 480 wide, so the denominator stays 2 and
        // decode() scales 960×540 down to 640×360.
        while (denominator < 8 && full.width() / int(denominator * 2) >= target.width() &&
               full.height() / int(denominator * 2) >= target.height())
            denominator *= 2;
        info.scale_num = 1;
        info.scale_denom = denominator;
    }
    // Bytes R, G, B, 0xff of a frame whose "red" is really blue read as the B, G, R, A of Format_RGB32 on a
    // little-endian machine: the swap costs nothing.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    info.out_color_space = JCS_EXT_RGBX;
#else
    info.out_color_space = JCS_EXT_XBGR;
#endif
    jpeg_start_decompress(&info);
    *out = QImage(int(info.output_width), int(info.output_height), QImage::Format_RGB32);
    // A null image means the allocation failed, so there is nothing to receive the rows.
    if (out->isNull()) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->scanLine(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}
#endif
} // namespace

namespace PreviewDecoder {

QImage decodeWithReader(const QByteArray &jpeg, QSize fitInto)
{
    // QBuffer needs a modifiable QByteArray, hence the copy.
    QByteArray data = jpeg;
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "jpeg");
    // size() reads only the header, so the scaled size can be set before decoding.
    const QSize full = reader.size();
    if (needsScaling(full, fitInto))
        reader.setScaledSize(full.scaled(fitInto, Qt::KeepAspectRatio));
    QImage picture = reader.read();
    return std::move(picture).rgbSwapped();
}

QImage decode(const QByteArray &jpeg, QSize fitInto)
{
#ifdef KESTRELON_PREVIEW_LIBJPEG
    QImage picture;
    if (decodeInto(jpeg, fitInto, &picture)) {
        if (needsScaling(picture.size(), fitInto))
            picture = picture.scaled(picture.size().scaled(fitInto, Qt::KeepAspectRatio), Qt::IgnoreAspectRatio,
                                     Qt::SmoothTransformation);
        return picture;
    }
#endif
    return decodeWithReader(jpeg, fitInto);
}

} // namespace PreviewDecoder
