#include "gui/forms/previewplaceholder.h"

#include "gui/resources/guiresources.h"

#include <QPainter>

PreviewPlaceholder::PreviewPlaceholder(QRemoteObjectNode *, QWidget *parent) : QWidget(parent) {}

PreviewPlaceholder::~PreviewPlaceholder() = default;

void PreviewPlaceholder::setNeedPreview(bool need) { m_needPreview = need; }

void PreviewPlaceholder::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x10, 0x18, 0x22));
    // One fifth of the smaller side, at least 16 pixels: 320x180 gives 36, 50x50 gives 16.
    const int side = qMax(16, qMin(width(), height()) / 5);
    const QPixmap eye = GuiResources::pixmap(QStringLiteral(":/eye"), QSize(side, side));
    painter.drawPixmap((width() - side) / 2, (height() - side) / 2, eye);
}
