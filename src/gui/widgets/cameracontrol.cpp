/*
 * Builds the configuration form's camera controls: a USB control that offers cameras and
 * resolutions from a JSON list, an IP control with a stream address, a switcher that stacks such
 * controls and shows one, and a desktop variant whose radio buttons choose the shown one. Loading
 * and storing pass from CameraControl through the switcher to every stacked control, so each
 * handles its own fields and the switcher then records the shown type. Each control forwards
 * changed() upward, and lists are refilled under signal blockers so that only the user's actions
 * count as edits.
 */
#include "gui/widgets/cameracontrol.h"

#include "gui/widgets/inlinelabelcombobox.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

CameraControlWidget::CameraControlWidget(QWidget *parent) : AnalyticsControlWidget(parent) {}

USBCameraControlWidget::USBCameraControlWidget(QWidget *parent) : CameraControlWidget(parent)
{
    m_camera = new InlineLabelComboBox(QStringLiteral("Camera"), this);
    m_camera->setObjectName(QStringLiteral("cameraComboBox"));
    m_resolution = new InlineLabelComboBox(QStringLiteral("Resolution"), this);
    m_resolution->setObjectName(QStringLiteral("resolutionComboBox"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_camera);
    layout->addWidget(m_resolution);
    fillCameras();

    // activated() is the user's choice only; refilling the lists never counts as an edit.
    connect(m_camera, QOverload<int>::of(&QComboBox::activated), this, &USBCameraControlWidget::cameraChosen);
    // A placeholder item carries no data, so choosing it is ignored; choosing the size already
    // wanted emits nothing.
    connect(m_resolution, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        const QVariant size = m_resolution->itemData(index);
        if (!size.isValid())
            return;
        if (size.toSize() != m_wantedSize) {
            m_wantedSize = size.toSize();
            emit changed();
        }
    });
}

// Returns the first listed camera whose "id" matches, or an empty object; a missing "id" reads as
// 0, so such an entry matches id 0.
QJsonObject USBCameraControlWidget::cameraById(int id) const
{
    for (const QJsonValue &camera : m_available) {
        if (camera.toObject().value(QStringLiteral("id")).toInt() == id)
            return camera.toObject();
    }
    return {};
}

// Rebuilds the camera list from m_available, selects the wanted id when it is listed, and then
// refills the resolutions for whichever camera ended up current.
void USBCameraControlWidget::fillCameras()
{
    const QSignalBlocker blocker(m_camera);
    m_camera->clear();
    for (const QJsonValue &value : m_available) {
        const QJsonObject camera = value.toObject();
        const int id = camera.value(QStringLiteral("id")).toInt();
        QString name = camera.value(QStringLiteral("name")).toString();
        if (name.isEmpty())
            name = QStringLiteral("Camera %1").arg(id);
        m_camera->addItem(name, id);
    }
    // The placeholder has no data, so currentData() is invalid and storeConfig keeps m_wantedId.
    if (m_camera->count() == 0)
        m_camera->addItem(NoCameraText);
    // Example: with m_wantedId 3 and ids 1 and 2 listed, findData gives -1 and camera 1 is shown;
    // m_wantedId stays 3, but storeConfig would now write 1.
    const int wanted = m_camera->findData(m_wantedId);
    m_camera->setCurrentIndex(wanted >= 0 ? wanted : 0);
    // The blocker also held back the label's own update.
    m_camera->setLabel(m_camera->label());
    fillResolutions();
}

// Lists the current camera's "res" entries as "WxH" items carrying a QSize, then selects
// m_wantedSize when it is among them, else the first item.
void USBCameraControlWidget::fillResolutions()
{
    const QSignalBlocker blocker(m_resolution);
    m_resolution->clear();
    const QVariant id = m_camera->currentData();
    if (id.isValid()) {
        const QJsonArray sizes = cameraById(id.toInt()).value(QStringLiteral("res")).toArray();
        for (const QJsonValue &value : sizes) {
            const QJsonObject res = value.toObject();
            // A missing "w" or "h" reads as 0, so {"w":640} becomes 640x0.
            const QSize size(res.value(QStringLiteral("w")).toInt(), res.value(QStringLiteral("h")).toInt());
            m_resolution->addItem(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()), size);
        }
    }
    if (m_resolution->count() == 0)
        m_resolution->addItem(NoResolutionText);
    const int wanted = m_resolution->findData(m_wantedSize);
    m_resolution->setCurrentIndex(wanted >= 0 ? wanted : 0);
    m_resolution->setLabel(m_resolution->label());
}

