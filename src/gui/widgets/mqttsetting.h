#pragma once

#include "common/mqttconfig.h"

#include <QGroupBox>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The fleet publisher's settings: the broker, the names the device publishes under, the login and the
// broker's authority. Sent with its own Save button, since a half-typed URL must not be tried.
class MqttSetting : public QGroupBox
{
    Q_OBJECT
    Q_DISABLE_COPY(MqttSetting)

public:
    explicit MqttSetting(QWidget *parent = nullptr);

    // Shows the stored settings; an edit waiting for Save is kept.
    void load(const MqttConfig &config);
    MqttConfig shown() const;

signals:
    void changed(MqttConfig config);

private:
    void edited();

    QCheckBox *m_enabled = nullptr;
    QLineEdit *m_url = nullptr;
    QLineEdit *m_clientId = nullptr;
    QLineEdit *m_prefix = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QLineEdit *m_caFile = nullptr;
    QSpinBox *m_keepAlive = nullptr;
    QCheckBox *m_selfSigned = nullptr;
    QPushButton *m_save = nullptr;
    bool m_loading = false;
};
