/*
 * Builds a flat square icon button that takes no focus and pins itself over its parent's bottom
 * right corner, on top of the parent's other children.
 */
#include "gui/widgets/changescreensizebutton.h"

#include "gui/resources/guiresources.h"

#include <QIcon>

ChangeScreenSizeButton::ChangeScreenSizeButton(const QString &image, QWidget *parent) : QToolButton(parent)
{
    setIcon(QIcon(GuiResources::pixmap(image, QSize(IconSize, IconSize))));
    setIconSize(QSize(IconSize, IconSize));
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void ChangeScreenSizeButton::placeInCorner()
{
    if (!parentWidget())
        return;
    // The place comes from the parent's current size, so a later resize of the parent leaves the
    // button where it was.
    const QSize size = sizeHint();
    setGeometry(parentWidget()->width() - size.width() - Margin, parentWidget()->height() - size.height() - Margin,
                size.width(), size.height());
    raise();
}