// Acts only on a real camera other than the wanted one: it adopts that id, refills the resolutions
// and takes the newly selected size as wanted, since the old size may not exist on this camera.
void USBCameraControlWidget::cameraChosen()
{
    const QVariant id = m_camera->currentData();
    if (!id.isValid() || id.toInt() == m_wantedId)
        return;
    m_wantedId = id.toInt();
    fillResolutions();
    // Example: wanted 1920x1080, the new camera lists only 640x480; fillResolutions falls back to
    // index 0, so the wanted size becomes 640x480.
    const QVariant size = m_resolution->currentData();
    if (size.isValid())
        m_wantedSize = size.toSize();
    emit changed();
}

// The wanted id and size are set before refilling, so that fillCameras can select them; the refill
// runs under blockers, so loading emits no changed().
void USBCameraControlWidget::loadConfig(const AnalyticsConfig &config)
{
    m_wantedId = config.usbCameraConfig.cameraId;
    m_wantedSize = QSize(config.usbCameraConfig.cameraWidth, config.usbCameraConfig.cameraHeight);
    fillCameras();
}

void USBCameraControlWidget::storeConfig(AnalyticsConfig &config) const
{
    // With no camera listed the stored choice stays as it was rather than becoming a made-up one.
    const QVariant id = m_camera->currentData();
    config.usbCameraConfig.cameraId = id.isValid() ? id.toInt() : m_wantedId;
    // The same fallback holds for the size when only the resolution placeholder is listed.
    const QVariant size = m_resolution->currentData();
    const QSize chosen = size.isValid() ? size.toSize() : m_wantedSize;
    config.usbCameraConfig.cameraWidth = chosen.width();
    config.usbCameraConfig.cameraHeight = chosen.height();
}

// Replaces the list and refills both boxes; the wanted id and size are kept, so they are selected
// again once they reappear.
void USBCameraControlWidget::setAvailableCameras(const JsonArrayWrapper &available)
{
    m_available = available.array;
    fillCameras();
}

