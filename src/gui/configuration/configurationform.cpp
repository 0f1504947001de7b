/*
 * Builds and runs the main configuration window, which talks to the client through a
 * ClientConfigurationFormReplica acquired from the remote node. The constructor only makes the
 * preview, the overlay timer and the replica connections. The other widgets are built on the first
 * polish, or by any call that needs them, and slots that arrive earlier are queued by
 * deferUntilBuilt and replayed in order by ensureBuilt. Settings received from the client fill the
 * controls and are kept in m_loaded, and Apply writes the controls over that copy and sends it
 * back. updateStatus decides which parts are enabled, whether the preview may run and whether an
 * update overlay is redrawn on a timer.
 */
#include "gui/configuration/configurationform.h"

#include "common/logger.h"
#include "gui/resources/guiresources.h"
#include "gui/widgets/cameracontrol.h"
#include "gui/widgets/changescreensizebutton.h"
#include "gui/widgets/inlinelabelcombobox.h"
#include "gui/widgets/kestrelonpreview.h"
#include "gui/widgets/localapisetting.h"
#include "gui/widgets/minmaxslider.h"
#include "gui/widgets/mqttsetting.h"
#include "gui/widgets/rotationcontrolwidget.h"
#include "gui/widgets/sendscreenshotsetting.h"
#include "gui/widgets/sentdatalist.h"
#include "gui/widgets/statuswidget.h"
#include "rep_clientconfigurationform_replica.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRemoteObjectNode>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// The minimum and maximum face sliders: sizes in percent, at least ten apart.
constexpr int FaceSizeRangeMin = 0;
constexpr int FaceSizeRangeMax = 100;
constexpr double FaceSizeGapFraction = 0.1;

// Returns true at the first code found in the list; an empty code list gives false.
bool containsAny(const KestrelonStatus::StatusList &statuses, std::initializer_list<qint32> codes)
{
    for (qint32 code : codes) {
        if (statuses.contains(code))
            return true;
    }
    return false;
}
} // namespace

ConfigurationForm::ConfigurationForm(QRemoteObjectNode *node, QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Kestrelon"));
    setObjectName(QStringLiteral("ConfigurationForm"));
    resize(1120, 600);

    // The preview waits for its replica, and a wait runs the event loop: it is made here, where no slot of
    // this form is connected yet, not in the middle of a show.
    m_preview = new KestrelonPreview(node, this);
    m_preview->setObjectName(QStringLiteral("preview"));

    // Redraws the update overlay about thirty times a second (33 ms); updateStatus alone starts
    // and stops it.
    m_overlayTimer = new QTimer(this);
    m_overlayTimer->setInterval(OverlayRedrawMs);
    connect(m_overlayTimer, &QTimer::timeout, this, &ConfigurationForm::drawDownloadProgress);

    // Without a node the form has no replica, and every slot that would reach the client checks
    // m_replica first.
    if (node) {
        m_replica.reset(node->acquire<ClientConfigurationFormReplica>());
        // A timeout is only logged, and construction goes on with the replica that was acquired.
        if (!m_replica->waitForSource(ReplicaWaitMs))
            LOG_ERROR("Could not connect to remote node");
        // configChanged answers each notifyConfig request, including the ones showEvent sends.
        connect(m_replica.data(), &ClientConfigurationFormReplica::configChanged, this,
                &ConfigurationForm::updateConfig);
        connect(m_replica.data(), &ClientConfigurationFormReplica::availableCameraConfigRespones, this,
                &ConfigurationForm::setAvailableCamerasConfig);
        connect(m_replica.data(), &ClientConfigurationFormReplica::analyticsConfigResponse, this,
                &ConfigurationForm::receiveAnalyticsConfig);
        connect(m_replica.data(), &ClientConfigurationFormReplica::downloadProgress, this,
                &ConfigurationForm::receiveDownloadProgress);
        connect(m_replica.data(), &ClientConfigurationFormReplica::sentDataResponse, this,
                [this](const QByteArray &entries) {
                    // Entries that arrive before the widgets exist are queued like the other
                    // slots; once the widgets are built they are set at once.
                    if (!deferUntilBuilt([this, entries] { m_sentData->setEntries(entries); }))
                        m_sentData->setEntries(entries);
                });
    }
}

