/*
 * Renders SVG resources from the embedded resource file into images, pixmaps and icons at exact
 * sizes. The image function is the one renderer; pixmaps convert its result, and the icon engine
 * caches one pixmap per size and mode. A separate FontPreparation object starts fontconfig's
 * initialisation on a plain thread on Unix. waitForFonts joins it through a single global pointer
 * that only the GUI thread touches.
 */
#include "gui/resources/guiresources.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#ifdef Q_OS_UNIX
#include <dlfcn.h>
#endif

// Q_INIT_RESOURCE may not be used inside a namespace, hence this file-level function that init
// calls.
static void initGuiResources() { Q_INIT_RESOURCE(resources); }

namespace {
QString resourcePath(const QString &name)
{
    // "refresh" becomes ":/refresh"; a name already starting with ":/" is kept.
    return name.startsWith(QLatin1String(":/")) ? name : QStringLiteral(":/") + name;
}

class ResourceIconEngine : public QIconEngine
{
public:
    explicit ResourceIconEngine(QString name) : m_name(std::move(name)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        // The key holds size and mode, for example "24x24/0" for Normal; the icon state is
        // ignored, so on and off share one rendering.
        const QString key = QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height()) +
                            QLatin1Char('/') + QString::number(int(mode));
        auto cached = m_rendered.constFind(key);
        if (cached != m_rendered.constEnd())
            return cached.value();
        QPixmap rendered = GuiResources::pixmap(m_name, size);
        // Disabled, active or selected looks come from the current style; if the style returns
        // nothing, the plain rendering is kept.
        if (mode != QIcon::Normal && !rendered.isNull()) {
            QStyleOption option;
            const QPixmap styled = QApplication::style()->generatedIconPixmap(mode, rendered, &option);
            if (!styled.isNull())
                rendered = styled;
        }
        m_rendered.insert(key, rendered);
        return rendered;
    }

    // An SVG fits any size, so the requested size is always the actual one.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    // A clone starts with an empty cache and renders anew on demand.
    QIconEngine *clone() const override { return new ResourceIconEngine(m_name); }
    QString key() const override { return QStringLiteral("kestrelon-resource"); }

private:
    QString m_name;
    QHash<QString, QPixmap> m_rendered;
};
} // namespace

namespace GuiResources {

void init() { initGuiResources(); }

QImage image(const QString &name, const QSize &size)
{
    // init is repeated on every call, so images load even if no one called it first.
    init();
    QSvgRenderer renderer(resourcePath(name));
    // An unreadable resource or an empty size gives a null image rather than an empty canvas.
    if (!renderer.isValid() || size.isEmpty())
        return {};
    QImage result(size, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    return result;
}

QPixmap pixmap(const QString &name, const QSize &size) { return QPixmap::fromImage(image(name, size)); }

QPixmap pixmapForHeight(const QString &name, int height)
{
    init();
    QSvgRenderer renderer(resourcePath(name));
    const QSize natural = renderer.defaultSize();
    if (!renderer.isValid() || natural.isEmpty() || height <= 0)
        return {};
    // Width follows the SVG's own aspect ratio: 200x50 at height 48 gives 192; at least 1 pixel.
    const int width = qMax(1, qRound(double(natural.width()) * height / natural.height()));
    return pixmap(name, QSize(width, height));
}

QIcon icon(const QString &name) { return QIcon(new ResourceIconEngine(resourcePath(name))); }

namespace {
// The preparation under way; only the GUI thread creates, waits for and ends one.
FontPreparation *current = nullptr;
} // namespace

FontPreparation::FontPreparation()
{
    // The newest preparation is the one waitForFonts joins.
    current = this;
#ifdef Q_OS_UNIX
    // Nothing of Qt runs on this thread (Qt's own library loading is not to be raced), only fontconfig, which
    // loads its configuration once and safely from any thread. The platform plugin links the same library
    // later and finds it loaded, configuration and all.
    m_thread = std::thread([] {
        // Never closed: the process keeps the library anyway.
        void *fontconfig = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!fontconfig)
            return;
        using Init = int (*)();
        // A library without FcInit is left loaded but uninitialised.
        if (const auto init = reinterpret_cast<Init>(::dlsym(fontconfig, "FcInit")))
            init();
    });
#endif
}

FontPreparation::~FontPreparation()
{
    wait();
    // Only cleared if no newer preparation has replaced this one.
    if (current == this)
        current = nullptr;
}

void FontPreparation::wait()
{
    // joinable is false if the thread was never started or was already joined, so wait may be
    // called any number of times.
    if (m_thread.joinable())
        m_thread.join();
}

void waitForFonts()
{
    if (current)
        current->wait();
}

} // namespace GuiResources
