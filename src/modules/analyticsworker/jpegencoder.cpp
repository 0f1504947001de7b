/*
 * Encodes a QImage as a JPEG appended after the bytes a caller's array already holds. `append`
 * chooses the path: frames of three bytes a pixel in RGB888 or BGR888 go to libjpeg when the build
 * has it, which writes straight into the array through a destination manager that grows it. Every
 * other frame goes through QImageWriter on a QBuffer placed at the array's old end. On failure
 * both paths cut the array back to its starting size, so a caller gets a whole appended frame or
 * nothing.
 */
#include "modules/analyticsworker/jpegencoder.h"

#include <QBuffer>
#include <QImageWriter>

#ifdef KESTRELON_WORKER_LIBJPEG
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#endif

namespace {
bool appendWithWriter(const QImage &image, int quality, bool swapRedBlue, QByteArray &out)
{
    // The size on entry is where the frame begins, and where the array is cut back to if writing
    // fails.
    const int start = out.size();
    QBuffer buffer(&out);
    buffer.open(QIODevice::ReadWrite);
    // Opening ReadWrite leaves the bytes already there in place; the seek puts the writer after
    // them so they are not overwritten.
    buffer.seek(start);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(quality);
    if (writer.write(swapRedBlue ? image.rgbSwapped() : image))
        return true;
    // The writer may have written part of a file before failing; this drops it.
    out.resize(start);
    return false;
}

#ifdef KESTRELON_WORKER_LIBJPEG
// libjpeg writes straight into the byte array, which grows when a frame does not fit.
struct Destination
{
    // Kept as the first member so the `compress->dest` pointer libjpeg hands back can be cast to
    // the whole Destination.
    jpeg_destination_mgr manager;
    QByteArray *out;
    // Offset in `out` up to which bytes are finished; the buffer libjpeg fills next begins here.
    int written;
};

void growDestination(Destination *destination)
{
    QByteArray &out = *destination->out;
    // Doubles the array, or adds 64 KiB past what is written when that is more: a full 100 KiB
    // array grows to 200 KiB, a full 10 KiB one to 74 KiB.
    out.resize(qMax(out.size() * 2, destination->written + 64 * 1024));
    destination->manager.next_output_byte = reinterpret_cast<JOCTET *>(out.data()) + destination->written;
    destination->manager.free_in_buffer = size_t(out.size() - destination->written);
}

// The libjpeg error manager comes first so the `err` pointer can be cast back to reach the jump
// buffer.
struct ErrorExit
{
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// Plain C state only between setjmp and the end: nothing here needs unwinding when libjpeg jumps out.
bool appendWithLibjpeg(const QImage &image, int quality, J_COLOR_SPACE space, QByteArray &out)
{
    const int start = out.size();
    jpeg_compress_struct info;
    ErrorExit error;
    info.err = jpeg_std_error(&error.manager);
    // Replaces libjpeg's default error exit, which ends the process: the handler must not return,
    // so it jumps back to the setjmp below with 1.
    error.manager.error_exit = [](j_common_ptr common) {
        longjmp(reinterpret_cast<ErrorExit *>(common->err)->jump, 1);
    };
    // Warnings and trace messages are dropped.
    error.manager.output_message = [](j_common_ptr) {};
    Destination destination{};
    destination.out = &out;
    destination.written = start;
    // setjmp gives 0 on the way through and 1 when an error jumps back here; the half-written
    // frame is then freed and cut off.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        out.resize(start);
        return false;
    }
    jpeg_create_compress(&info);
    destination.manager.init_destination = [](j_compress_ptr) {};
    // Each time the buffer fills, the array grows and libjpeg carries on writing at its new end.
    destination.manager.empty_output_buffer = [](j_compress_ptr compress) -> boolean {
        auto *self = reinterpret_cast<Destination *>(compress->dest);
        // libjpeg wants the whole buffer taken when it calls this, whatever free_in_buffer says.
        self->written = self->out->size();
        growDestination(self);
        return TRUE;
    };
    destination.manager.term_destination = [](j_compress_ptr compress) {
        auto *self = reinterpret_cast<Destination *>(compress->dest);
        // Trims the unused tail left in the last buffer, so `out` ends exactly at the frame's last
        // byte.
        self->out->resize(self->out->size() - int(self->manager.free_in_buffer));
    };
    // A first guess that fits most frames: an eighth of the raw size.
    out.resize(qMax(out.capacity(), start + image.width() * image.height() * 3 / 8 + 4096));
    destination.manager.next_output_byte = reinterpret_cast<JOCTET *>(out.data()) + start;
    destination.manager.free_in_buffer = size_t(out.size() - start);
    info.dest = &destination.manager;

    info.image_width = JDIMENSION(image.width());
    info.image_height = JDIMENSION(image.height());
    // Three components match RGB888 and BGR888 rows, whose scanlines are handed to libjpeg
    // unchanged.
    info.input_components = 3;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto *row = const_cast<JSAMPROW>(image.constScanLine(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}
#endif
} // namespace

bool JpegEncoder::append(const QImage &image, int quality, bool swapRedBlue, QByteArray &out)
{
    if (image.isNull())
        return false;
#ifdef KESTRELON_WORKER_LIBJPEG
    // `bgr != swapRedBlue` picks the layout libjpeg reads: RGB888 unswapped is read as RGB, RGB888
    // swapped as BGR, BGR888 unswapped as BGR and BGR888 swapped as RGB.
    const bool bgr = image.format() == QImage::Format_BGR888;
    if (image.format() == QImage::Format_RGB888 || bgr)
        return appendWithLibjpeg(image, quality, bgr != swapRedBlue ? JCS_EXT_BGR : JCS_RGB, out);
#endif
    // Formats other than RGB888 and BGR888, and builds without libjpeg, go through QImageWriter.
    return appendWithWriter(image, quality, swapRedBlue, out);
}