ConfigurationForm::~ConfigurationForm() = default;

bool ConfigurationForm::deferUntilBuilt(std::function<void()> call)
{
    // Once built, nothing is kept and the caller runs its own body.
    if (m_built)
        return false;
    // Kept in arrival order; ensureBuilt replays them in that same order.
    m_pendingCalls.append(std::move(call));
    // A form that stays hidden for long builds itself rather than keep every status it was sent.
    if (m_pendingCalls.size() >= MaxPendingCalls)
        ensureBuilt();
    return true;
}

void ConfigurationForm::ensureBuilt()
{
    // m_building stops re-entry: setApplyState below calls ensureBuilt again while the build is
    // still under way.
    if (m_built || m_building)
        return;
    m_building = true;
    buildForm();

    connect(m_status, &StatusWidget::refreshClicked, this, &ConfigurationForm::reconnectClicked);
    connect(m_fullScreenButton, &ChangeScreenSizeButton::clicked, this, &ConfigurationForm::enterfullScreenClicked);
    // Connected to clicked, not toggled, so only a user's click switches the analytics service and
    // a setChecked from updateConfig sends nothing.
    connect(m_analyticsBox, &QCheckBox::clicked, this, &ConfigurationForm::on_analyticsStartCheckBox_clicked);
    // updateConfig() sets the box with its signals blocked, so only the user's changes reach the client.
    connect(m_autostartBox, &QCheckBox::stateChanged, this, [this](int state) {
        if (m_replica)
            m_replica->autostart(state == Qt::Checked);
    });
    connect(m_localApi, &LocalApiSetting::changed, this, [this](const QString &address, const QString &origins) {
        if (m_replica)
            m_replica->localApi(address, origins);
    });
    connect(m_mqtt, &MqttSetting::changed, this, [this](const MqttConfig &config) {
        if (m_replica)
            m_replica->mqtt(config);
    });
    connect(m_applyButton, &QPushButton::clicked, this, &ConfigurationForm::setAnalyticsConfig);
    // A change in any of these four controls or in the BLF box only enables Apply; nothing is sent
    // until Apply is pressed.
    for (AnalyticsControlWidget *control :
         std::initializer_list<AnalyticsControlWidget *>{m_camera, m_rotation, m_faceSize, m_screenshot})
        connect(control, &AnalyticsControlWidget::changed, this, &ConfigurationForm::enableApply);
    connect(m_blfBox, &QCheckBox::clicked, this, &ConfigurationForm::enableApply);
    connect(m_faceSize, &AnalyticsControlWidget::changed, this, &ConfigurationForm::drawMinMaxFaceSize);
    connect(m_faceSize, &MinMaxSlider::editingStopped, this, &ConfigurationForm::clearMinMaxFaceSize);
    // Runs while m_building is still set, so its own ensureBuilt returns at once and the button
    // starts disabled.
    setApplyState(false);
    m_building = false;
    // m_built is set before the replay, so each replayed slot now runs its body instead of queuing
    // itself again.
    m_built = true;

    // What came before the widgets existed, in the order it came.
    const QVector<std::function<void()>> pending = std::move(m_pendingCalls);
    m_pendingCalls.clear();
    for (const std::function<void()> &call : pending)
        call();
}

bool ConfigurationForm::event(QEvent *event)
{
    // Polished when it is about to be shown (or asked for its size): the widgets are built then. The request
    // to polish that every new widget posts would build them at start, for a window that may never be shown.
    if (event->type() == QEvent::PolishRequest && !m_built)
        return true;
    // The build happens on Polish, and QWidget::event still runs afterwards so the normal polish
    // goes on with the new widgets in place.
    if (event->type() == QEvent::Polish)
        ensureBuilt();
    return QWidget::event(event);
}

