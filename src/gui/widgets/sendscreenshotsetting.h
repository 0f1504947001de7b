#pragma once

#include "gui/widgets/analyticscontrolwidget.h"

class QCheckBox;

// The user's consent that the server may ask for camera screenshots, whether faces in them are blurred, and
// whether the whole picture is.
// Checking the consent box asks first; it stays checked only when the user accepts the notice.
class SendScreenshotSetting : public AnalyticsControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(SendScreenshotSetting)

public:
    static inline const QString NoticeTitle = QStringLiteral("Please note");
    static inline const QString NoticeText = QStringLiteral(
        "In order to control the camera position you can request screen shots in your personal account. PLEASE NOTE "
        "that these images appear to be personal information and we recommend you NOT to save any of them as it may "
        "require special permission. By pressing \"OK\" you accept these conditions.");

    explicit SendScreenshotSetting(QWidget *parent = nullptr);

    void loadConfig(const AnalyticsConfig &config) override;
    void storeConfig(AnalyticsConfig &config) const override;

    QCheckBox *checkBox() const { return m_checkBox; }
    QCheckBox *blurCheckBox() const { return m_blurBox; }
    QCheckBox *blurPictureCheckBox() const { return m_blurPictureBox; }

private slots:
    void checkBoxClicked(bool checked);

private:
    bool askConsent();

    QCheckBox *m_checkBox = nullptr;
    QCheckBox *m_blurBox = nullptr;
    QCheckBox *m_blurPictureBox = nullptr;
};
