#include "gui/forms/fullscreenform.h"

#if __has_include("gui/widgets/kestrelonpreview.h")
#include "gui/widgets/kestrelonpreview.h"
using FullScreenPreview = KestrelonPreview;
#else
#include "gui/forms/previewplaceholder.h"
using FullScreenPreview = PreviewPlaceholder;
#endif
#include "gui/resources/guiresources.h"

#include <QIcon>
#include <QKeyEvent>
#include <QToolButton>

namespace {
constexpr int ExitButtonSize = 48;
constexpr int ExitButtonMargin = 16;
} // namespace

FullScreenForm::FullScreenForm(QSharedPointer<QRemoteObjectNode> node, QWidget *parent)
    : QWidget(parent),
      m_node(std::move(node)),
      m_preview(new FullScreenPreview(m_node.data(), this)),
      m_exitButton(new QToolButton(m_preview))
{
    setObjectName(QStringLiteral("FullScreenForm"));
    setWindowTitle(QStringLiteral("Form"));
    resize(640, 480);
    m_preview->setObjectName(QStringLiteral("fullscreenPreview"));

    m_exitButton->setObjectName(QStringLiteral("exitFullScreenButton"));
    m_exitButton->setAutoRaise(true);
    m_exitButton->setIcon(
        QIcon(GuiResources::pixmap(QStringLiteral(":/fullscreen_exit"), QSize(ExitButtonSize, ExitButtonSize))));
    m_exitButton->setIconSize(QSize(ExitButtonSize, ExitButtonSize));
    m_exitButton->setFocusPolicy(Qt::NoFocus);
    connect(m_exitButton, &QToolButton::clicked, this, &FullScreenForm::exitFullScreenClicked);
    setFocusPolicy(Qt::StrongFocus);
}

FullScreenForm::~FullScreenForm() = default;

void FullScreenForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_preview->setGeometry(rect());
    placeExitButton();
}

void FullScreenForm::placeExitButton()
{
    const QSize hint = m_exitButton->sizeHint();
    m_exitButton->setGeometry(m_preview->width() - hint.width() - ExitButtonMargin, ExitButtonMargin, hint.width(),
                              hint.height());
    m_exitButton->raise();
}

void FullScreenForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QMetaObject::invokeMethod(m_preview, "setNeedPreview", Q_ARG(bool, true));
}

void FullScreenForm::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    QMetaObject::invokeMethod(m_preview, "setNeedPreview", Q_ARG(bool, false));
}

void FullScreenForm::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        emit exitFullScreenClicked();
        return;
    }
    QWidget::keyPressEvent(event);
}