void ConfigurationForm::buildForm()
{
    // Not parented here: it is a layout, which info takes over with addLayout below.
    m_status = new StatusWidget(StatusWidget::Dark);
    m_deviceLabel = new QLabel(this);
    m_deviceLabel->setObjectName(QStringLiteral("deviceLabel"));
    m_deviceLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_versionLabel = new QLabel(this);
    m_versionLabel->setObjectName(QStringLiteral("versionLabel"));

    m_preview->setMinimumSize(480, 360);
    m_preview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Parented to the preview so it sits over the picture; eventFilter keeps it in the corner.
    m_fullScreenButton = new ChangeScreenSizeButton(QStringLiteral(":/fullscreen_enter"), m_preview);
    m_fullScreenButton->setObjectName(QStringLiteral("fullScreenButton"));
    // Lets eventFilter see the preview's resizes.
    m_preview->installEventFilter(this);
    // A way of looking, not a setting: acts at once, is not sent with Apply and starts off every time.
    m_detectionsBox = new QCheckBox(QStringLiteral("Show detections"), this);
    m_detectionsBox->setObjectName(QStringLiteral("showDetectionsCheckBox"));
    // Bound straight to the preview, so this box never passes through enableApply or
    // configFromControls.
    connect(m_detectionsBox, &QCheckBox::toggled, m_preview, &KestrelonPreview::setShowDetections);

    m_analyticsBox = new QCheckBox(QStringLiteral("Analytics service on"), this);
    m_analyticsBox->setObjectName(QStringLiteral("analyticsStartCheckBox"));
    m_autostartBox = new QCheckBox(QStringLiteral("Autostart"), this);
    m_autostartBox->setObjectName(QStringLiteral("autostartCheckBox"));

    m_camera = new DescktopCameraControl(this);
    m_camera->setObjectName(QStringLiteral("cameraControl"));
    m_rotation = new RotationControlWidget(this);
    m_rotation->setObjectName(QStringLiteral("rotationControl"));
    // Face sizes in percent from 0 to 100, with the gap fraction above.
    m_faceSize = new MinMaxSlider(FaceSizeRangeMin, FaceSizeRangeMax, FaceSizeGapFraction, this);
    m_faceSize->setObjectName(QStringLiteral("faceSizeSlider"));
    m_screenshot = new SendScreenshotSetting(this);
    m_screenshot->setObjectName(QStringLiteral("sendScreenshotSetting"));
    m_localApi = new LocalApiSetting(this);
    m_localApi->setObjectName(QStringLiteral("localApiSettings"));
    m_mqtt = new MqttSetting(this);
    m_mqtt->setObjectName(QStringLiteral("mqttSettings"));
    // Hidden until the Advanced button below is opened.
    m_mqtt->setVisible(false);
    auto *advanced = new QToolButton(this);
    advanced->setObjectName(QStringLiteral("advancedButton"));
    advanced->setText(QStringLiteral("Advanced"));
    advanced->setCheckable(true);
    advanced->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced->setArrowType(Qt::RightArrow);
    advanced->setAutoRaise(true);
    // The arrow follows the fold: right while closed, down while open.
    connect(advanced, &QToolButton::toggled, this, [this, advanced](bool open) {
        advanced->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_mqtt->setVisible(open);
    });
    m_blfBox = new QCheckBox(QStringLiteral("Use BLF method"), this);
    m_blfBox->setObjectName(QStringLiteral("blfCheckBox"));
    m_applyButton = new QPushButton(QStringLiteral("Apply"), this);
    m_sentData = new SentDataList(this);
    m_sentData->setObjectName(QStringLiteral("sentDataList"));
    m_sentData->setFixedHeight(90);
    m_applyButton->setObjectName(QStringLiteral("applyButton"));

    // Status, device and version in two columns; only the second column stretches.
    auto *info = new QGridLayout;
    info->addWidget(new QLabel(QStringLiteral("Status:"), this), 0, 0);
    info->addLayout(m_status, 0, 1, Qt::AlignLeft);
    info->addWidget(new QLabel(QStringLiteral("Device:"), this), 1, 0);
    info->addWidget(m_deviceLabel, 1, 1);
    info->addWidget(m_versionLabel, 2, 0, 1, 2);
    info->setColumnStretch(1, 1);

    auto *analytics = new QGroupBox(QStringLiteral("Analytics settings"), this);
    analytics->setObjectName(QStringLiteral("analyticsSettings"));
    auto *analyticsLayout = new QVBoxLayout(analytics);
    analyticsLayout->addWidget(m_camera);
    analyticsLayout->addWidget(m_rotation);
    analyticsLayout->addWidget(m_faceSize);
    analyticsLayout->addWidget(m_screenshot);

    auto *detection = new QGroupBox(QStringLiteral("Face detection settings"), this);
    detection->setObjectName(QStringLiteral("faceDetectionSettings"));
    auto *detectionLayout = new QVBoxLayout(detection);
    detectionLayout->addWidget(m_blfBox);
    auto *blfNote = new QLabel(QStringLiteral("(better masked faces detection)"), this);
    blfNote->setEnabled(false);
    // Indented by the box's indicator width plus 8 pixels, so the note lines up under the box's
    // text.
    blfNote->setIndent(m_blfBox->iconSize().width() + 8);
    detectionLayout->addWidget(blfNote);

    auto *sent = new QGroupBox(QStringLiteral("Sent data"), this);
    sent->setObjectName(QStringLiteral("sentDataGroup"));
    auto *sentLayout = new QVBoxLayout(sent);
    sentLayout->addWidget(m_sentData);

    auto *switches = new QHBoxLayout;
    switches->addWidget(m_analyticsBox);
    switches->addWidget(m_autostartBox);
    switches->addStretch(1);

    auto *apply = new QHBoxLayout;
    apply->addStretch(1);
    apply->addWidget(m_applyButton);

    auto *settings = new QVBoxLayout;
    settings->addLayout(info);
    settings->addLayout(switches);
    settings->addWidget(analytics);
    settings->addWidget(detection);
    settings->addStretch(1);
    settings->addLayout(apply);

    // Capped at 460 pixels wide, so the picture column takes the rest of the width.
    auto *settingsPanel = new QWidget(this);
    settingsPanel->setLayout(settings);
    settings->setContentsMargins(0, 0, 0, 0);
    settingsPanel->setMaximumWidth(460);
    // What was sent goes under the picture: the settings column keeps the height of a small screen.
    auto *picture = new QVBoxLayout;
    picture->addWidget(m_preview, 1);
    // Advanced shares the row of "Show detections": folded, it costs the picture no height.
    auto *underPicture = new QHBoxLayout;
    underPicture->addWidget(m_detectionsBox);
    underPicture->addStretch(1);
    underPicture->addWidget(advanced);
    picture->addLayout(underPicture);
    picture->addWidget(sent);
    // Beside what was sent rather than under the settings: the settings column keeps the height of a small screen.
    picture->addWidget(m_localApi);
    picture->addWidget(m_mqtt);
    // The picture column gets stretch 1 and the settings panel none, so extra width goes to the
    // picture.
    auto *layout = new QHBoxLayout(this);
    layout->addLayout(picture, 1);
    layout->addWidget(settingsPanel);

    // The keyboard walks the settings top to bottom to Apply, then the boxes under the picture; the picture
    // itself takes no focus.
    m_preview->setFocusPolicy(Qt::NoFocus);
    // Neighbours in this list are chained by setTabOrder, so a new focusable control must be
    // placed here at its spot in the walk.
    const QList<QWidget *> order{m_analyticsBox,
                                 m_autostartBox,
                                 m_camera->usbButton(),
                                 m_camera->ipButton(),
                                 m_camera->usbWidget()->cameraComboBox(),
                                 m_camera->usbWidget()->resolutionComboBox(),
                                 m_camera->ipWidget()->urlEdit(),
                                 m_rotation->comboBox(),
                                 m_faceSize->minSlider(),
                                 m_faceSize->maxSlider(),
                                 m_screenshot->checkBox(),
                                 m_screenshot->blurCheckBox(),
                                 m_screenshot->blurPictureCheckBox(),
                                 m_blfBox,
                                 m_applyButton,
                                 m_detectionsBox,
                                 m_localApi->addressComboBox(),
                                 m_localApi->originsEdit()};
    // Starts at one so that each widget is linked to the one before it; a list of n widgets gives
    // n-1 links.
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));
}

