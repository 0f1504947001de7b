#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <thread>

// The images of the user interface (":/icon", ":/logo", ...), drawn as SVG and rendered at the size asked
// for, so they stay sharp at any window size.
namespace GuiResources {
// Makes the images reachable; the library is static, so nothing else would pull them in.
void init();
// The image `name` (":/refresh_white" or "refresh_white") rendered to exactly `size`.
QPixmap pixmap(const QString &name, const QSize &size);
// The same as an image; unlike a pixmap it may be rendered on any thread.
QImage image(const QString &name, const QSize &size);
// The same image scaled to `height`, keeping its aspect ratio.
QPixmap pixmapForHeight(const QString &name, int height);
// An icon of the image, rendered at each size when that size is first asked for. Unlike QIcon(name) it needs
// no icon engine plugin, whose search and loading would cost the start-up.
QIcon icon(const QString &name);

// Loads the system's font configuration on a thread of its own, so that the first window's first text does
// not wait for it after everything else was prepared. Does nothing where Qt finds its fonts without
// fontconfig.
class FontPreparation
{
public:
    FontPreparation();
    ~FontPreparation();
    FontPreparation(const FontPreparation &) = delete;
    FontPreparation &operator=(const FontPreparation &) = delete;

    // Returns once the configuration is loaded; call before the first widget, so that it is not loaded twice.
    void wait();

private:
    std::thread m_thread;
};

// Waits for the preparation that is under way, if any: lets the user interface wait only at its first
// widget, after its other set-up (the replica handshake) has run meanwhile.
void waitForFonts();
} // namespace GuiResources
