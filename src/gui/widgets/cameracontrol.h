#pragma once

#include "gui/widgets/analyticscontrolwidget.h"

#include <QJsonArray>

class InlineLabelComboBox;
class QLineEdit;
class QRadioButton;
class QStackedWidget;

// One kind of camera source; the switcher shows one of them at a time.
class CameraControlWidget : public AnalyticsControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(CameraControlWidget)

public:
    explicit CameraControlWidget(QWidget *parent = nullptr);
    // The AnalyticsConfig camera type this widget edits.
    virtual int cameraType() const = 0;
};

// A USB camera and one of its resolutions, chosen from the list the client discovered.
class USBCameraControlWidget : public CameraControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(USBCameraControlWidget)

public:
    static inline const QString NoCameraText = QStringLiteral("No available camera");
    static inline const QString NoResolutionText = QStringLiteral("No available resolution");

    explicit USBCameraControlWidget(QWidget *parent = nullptr);

    int cameraType() const override { return AnalyticsConfig::UsbCamera; }
    void loadConfig(const AnalyticsConfig &config) override;
    void storeConfig(AnalyticsConfig &config) const override;
    void setAvailableCameras(const JsonArrayWrapper &available) override;

    InlineLabelComboBox *cameraComboBox() const { return m_camera; }
    InlineLabelComboBox *resolutionComboBox() const { return m_resolution; }

private slots:
    void cameraChosen();

private:
    void fillCameras();
    void fillResolutions();
    QJsonObject cameraById(int id) const;

    InlineLabelComboBox *m_camera = nullptr;
    InlineLabelComboBox *m_resolution = nullptr;
    QJsonArray m_available;
    // The last loaded choice, selected again whenever the list comes back with it.
    int m_wantedId = 0;
    QSize m_wantedSize{640, 480};
};

// An IP camera given by its stream address.
class IPCameraControlWidget : public CameraControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(IPCameraControlWidget)

public:
    explicit IPCameraControlWidget(QWidget *parent = nullptr);

    int cameraType() const override { return AnalyticsConfig::IpCamera; }
    void loadConfig(const AnalyticsConfig &config) override;
    void storeConfig(AnalyticsConfig &config) const override;

    QLineEdit *urlEdit() const { return m_url; }

private:
    QLineEdit *m_url = nullptr;
};

// Holds the camera widgets and shows the one of the chosen camera type; each keeps its own values,
// so switching back and forth loses nothing.
class CameraControlSwitcher : public AnalyticsControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(CameraControlSwitcher)

public:
    explicit CameraControlSwitcher(QWidget *parent = nullptr);

    void addCameraWidget(CameraControlWidget *widget);
    void setCameraType(int type);
    int cameraType() const;
    CameraControlWidget *cameraWidget(int type) const;

    void loadConfig(const AnalyticsConfig &config) override;
    void storeConfig(AnalyticsConfig &config) const override;
    void setAvailableCameras(const JsonArrayWrapper &available) override;

private:
    QStackedWidget *m_stack = nullptr;
    QList<CameraControlWidget *> m_widgets;
};

// The choice of camera source with the settings of the chosen one.
class CameraControl : public AnalyticsControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(CameraControl)

public:
    explicit CameraControl(QWidget *parent = nullptr);

    CameraControlSwitcher *switcher() const { return m_switcher; }
    void loadConfig(const AnalyticsConfig &config) override;
    void storeConfig(AnalyticsConfig &config) const override;
    void setAvailableCameras(const JsonArrayWrapper &available) override;

protected:
    CameraControlSwitcher *m_switcher = nullptr;
};

// The desktop's sources: a USB camera or an IP stream, picked with two radio buttons.
class DescktopCameraControl : public CameraControl
{
    Q_OBJECT
    Q_DISABLE_COPY(DescktopCameraControl)

public:
    explicit DescktopCameraControl(QWidget *parent = nullptr);

    void loadConfig(const AnalyticsConfig &config) override;

    QRadioButton *usbButton() const { return m_usb; }
    QRadioButton *ipButton() const { return m_ip; }
    USBCameraControlWidget *usbWidget() const { return m_usbWidget; }
    IPCameraControlWidget *ipWidget() const { return m_ipWidget; }

private slots:
    void switchType();

private:
    QRadioButton *m_usb = nullptr;
    QRadioButton *m_ip = nullptr;
    USBCameraControlWidget *m_usbWidget = nullptr;
    IPCameraControlWidget *m_ipWidget = nullptr;
};