bool ConfigurationForm::eventFilter(QObject *watched, QEvent *event)
{
    // The button rides on the picture's corner whatever size the layout gives it.
    if (watched == m_preview && event->type() == QEvent::Resize)
        m_fullScreenButton->placeInCorner();
    // Never consumes the event, so the preview still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// Each show asks the client afresh for the settings, the analytics settings and the sent data; the
// answers come back through the signals connected in the constructor.
void ConfigurationForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_replica) {
        m_replica->notifyConfig();
        m_replica->notifyAnalyticsConfig();
        m_replica->notifySentData();
    }
    // Called after the base showEvent, when isVisible() already returns true.
    updatePreviewNeed();
}

void ConfigurationForm::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Hiding always stops the preview, built or not.
    m_preview->setNeedPreview(false);
}

void ConfigurationForm::updatePreviewNeed()
{
    if (!m_built)
        return;
    // The preview runs only while the form is visible, the statuses allow it and no update overlay
    // is being redrawn; before the build nothing changes.
    m_preview->setNeedPreview(isVisible() && m_previewAllowed && !m_overlayTimer->isActive());
}

void ConfigurationForm::updateStatus(KestrelonStatus::StatusList statusList)
{
    // Queued with its own copy of the list while the widgets do not exist.
    if (deferUntilBuilt([this, statusList] { updateStatus(statusList); }))
        return;
    // Only the top entry of the list is shown as the status text.
    m_status->showStatus(statusList.top());

    // Any of these verdicts disables the whole form, even the analytics box. For example, a list
    // with both DeviceNotPaid and AnalyticsSwitchedOff takes this branch and not the next one.
    if (containsAny(statusList,
                    {KestrelonStatus::DeviceFrozen, KestrelonStatus::DeviceRemoved, KestrelonStatus::DeviceUnlinked,
                     KestrelonStatus::DeviceNotPaid, KestrelonStatus::DeviceNotExists})) {
        setInterfaceEnabled(false);
        m_previewAllowed = false;
    } else if (containsAny(statusList, {KestrelonStatus::AnalyticsSwitchedOff, KestrelonStatus::LibraryNotLoaded})) {
        enableOnlyAnalyticsBox();
        m_previewAllowed = false;
    } else {
        setInterfaceEnabled(true);
        m_previewAllowed = true;
    }

    // Restarting outranks installing, which outranks downloading; -1 means no overlay.
    if (statusList.contains(KestrelonStatus::Restarting))
        m_overlayCode = KestrelonStatus::Restarting;
    else if (statusList.contains(KestrelonStatus::InstallingUpdates))
        m_overlayCode = KestrelonStatus::InstallingUpdates;
    else if (statusList.contains(KestrelonStatus::DownloadingUpdates))
        m_overlayCode = KestrelonStatus::DownloadingUpdates;
    else
        m_overlayCode = -1;

    // The timer is started only when stopped, so repeated statuses do not reset it, and the first
    // frame is drawn at once rather than one interval later.
    if (m_overlayCode >= 0) {
        if (!m_overlayTimer->isActive())
            m_overlayTimer->start();
        drawDownloadProgress();
    } else if (m_overlayTimer->isActive() || m_preview->hasOverlay()) {
        m_overlayTimer->stop();
        m_preview->clearOverlay();
    }
    // Runs last, so the timer state just set decides whether the preview may run.
    updatePreviewNeed();
}