IPCameraControlWidget::IPCameraControlWidget(QWidget *parent) : CameraControlWidget(parent)
{
    m_url = new QLineEdit(this);
    m_url->setObjectName(QStringLiteral("streamUrlEdit"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Stream URL:"), this));
    layout->addWidget(m_url);
    // textEdited() is the user's typing only.
    connect(m_url, &QLineEdit::textEdited, this, &AnalyticsControlWidget::changed);
}

// setText() does not emit textEdited(), so loading raises no changed().
void IPCameraControlWidget::loadConfig(const AnalyticsConfig &config) { m_url->setText(config.streamUrl); }

// Surrounding whitespace is dropped from the stored address.
void IPCameraControlWidget::storeConfig(AnalyticsConfig &config) const { config.streamUrl = m_url->text().trimmed(); }

CameraControlSwitcher::CameraControlSwitcher(QWidget *parent) : AnalyticsControlWidget(parent)
{
    m_stack = new QStackedWidget(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
}

// The order of addition is the search order of cameraWidget() and the order of loading and
// storing; the first widget added to the empty stack becomes its current one.
void CameraControlSwitcher::addCameraWidget(CameraControlWidget *widget)
{
    m_widgets.append(widget);
    m_stack->addWidget(widget);
    connect(widget, &AnalyticsControlWidget::changed, this, &AnalyticsControlWidget::changed);
}

CameraControlWidget *CameraControlSwitcher::cameraWidget(int type) const
{
    for (CameraControlWidget *widget : m_widgets) {
        if (widget->cameraType() == type)
            return widget;
    }
    return nullptr;
}

// An unknown type leaves the shown widget as it was.
void CameraControlSwitcher::setCameraType(int type)
{
    if (CameraControlWidget *widget = cameraWidget(type))
        m_stack->setCurrentWidget(widget);
}

// With nothing stacked, the USB type is reported.
int CameraControlSwitcher::cameraType() const
{
    auto *current = qobject_cast<CameraControlWidget *>(m_stack->currentWidget());
    return current ? current->cameraType() : AnalyticsConfig::UsbCamera;
}

void CameraControlSwitcher::loadConfig(const AnalyticsConfig &config)
{
    for (CameraControlWidget *widget : m_widgets)
        widget->loadConfig(config);
    // Loading every widget first lets the hidden ones hold their values too; only then is the
    // shown widget chosen.
    setCameraType(config.cameraType);
}

// Every stacked widget writes its own fields, not only the shown one, so the stored config keeps
// both the USB choice and the stream address; the type comes from the shown widget.
void CameraControlSwitcher::storeConfig(AnalyticsConfig &config) const
{
    for (CameraControlWidget *widget : m_widgets)
        widget->storeConfig(config);
    config.cameraType = cameraType();
}

void CameraControlSwitcher::setAvailableCameras(const JsonArrayWrapper &available)
{
    for (CameraControlWidget *widget : m_widgets)
        widget->setAvailableCameras(available);
}

// Only wraps the switcher; a subclass adds the camera widgets and lays the switcher out.
CameraControl::CameraControl(QWidget *parent) : AnalyticsControlWidget(parent)
{
    m_switcher = new CameraControlSwitcher(this);
    connect(m_switcher, &AnalyticsControlWidget::changed, this, &AnalyticsControlWidget::changed);
}

void CameraControl::loadConfig(const AnalyticsConfig &config) { m_switcher->loadConfig(config); }

void CameraControl::storeConfig(AnalyticsConfig &config) const { m_switcher->storeConfig(config); }

void CameraControl::setAvailableCameras(const JsonArrayWrapper &available)
{
    m_switcher->setAvailableCameras(available);
}

DescktopCameraControl::DescktopCameraControl(QWidget *parent) : CameraControl(parent)
{
    m_usb = new QRadioButton(QStringLiteral("USB"), this);
    m_usb->setObjectName(QStringLiteral("usbRadioButton"));
    m_ip = new QRadioButton(QStringLiteral("IP"), this);
    m_ip->setObjectName(QStringLiteral("ipRadioButton"));
    auto *group = new QButtonGroup(this);
    group->addButton(m_usb);
    group->addButton(m_ip);
    // USB is checked here and set on the stack below, so buttons and stack agree before any config
    // is loaded.
    m_usb->setChecked(true);

    m_usbWidget = new USBCameraControlWidget(this);
    m_ipWidget = new IPCameraControlWidget(this);
    m_switcher->addCameraWidget(m_usbWidget);
    m_switcher->addCameraWidget(m_ipWidget);
    m_switcher->setCameraType(AnalyticsConfig::UsbCamera);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_usb);
    buttons->addWidget(m_ip);
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(buttons);
    layout->addWidget(m_switcher);

    // clicked() is the user's choice only; a click on the checked button changes nothing.
    for (QRadioButton *button : {m_usb, m_ip}) {
        connect(button, &QRadioButton::clicked, this, [this] {
            const int before = m_switcher->cameraType();
            switchType();
            if (m_switcher->cameraType() != before)
                emit changed();
        });
    }
}

// The IP button maps to the IP type, and anything else to USB.
void DescktopCameraControl::switchType()
{
    m_switcher->setCameraType(m_ip->isChecked() ? AnalyticsConfig::IpCamera : AnalyticsConfig::UsbCamera);
}

// The base load has already set the stack from config.cameraType; the buttons are then made to
// match and switchType() re-syncs the stack from them, so an unknown type ends up as USB.
void DescktopCameraControl::loadConfig(const AnalyticsConfig &config)
{
    CameraControl::loadConfig(config);
    const bool ip = config.cameraType == AnalyticsConfig::IpCamera;
    // setChecked() does not emit clicked(), so loading stays silent.
    m_ip->setChecked(ip);
    m_usb->setChecked(!ip);
    switchType();
}
