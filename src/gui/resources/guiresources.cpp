#include "gui/resources/guiresources.h"

#include <QPainter>
#include <QSvgRenderer>

static void initGuiResources() { Q_INIT_RESOURCE(resources); }

namespace {
QString resourcePath(const QString &name)
{
    return name.startsWith(QLatin1String(":/")) ? name : QStringLiteral(":/") + name;
}
} // namespace

namespace GuiResources {

void init() { initGuiResources(); }

QImage image(const QString &name, const QSize &size)
{
    init();
    QSvgRenderer renderer(resourcePath(name));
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
    const int width = qMax(1, qRound(double(natural.width()) * height / natural.height()));
    return pixmap(name, QSize(width, height));
}

} // namespace GuiResources