QString ConfigurationForm::downloadProgressText() const
{
    // Two decimals each: receive 1.5, total 12 and speed 0.25 give "1.50Mb / 12.00Mb (0.25Mb/s)".
    return QString::asprintf("%2.2fMb / %2.2fMb (%2.2fMb/s)", double(m_receive), double(m_total), double(m_speed));
}

QString ConfigurationForm::overlayText() const
{
    // DownloadingUpdates, and any other code, falls through to the progress text.
    switch (m_overlayCode) {
    case KestrelonStatus::InstallingUpdates:
        return InstallingText;
    case KestrelonStatus::Restarting:
        return RestartingText;
    default:
        return downloadProgressText();
    }
}

bool ConfigurationForm::isOverlayShown() const { return m_preview->hasOverlay(); }

void ConfigurationForm::drawDownloadProgress()
{
    // A tick after the overlay code has gone back to -1 draws nothing.
    if (m_overlayCode < 0)
        return;
    // An overlay started while the form is still hidden builds the form here.
    ensureBuilt();
    // Rendered when an update first shows it, not at start.
    if (m_overlayImage.isNull())
        m_overlayImage =
            GuiResources::pixmapForHeight(QStringLiteral(":/downloading_bg"), OverlayImageHeight).toImage();
    // Redrawn on every tick, so the text follows the latest figures stored by
    // receiveDownloadProgress.
    m_preview->setOverlay(m_overlayImage, overlayText());
}

