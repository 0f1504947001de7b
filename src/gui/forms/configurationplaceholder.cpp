#include "gui/forms/configurationplaceholder.h"

#include "gui/forms/guiconstants.h"
#include "gui/forms/previewplaceholder.h"
#include "gui/resources/guiresources.h"
#include "gui/widgets/statuswidget.h"
#include "rep_clientconfigurationform_replica.h"

#include <QLabel>
#include <QPushButton>
#include <QRemoteObjectNode>
#include <QVBoxLayout>

ConfigurationPlaceholder::ConfigurationPlaceholder(QRemoteObjectNode *node, QWidget *parent)
    : QWidget(parent), m_device(new QLabel(this))
{
    setObjectName(QStringLiteral("ConfigurationForm"));
    setWindowTitle(GuiConstants::windowTitle);
    resize(800, 600);
    // The replica is owned here through a shared pointer, so it is released with the widget;
    // configChanged is connected before the initialized hook so a change that follows the notify
    // request already reaches updateConfig.
    m_replica.reset(node->acquire<ClientConfigurationFormReplica>());
    connect(m_replica.data(), &ClientConfigurationFormReplica::configChanged, this,
            &ConfigurationPlaceholder::updateConfig);
    // As soon as the replica is initialized it is asked to notify its configuration, so the device
    // label can fill in without waiting for the next change.
    connect(m_replica.data(), &QRemoteObjectReplica::initialized, m_replica.data(),
            &ClientConfigurationFormReplica::notifyConfig);

    auto *layout = new QVBoxLayout(this);
    auto *logo = new QLabel(this);
    logo->setPixmap(GuiResources::pixmapForHeight(QStringLiteral(":/logo_transparent"), 48));
    logo->setAlignment(Qt::AlignCenter);
    m_device->setAlignment(Qt::AlignCenter);
    m_status = new StatusWidget(StatusWidget::Dark);
    connect(m_status, &StatusWidget::refreshClicked, this, &ConfigurationPlaceholder::reconnectClicked);
    auto *preview = new PreviewPlaceholder(node, this);
    preview->setMinimumSize(320, 180);
    auto *fullScreen = new QPushButton(QStringLiteral("Full screen"), this);
    fullScreen->setObjectName(QStringLiteral("fullScreenButton"));
    fullScreen->setIcon(QIcon(GuiResources::pixmap(QStringLiteral(":/fullscreen_enter"), QSize(24, 24))));
    connect(fullScreen, &QPushButton::clicked, this, &ConfigurationPlaceholder::enterfullScreenClicked);

    layout->addWidget(logo);
    layout->addWidget(m_device);
    layout->addLayout(m_status);
    // Stretch 1 gives the preview all spare height; the other rows keep their natural size.
    layout->addWidget(preview, 1);
    layout->addWidget(fullScreen, 0, Qt::AlignRight);
}

ConfigurationPlaceholder::~ConfigurationPlaceholder() = default;

void ConfigurationPlaceholder::updateStatus(KestrelonStatus::StatusList statusList)
{
    // Only the list's top status is displayed.
    m_status->showStatus(statusList.top());
}

void ConfigurationPlaceholder::updateConfig(KestrelonClientConfig cfg)
{
    // An empty device name clears the label instead of showing a bare prefix; "cam1" becomes
    // "Device: cam1".
    m_device->setText(cfg.deviceName.isEmpty() ? QString() : QStringLiteral("Device: ") + cfg.deviceName);
}
