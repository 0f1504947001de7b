/*
 * Builds the registration screen. The background at the window's fixed size is rendered on a pool
 * thread from the constructor and used on the first layout at that size. relayout runs on show and
 * on resize. It draws the dark band and derives a scale factor from the height, and every
 * rich-text label is sized from that factor. connected and disconnected switch the header text and
 * the PIN's visibility. They only write the header after a first layout has set the scale. The PIN
 * text comes from the replica's configChanged through updateConfig.
 */
#include "gui/forms/registrationform.h"

#include "common/constants.h"
#include "common/logger.h"
#include "gui/forms/guiconstants.h"
#include "gui/resources/guiresources.h"
#include "gui/widgets/statuswidget.h"
#include "rep_clientregistrationform_replica.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QRemoteObjectNode>
#include <QtConcurrent/QtConcurrentRun>

namespace {
// Numbers in the style sheets: general format, six significant digits (9 x 1.25 is "11.25").
QString number(double value) { return QString::number(value, 'g', 6); }

const QString Header = QStringLiteral("DEVICE PIN");
const QString StatusHeader = QStringLiteral("DEVICE STATUS");
const QString Background = QStringLiteral(":/registration_screen_bg");
// Matches the size UIController fixes the registration window to, so the pre-rendered background
// is normally the one used.
const QSize FixedSize(GuiConstants::registrationWidth, GuiConstants::registrationDesignHeight);
// Alpha of the dark band behind the PIN and the status, of 255.
constexpr int BandAlpha = 145;
} // namespace

RegistrationForm::RegistrationForm(QSharedPointer<QRemoteObjectNode> node, QWidget *parent)
    : QWidget(parent),
      m_node(std::move(node)),
      m_instruction(new QLabel(this)),
      m_header(new QLabel(this)),
      m_pin(new QLabel(this)),
      m_privacy(new QLabel(this)),
      m_layout(new QGridLayout(this))
{
    setObjectName(QStringLiteral("RegistrationForm"));
    setWindowTitle(GuiConstants::windowTitle);
    setFont(QFont(QStringLiteral("Ubuntu"), 9));
    setAutoFillBackground(true);
    // GuiResources::image returns a QImage, which unlike a pixmap may be built off the GUI thread.
    m_fixedSizeBackground = QtConcurrent::run([] { return GuiResources::image(Background, FixedSize); });

    m_replica.reset(m_node->acquire<ClientRegistrationFormReplica>());
    // A missing source is only logged; the form is still built and shows its texts without a PIN.
    if (!m_replica->waitForSource(ReplicaWaitMs))
        LOG_ERROR("Could not connect to remote node");
    connect(m_replica.data(), &ClientRegistrationFormReplica::configChanged, this, &RegistrationForm::updateConfig);

    m_status = new StatusWidget(StatusWidget::White, this);
    connect(m_status, &StatusWidget::refreshClicked, this, &RegistrationForm::reconnectClicked);

    for (QLabel *label : {m_instruction, m_header, m_pin, m_privacy}) {
        label->setTextFormat(Qt::RichText);
        label->setAlignment(Qt::AlignCenter);
    }
    m_instruction->setOpenExternalLinks(true);
    m_privacy->setOpenExternalLinks(true);
    // The PIN can be selected with the mouse, so it can be copied into the portal.
    m_pin->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The upper two thirds hold the instructions; the PIN and the status sit on the band below.
    m_layout->addWidget(m_instruction, 0, 0);
    m_layout->addWidget(m_header, 1, 0);
    m_layout->addWidget(m_pin, 2, 0);
    m_layout->addLayout(m_status, 3, 0, Qt::AlignCenter);
    m_layout->addWidget(m_privacy, 4, 0);
    m_layout->setRowStretch(0, 6);
    m_layout->setRowStretch(1, 1);
    m_layout->setRowStretch(2, 1);
    m_layout->setRowStretch(3, 1);
    m_layout->setRowStretch(4, 1);
    // The form starts in the disconnected look: the PIN is hidden. The header stays empty until
    // the first layout writes it.
    disconnected();
}

RegistrationForm::~RegistrationForm() = default;

void RegistrationForm::updateStatus(KestrelonStatus::StatusList statusList)
{
    if (statusList.contains(KestrelonStatus::UnknownError))
        connected();
    else
        disconnected();
    m_status->showStatus(statusList.top());
}