// Only stores the figures; the next timer tick shows them.
void ConfigurationForm::receiveDownloadProgress(float receive, float total, float speed)
{
    m_receive = receive;
    m_total = total;
    m_speed = speed;
}

void ConfigurationForm::updateConfig(KestrelonClientConfig cfg)
{
    if (deferUntilBuilt([this, cfg] { updateConfig(cfg); }))
        return;
    m_deviceLabel->setText(cfg.deviceName);
    m_versionLabel->setText(QStringLiteral("Version: ") + cfg.analyticsVersion);
    // Set without blocking signals, because only clicked reaches the client and setChecked emits
    // no clicked.
    m_analyticsBox->setChecked(!cfg.analyticsSwitchedOff);
    {
        // Blocked because stateChanged is wired to send autostart back to the client.
        const QSignalBlocker blocker(m_autostartBox);
        m_autostartBox->setChecked(cfg.autostart);
    }
    m_localApi->load(cfg.localApiAddress, cfg.localApiOrigins);
    m_mqtt->load(cfg.mqtt);
    // An edit waiting for Apply is the user's; the settings that came with this update did not touch it.
    if (!m_applyState)
        m_blfBox->setChecked(cfg.analyticsConfig.videoWorkerConfig == BlfWorkerConfig);
}

void ConfigurationForm::receiveAnalyticsConfig(AnalyticsConfig analyticsConfig, JsonArrayWrapper available)
{
    if (deferUntilBuilt([this, analyticsConfig, available] { receiveAnalyticsConfig(analyticsConfig, available); }))
        return;
    // Kept whole, so that fields no control shows go back unchanged on Apply.
    m_loaded = analyticsConfig;
    m_camera->loadConfig(analyticsConfig);
    m_camera->setAvailableCameras(available);
    m_rotation->loadConfig(analyticsConfig);
    m_faceSize->loadConfig(analyticsConfig);
    m_screenshot->loadConfig(analyticsConfig);
    // Unlike in updateConfig, this overrides any pending edit, and whatever the loads did to the
    // apply state is reset just below.
    m_blfBox->setChecked(analyticsConfig.videoWorkerConfig == BlfWorkerConfig);
    // The controls now show what the client runs with: nothing to apply.
    setApplyState(false);
}

void ConfigurationForm::setAvailableCamerasConfig(JsonArrayWrapper available)
{
    if (deferUntilBuilt([this, available] { setAvailableCamerasConfig(available); }))
        return;
    // Only the camera list changes; the loaded settings and the apply state stay as they were.
    m_camera->setAvailableCameras(available);
}

AnalyticsConfig ConfigurationForm::configFromControls() const
{
    // Built first because the stores read the controls; the const_cast is there because building
    // changes the widgets but not the settings read.
    const_cast<ConfigurationForm *>(this)->ensureBuilt();
    // Starts from the last received settings, so a field that no control stores keeps its value.
    AnalyticsConfig config = m_loaded;
    m_camera->storeConfig(config);
    m_rotation->storeConfig(config);
    m_faceSize->storeConfig(config);
    m_screenshot->storeConfig(config);
    // A checked box forces the BLF worker file. An unchecked box clears the field only when it
    // held that file, so any other worker config is kept.
    if (m_blfBox->isChecked())
        config.videoWorkerConfig = BlfWorkerConfig;
    else if (config.videoWorkerConfig == BlfWorkerConfig)
        config.videoWorkerConfig.clear();
    return config;
}

