/*
 * Shows the screenshot consent and the two blur choices, and reports each user click as changed.
 * Checking the consent box goes through a modal notice first; declining puts the box back
 * unchecked and reports nothing, while unchecking needs no notice.
 */
#include "gui/widgets/sendscreenshotsetting.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

SendScreenshotSetting::SendScreenshotSetting(QWidget *parent) : AnalyticsControlWidget(parent)
{
    m_checkBox = new QCheckBox(QStringLiteral("Allow to send screenshot"), this);
    m_checkBox->setObjectName(QStringLiteral("sendScreenshotCheckBox"));
    m_blurBox = new QCheckBox(QStringLiteral("Blur faces in screenshots"), this);
    m_blurBox->setObjectName(QStringLiteral("blurFacesCheckBox"));
    m_blurPictureBox = new QCheckBox(QStringLiteral("Blur the whole picture"), this);
    m_blurPictureBox->setObjectName(QStringLiteral("blurPictureCheckBox"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_checkBox);
    layout->addWidget(m_blurBox);
    layout->addWidget(m_blurPictureBox);
    // clicked() comes from the user only, so loading a configuration never asks.
    connect(m_checkBox, &QCheckBox::clicked, this, &SendScreenshotSetting::checkBoxClicked);
    connect(m_blurBox, &QCheckBox::clicked, this, &AnalyticsControlWidget::changed);
    connect(m_blurPictureBox, &QCheckBox::clicked, this, &AnalyticsControlWidget::changed);
}

void SendScreenshotSetting::loadConfig(const AnalyticsConfig &config)
{
    // setChecked emits toggled but not clicked, so none of the three connections fires while
    // loading.
    const QSignalBlocker blocker(m_checkBox);
    m_checkBox->setChecked(config.allowSendExtraData);
    m_blurBox->setChecked(config.blurFaces);
    m_blurPictureBox->setChecked(config.blurPicture);
}

void SendScreenshotSetting::storeConfig(AnalyticsConfig &config) const
{
    config.allowSendExtraData = m_checkBox->isChecked();
    config.blurFaces = m_blurBox->isChecked();
    config.blurPicture = m_blurPictureBox->isChecked();
}

void SendScreenshotSetting::checkBoxClicked(bool checked)
{
    // Unchecking goes straight to changed; only turning consent on is asked about.
    if (checked && !askConsent()) {
        // Back to where it was before the click: nothing changed.
        const QSignalBlocker blocker(m_checkBox);
        m_checkBox->setChecked(false);
        return;
    }
    emit changed();
}

bool SendScreenshotSetting::askConsent()
{
    // Cancel is the default button, so pressing Enter alone declines.
    QMessageBox notice(QMessageBox::Information, NoticeTitle, NoticeText, QMessageBox::Ok | QMessageBox::Cancel, this);
    notice.setObjectName(QStringLiteral("screenshotNotice"));
    notice.setDefaultButton(QMessageBox::Cancel);
    // exec() blocks until the notice is closed, and any answer other than Ok declines.
    return notice.exec() == QMessageBox::Ok;
}
