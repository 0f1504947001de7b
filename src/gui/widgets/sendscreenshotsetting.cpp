#include "gui/widgets/sendscreenshotsetting.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QSignalBlocker>

SendScreenshotSetting::SendScreenshotSetting(QWidget *parent) : AnalyticsControlWidget(parent)
{
    m_checkBox = new QCheckBox(QStringLiteral("Allow to send screenshot"), this);
    m_checkBox->setObjectName(QStringLiteral("sendScreenshotCheckBox"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_checkBox);
    // clicked() comes from the user only, so loading a configuration never asks.
    connect(m_checkBox, &QCheckBox::clicked, this, &SendScreenshotSetting::checkBoxClicked);
}

void SendScreenshotSetting::loadConfig(const AnalyticsConfig &config)
{
    const QSignalBlocker blocker(m_checkBox);
    m_checkBox->setChecked(config.allowSendExtraData);
}

void SendScreenshotSetting::storeConfig(AnalyticsConfig &config) const
{
    config.allowSendExtraData = m_checkBox->isChecked();
}

void SendScreenshotSetting::checkBoxClicked(bool checked)
{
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
    QMessageBox notice(QMessageBox::Information, NoticeTitle, NoticeText, QMessageBox::Ok | QMessageBox::Cancel, this);
    notice.setObjectName(QStringLiteral("screenshotNotice"));
    notice.setDefaultButton(QMessageBox::Cancel);
    return notice.exec() == QMessageBox::Ok;
}
