/*
 * Fills a widget with the camera preview and floats an exit button over it. No layout is used:
 * resizeEvent sizes the preview to the whole form and then puts the button back in its corner. The
 * preview is asked for frames only between showEvent and hideEvent. The Escape key and the exit
 * button both emit exitFullScreenClicked.
 */
#include "gui/forms/fullscreenform.h"

#include "gui/widgets/changescreensizebutton.h"
#include "gui/widgets/kestrelonpreview.h"

#include <QKeyEvent>

FullScreenForm::FullScreenForm(QSharedPointer<QRemoteObjectNode> node, QWidget *parent)
    : QWidget(parent),
      m_node(std::move(node)),
      m_preview(new KestrelonPreview(m_node.data(), this)),
      m_exitButton(new ChangeScreenSizeButton(QStringLiteral(":/fullscreen_exit"), m_preview))
{
    setObjectName(QStringLiteral("FullScreenForm"));
    setWindowTitle(QStringLiteral("Form"));
    resize(640, 480);
    m_preview->setObjectName(QStringLiteral("fullscreenPreview"));
    m_exitButton->setObjectName(QStringLiteral("exitFullScreenButton"));
    // The button's click and Escape in keyPressEvent end in the same signal, so a listener handles
    // one way out.
    connect(m_exitButton, &ChangeScreenSizeButton::clicked, this, &FullScreenForm::exitFullScreenClicked);
    // Strong focus lets the form take keyboard focus, which keyPressEvent needs to see Escape.
    setFocusPolicy(Qt::StrongFocus);
}

FullScreenForm::~FullScreenForm() = default;

void FullScreenForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // With no layout on this form, the preview must be sized by hand on every resize.
    m_preview->setGeometry(rect());
    // The same corner as the button that entered full screen, so one place toggles it.
    m_exitButton->placeInCorner();
}

void FullScreenForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Frames are requested only while the form is visible and dropped again in hideEvent.
    m_preview->setNeedPreview(true);
}

void FullScreenForm::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_preview->setNeedPreview(false);
}

void FullScreenForm::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Escape is accepted, so it does not travel on to the parent; any other key goes to the
        // base class as usual.
        event->accept();
        emit exitFullScreenClicked();
        return;
    }
    QWidget::keyPressEvent(event);
}
