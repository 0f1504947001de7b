/*
 * Lays out a row of three labels, a question icon, the status text and a refresh icon, all sized
 * from one font's line height, with the icons picked by theme. showStatus() renders a status as
 * centred rich text in green or red, puts its description in the tooltip and keeps the status for
 * lastStatus(). The layout filters events on the refresh label and turns a left-button release
 * there into refreshClicked().
 */
#include "gui/widgets/statuswidget.h"

#include "gui/resources/guiresources.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>

namespace {
const QString Green = QStringLiteral("color:#00c914;");
const QString Red = QStringLiteral("color:#e83a3a");
} // namespace

StatusWidget::StatusWidget(Theme theme, QWidget *parent)
    : QHBoxLayout(),
      m_question(new QLabel(parent)),
      m_text(new QLabel(parent)),
      m_refresh(new QLabel(parent)),
      m_theme(theme)
{
    // Only White picks the white icons; Dark and any other value pick the dark ones.
    const QString themeWord = theme == White ? QStringLiteral("white") : QStringLiteral("dark");
    const QFont font(QStringLiteral("WenQuanYi Micro Hei"), 11);
    const int lineHeight = QFontMetrics(font).height();
    // Icons are 80% of the text line, rounded: a 16 px line gives qRound(12.8) = 13 px icons.
    const int iconHeight = qRound(0.8 * lineHeight);
    for (QLabel *label : {m_question, m_text, m_refresh}) {
        label->setFont(font);
        label->setStyleSheet(QStringLiteral("border: 0px; margin: 0px;"));
    }
    m_question->setPixmap(GuiResources::pixmapForHeight(QStringLiteral(":/question_") + themeWord, iconHeight));
    m_refresh->setPixmap(GuiResources::pixmapForHeight(QStringLiteral(":/refresh_") + themeWord, iconHeight));
    // The text keeps a quarter line of space on its right, before the refresh icon: 4 px for a 16
    // px line.
    m_text->setStyleSheet(QStringLiteral("border: 0px; margin-right: ") + QString::number(lineHeight / 4) +
                          QStringLiteral("px;"));
    m_text->setTextFormat(Qt::RichText);
    m_refresh->setToolTip(QStringLiteral("Retry"));
    m_refresh->setCursor(Qt::PointingHandCursor);
    // The layout itself watches the refresh label, so its mouse events reach eventFilter() below.
    m_refresh->installEventFilter(this);

    addWidget(m_question);
    addWidget(m_text);
    addWidget(m_refresh);
}

StatusWidget::~StatusWidget() = default;

void StatusWidget::setCapitalize(bool capitalize) { m_capitalize = capitalize; }

void StatusWidget::showStatus(const KestrelonStatus::Status &status)
{
    m_lastStatus = status;
    const QString colour = status.isError ? Red : Green;
    // Capitalising changes only what is shown; the status kept for lastStatus() keeps its original
    // text.
    const QString text = m_capitalize ? status.text.toUpper() : status.text;
    m_text->setText(QStringLiteral("<html><head/><body><p align=\"center\"><span style=\"") + colour +
                    QStringLiteral("\">") + text + QStringLiteral("</span></p></body></html>"));
    m_text->setToolTip(status.description);
}

bool StatusWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_refresh && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        emit refreshClicked();
        // The release is consumed, so the label itself never sees it.
        return true;
    }
    return QHBoxLayout::eventFilter(watched, event);
}
