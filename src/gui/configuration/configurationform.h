#pragma once

#include "common/analyticsconfig.h"
#include "common/jsonarraywrapper.h"
#include "common/kestrelonclientconfig.h"
#include "common/kestrelonstatus.h"

#include <QImage>
#include <QSharedPointer>
#include <QVector>
#include <QWidget>

#include <functional>

class ClientConfigurationFormReplica;
class ChangeScreenSizeButton;
class DescktopCameraControl;
class KestrelonPreview;
class MinMaxSlider;
class LocalApiSetting;
class MqttSetting;
class QCheckBox;
class QLabel;
class QPushButton;
class QRemoteObjectNode;
class QTimer;
class RotationControlWidget;
class SendScreenshotSetting;
class SentDataList;
class StatusWidget;

// The window of a registered device: status, device name and library version, the live picture, the analytics
// and autostart switches, and the analytics settings that Apply sends to the client.
class ConfigurationForm : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(ConfigurationForm)

public:
    static constexpr int ReplicaWaitMs = 5000;
    static constexpr int OverlayRedrawMs = 33;
    static constexpr int OverlayImageHeight = 160;
    static inline const QString BlfWorkerConfig = QStringLiteral("video_worker_fdatracker_blf_fda.xml");
    static inline const QString InstallingText = QStringLiteral("Installing updates");
    static inline const QString RestartingText = QStringLiteral("Restarting the application");
    // Calls a hidden form keeps for its widgets before it builds them anyway.
    static constexpr int MaxPendingCalls = 64;

    explicit ConfigurationForm(QRemoteObjectNode *node, QWidget *parent = nullptr);
    ~ConfigurationForm() override;

    // The widgets are built when the form is first polished (shown) or asked for them; until then the slots
    // keep what they were sent and apply it, in order, then.
    bool isBuilt() const { return m_built; }
    void ensureBuilt();
    KestrelonPreview *preview()
    {
        ensureBuilt();
        return m_preview;
    }
    SentDataList *sentData()
    {
        ensureBuilt();
        return m_sentData;
    }
    bool applyState() const { return m_applyState; }
    bool isOverlayShown() const;
    QString downloadProgressText() const;

signals:
    void startAnalytics();
    void stopAnalytics();
    void analyticsConfigResponse(AnalyticsConfig analyticsConfig);
    void enterfullScreenClicked();
    void reconnectClicked();

public slots:
    void updateStatus(KestrelonStatus::StatusList statusList);
    void updateConfig(KestrelonClientConfig cfg);
    void receiveAnalyticsConfig(AnalyticsConfig analyticsConfig, JsonArrayWrapper available);
    void setAvailableCamerasConfig(JsonArrayWrapper available);
    void freeze();
    void unfreeze();

private slots:
    void on_analyticsStartCheckBox_clicked(bool checked);
    void setAnalyticsConfig();
    void analyticsCheckBoxStateChanged(bool);
    void setInterfaceEnabled(bool);
    void drawMinMaxFaceSize();
    void clearMinMaxFaceSize();
    void receiveDownloadProgress(float receive, float total, float speed);
    void drawDownloadProgress();
    void enableApply();
    void setApplyState(bool state);

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildForm();
    // Keeps `call` for when the widgets are built and returns true, or returns false when they are.
    bool deferUntilBuilt(std::function<void()> call);
    void setControlsEnabled(bool enabled);
    void enableOnlyAnalyticsBox();
    void updatePreviewNeed();
    QString overlayText() const;
    AnalyticsConfig configFromControls() const;

    QSharedPointer<ClientConfigurationFormReplica> m_replica;
    bool m_built = false;
    // Building: what the slots are sent meanwhile waits for the end, like before.
    bool m_building = false;
    QVector<std::function<void()>> m_pendingCalls;

    StatusWidget *m_status = nullptr;
    QLabel *m_deviceLabel = nullptr;
    QLabel *m_versionLabel = nullptr;
    KestrelonPreview *m_preview = nullptr;
    ChangeScreenSizeButton *m_fullScreenButton = nullptr;
    QCheckBox *m_analyticsBox = nullptr;
    QCheckBox *m_autostartBox = nullptr;
    LocalApiSetting *m_localApi = nullptr;
    // Under "Advanced", folded away until asked for.
    MqttSetting *m_mqtt = nullptr;
    DescktopCameraControl *m_camera = nullptr;
    RotationControlWidget *m_rotation = nullptr;
    MinMaxSlider *m_faceSize = nullptr;
    SendScreenshotSetting *m_screenshot = nullptr;
    QCheckBox *m_blfBox = nullptr;
    QCheckBox *m_detectionsBox = nullptr;
    SentDataList *m_sentData = nullptr;
    QPushButton *m_applyButton = nullptr;
    QTimer *m_overlayTimer = nullptr;
    QImage m_overlayImage;

    bool m_applyState = false;
    // The preview may run: no verdict, switch or update stands in its way.
    bool m_previewAllowed = false;
    int m_overlayCode = -1;
    float m_receive = 0.0F;
    float m_total = 0.0F;
    float m_speed = 0.0F;
    // The last settings from the client; fields the controls do not show go back unchanged.
    AnalyticsConfig m_loaded;
};