void RegistrationForm::updateConfig(KestrelonClientConfig cfg)
{
    LOG_VERBOSE(QStringLiteral("Registration form shows PIN ") + cfg.PIN);
    // The PIN is drawn 13/9 as large as the other texts: at scale factor 1.25 the size is "16.25"
    // pt.
    m_pin->setText(QStringLiteral("<html><head/><body><p align=\"center\"><span style=\"font-size:") +
                   number(13 * m_scaleFactor) + QStringLiteral("pt; font-weight:600; color:#ffffff;\">") + cfg.PIN +
                   QStringLiteral("</span></p></body></html>"));
}

void RegistrationForm::connected()
{
    m_connected = true;
    // Until the first layout gives the texts their size, it is the layout that writes them.
    if (m_laidOutSize.isValid())
        m_header->setText(headerText(Header));
    m_pin->show();
}

void RegistrationForm::disconnected()
{
    m_connected = false;
    if (m_laidOutSize.isValid())
        m_header->setText(headerText(StatusHeader));
    m_pin->hide();
}

QString RegistrationForm::headerText(const QString &text) const
{
    return QStringLiteral("<html><head/><body><p align=\"center\"><span style=\" font-size:") +
           number(9 * m_scaleFactor) + QStringLiteral("pt; font-weight:600; color:#ffffff;\">") + text +
           QStringLiteral("</span></p></body></html>");
}

void RegistrationForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    relayout();
}

void RegistrationForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void RegistrationForm::relayout()
{
    // Shown and resized in one go at start: lay out once per size.
    if (size().isEmpty() || size() == m_laidOutSize)
        return;
    m_laidOutSize = size();
    QImage background;
    // result() blocks until the pool thread has finished, which keeps the wait as short as
    // possible.
    if (size() == FixedSize && !m_fixedSizeBackground.isCanceled())
        background = m_fixedSizeBackground.result();
    // An empty QFuture reports itself canceled, so every later layout, even one back at the fixed
    // size, renders directly.
    m_fixedSizeBackground = QFuture<QImage>();
    // A null image means the pre-render was not usable, for example at another size, so the SVG is
    // rendered at the current size.
    if (background.isNull())
        background = GuiResources::image(Background, size());
    {
        QPainter painter(&background);
        // The band covers the lower third: at 450 pixels high it starts at 300 and is 150 tall.
        const int top = background.height() * 2 / 3;
        painter.fillRect(QRect(0, top, background.width(), background.height() / 3), QColor(0, 0, 0, BandAlpha));
    }
    QPalette colours = palette();
    // autoFillBackground set in the constructor makes the widget paint this window brush behind
    // its children.
    colours.setBrush(QPalette::Window, QBrush(QPixmap::fromImage(std::move(background))));
    setPalette(colours);

    // At the design height a 9 pt line is about 16 pixels; every text keeps that proportion.
    const double lineHeight = QFontMetricsF(QFont(QStringLiteral("Ubuntu"), 9)).height();
    // At 450 pixels and a 16-pixel line the factor is 1.0; at 900 pixels it is 2.0, so every font
    // size doubles.
    m_scaleFactor = float(height() / double(GuiConstants::registrationDesignHeight) * 16 / lineHeight);

    const QString nine = number(9 * m_scaleFactor);
    m_instruction->setText(
        QStringLiteral("<html><head/><body><p align=\"center\" style=\"font-weight:600; font-size:") + nine +
        QStringLiteral("pt; color:#ffffff;\"><br />REGISTER A FREE ACCOUNT AT <a href=\"") + GuiConstants::portalUrl +
        QStringLiteral("\"><span style=\"text-decoration: underline; color:#AADBFF;\">") +
        GuiConstants::portalDisplayName.toUpper() +
        QStringLiteral("</span></a><br />ALREADY REGISTERED, LOGIN TO YOUR ") + Constants::applicationName.toUpper() +
        QStringLiteral(" ACCOUNT AND<br />CLICK ADD DEVICE BUTTON TO CONFIGURE YOUR DEVICE.<br /></p></body></html>"));
    // The header depends on the connection state kept by connected and disconnected.
    m_header->setText(headerText(m_connected ? Header : StatusHeader));
    m_privacy->setText(QStringLiteral("<html><head/><body><p align=\"center\"><a href=\"") +
                       GuiConstants::privacyPolicyUrl + QStringLiteral("\"><span style=\"font-size:") + nine +
                       QStringLiteral("pt; font-weight:600; text-decoration: underline; color:#7FA3BB\">PRIVACY "
                                      "POLICY</span></a></p></body></html>"));
    // The PIN's font size is built in updateConfig from m_scaleFactor, so the configuration is
    // asked for again after a new scale.
    m_replica->notifyConfig();
}