void ConfigurationForm::setAnalyticsConfig()
{
    const AnalyticsConfig config = configFromControls();
    LOG_INFO(QStringLiteral("Apply analytics configuration:\n") + config.toString());
    if (m_replica)
        m_replica->analyticsConfig(config);
    // Becomes the new base even without a replica, so the next Apply starts from what was just
    // sent.
    m_loaded = config;
    // Also emitted inside the GUI for local listeners.
    emit analyticsConfigResponse(config);
    setApplyState(false);
}

void ConfigurationForm::enableApply() { setApplyState(true); }

void ConfigurationForm::setApplyState(bool state)
{
    m_applyState = state;
    ensureBuilt();
    // Apply stays disabled while the camera control is disabled, even with an edit pending.
    m_applyButton->setEnabled(state && m_camera->isEnabled());
}

void ConfigurationForm::setControlsEnabled(bool enabled)
{
    // The controls whose values Apply reads; the callers handle the switches, the local API and
    // MQTT.
    for (QWidget *control : std::initializer_list<QWidget *>{m_camera, m_rotation, m_faceSize, m_screenshot, m_blfBox})
        control->setEnabled(enabled);
}

void ConfigurationForm::setInterfaceEnabled(bool enabled)
{
    ensureBuilt();
    m_analyticsBox->setEnabled(enabled);
    m_autostartBox->setEnabled(enabled);
    m_localApi->setEnabled(enabled);
    m_mqtt->setEnabled(enabled);
    setControlsEnabled(enabled);
    // Enabling brings Apply back only when an edit is pending.
    m_applyButton->setEnabled(enabled && m_applyState);
}

void ConfigurationForm::enableOnlyAnalyticsBox()
{
    ensureBuilt();
    // The box is never switched off on the way: a disabled widget loses the keyboard focus for good.
    m_analyticsBox->setEnabled(true);
    m_autostartBox->setEnabled(false);
    m_localApi->setEnabled(false);
    m_mqtt->setEnabled(false);
    setControlsEnabled(false);
    m_applyButton->setEnabled(false);
}

void ConfigurationForm::analyticsCheckBoxStateChanged(bool checked)
{
    if (checked)
        setInterfaceEnabled(true);
    else
        enableOnlyAnalyticsBox();
}

// Runs only on a user's click, so settings loaded by updateConfig are not echoed back to the
// client.
void ConfigurationForm::on_analyticsStartCheckBox_clicked(bool checked)
{
    if (m_replica) {
        if (checked)
            m_replica->analyticsSwitchedOn();
        else
            m_replica->analyticsSwitchedOff();
    }
    // The local signals are emitted even without a replica.
    if (checked)
        emit startAnalytics();
    else
        emit stopAnalytics();
    analyticsCheckBoxStateChanged(checked);
}

void ConfigurationForm::freeze()
{
    if (deferUntilBuilt([this] { freeze(); }))
        return;
    // Disables everything, the analytics box included, until unfreeze.
    setInterfaceEnabled(false);
}

void ConfigurationForm::unfreeze()
{
    if (deferUntilBuilt([this] { unfreeze(); }))
        return;
    // The box's checked state decides, not the last status list.
    if (m_analyticsBox->isChecked()) {
        setInterfaceEnabled(true);
    } else {
        enableOnlyAnalyticsBox();
    }
}

void ConfigurationForm::drawMinMaxFaceSize()
{
    ensureBuilt();
    // Shows both sizes as frames on the picture while a handle moves; clearMinMaxFaceSize removes
    // them when editing stops.
    m_preview->setFaceSizeFrames(m_faceSize->minFaceSize(), m_faceSize->maxFaceSize());
}

void ConfigurationForm::clearMinMaxFaceSize()
{
    ensureBuilt();
    m_preview->clearFaceSizeFrames();
}
