/*
 * Shows the fleet publisher's settings and sends them only through Save. Any edit enables Save;
 * Save disables itself and emits changed with the fields as shown. While Save is enabled, load()
 * leaves the fields alone, so a configuration that arrives in the meantime does not overwrite a
 * pending edit. m_loading keeps load()'s own setters from enabling Save.
 */
#include "gui/widgets/mqttsetting.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace {
// Makes a line edit with the given object name and placeholder text, parented to the box.
QLineEdit *lineEdit(QWidget *parent, const char *name, const QString &placeholder = {})
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setPlaceholderText(placeholder);
    return edit;
}
} // namespace

MqttSetting::MqttSetting(QWidget *parent) : QGroupBox(QStringLiteral("Fleet publisher (MQTT)"), parent)
{
    m_enabled = new QCheckBox(QStringLiteral("Publish events and health"), this);
    m_enabled->setObjectName(QStringLiteral("mqttEnabledCheckBox"));
    m_url = lineEdit(this, "mqttUrlEdit", QStringLiteral("mqtts://broker.example:8883"));
    m_clientId = lineEdit(this, "mqttClientIdEdit", QStringLiteral("kestrelon-<device id>"));
    m_prefix = lineEdit(this, "mqttPrefixEdit", QStringLiteral("kestrelon/<device id>"));
    m_user = lineEdit(this, "mqttUserEdit");
    m_password = lineEdit(this, "mqttPasswordEdit");
    m_password->setEchoMode(QLineEdit::Password);
    m_caFile = lineEdit(this, "mqttCaFileEdit", QStringLiteral("the system's authorities"));
    m_keepAlive = new QSpinBox(this);
    m_keepAlive->setObjectName(QStringLiteral("mqttKeepAliveSpinBox"));
    // Keep-alive is limited to between the configuration's minimum and one hour, in seconds.
    m_keepAlive->setRange(MqttConfig::MinKeepAliveS, 3600);
    m_keepAlive->setSuffix(QStringLiteral(" s"));
    m_keepAlive->setValue(MqttConfig::DefaultKeepAliveS);
    m_selfSigned = new QCheckBox(QStringLiteral("Accept a self-signed broker certificate (not checked)"), this);
    m_selfSigned->setObjectName(QStringLiteral("mqttSelfSignedCheckBox"));
    m_save = new QPushButton(QStringLiteral("Save"), this);
    m_save->setObjectName(QStringLiteral("mqttSaveButton"));
    // Disabled until the first user edit, since nothing is waiting to be sent.
    m_save->setEnabled(false);

    auto *layout = new QFormLayout(this);
    layout->addRow(m_enabled);
    layout->addRow(QStringLiteral("Broker:"), m_url);
    layout->addRow(QStringLiteral("Client id:"), m_clientId);
    layout->addRow(QStringLiteral("Topic prefix:"), m_prefix);
    layout->addRow(QStringLiteral("User:"), m_user);
    layout->addRow(QStringLiteral("Password:"), m_password);
    layout->addRow(QStringLiteral("CA file:"), m_caFile);
    layout->addRow(QStringLiteral("Keep-alive:"), m_keepAlive);
    layout->addRow(m_selfSigned);
    layout->addRow(m_save);

    // textEdited comes from typing only, but toggled and valueChanged also fire when load() sets
    // the boxes, which is why edited() checks m_loading.
    for (QLineEdit *edit : {m_url, m_clientId, m_prefix, m_user, m_password, m_caFile})
        connect(edit, &QLineEdit::textEdited, this, &MqttSetting::edited);
    for (QCheckBox *box : {m_enabled, m_selfSigned})
        connect(box, &QCheckBox::toggled, this, &MqttSetting::edited);
    connect(m_keepAlive, QOverload<int>::of(&QSpinBox::valueChanged), this, &MqttSetting::edited);
    connect(m_save, &QPushButton::clicked, this, [this] {
        // Disabled before emitting, so later loads show the stored settings again until the next
        // edit.
        m_save->setEnabled(false);
        emit changed(shown());
    });
}

void MqttSetting::edited()
{
    if (!m_loading)
        m_save->setEnabled(true);
}

void MqttSetting::load(const MqttConfig &config)
{
    if (m_save->isEnabled())
        return;
    // The flag is set around the setters, whose signals are delivered synchronously, so edited()
    // sees it.
    m_loading = true;
    m_enabled->setChecked(config.enabled);
    m_url->setText(config.url);
    m_clientId->setText(config.clientId);
    m_prefix->setText(config.topicPrefix);
    m_user->setText(config.user);
    m_password->setText(config.password);
    m_caFile->setText(config.caFile);
    m_keepAlive->setValue(config.keepAliveS);
    m_selfSigned->setChecked(config.allowSelfSigned);
    m_loading = false;
}

MqttConfig MqttSetting::shown() const
{
    MqttConfig config;
    config.enabled = m_enabled->isChecked();
    // The address, the names and the file path are trimmed; the user and password are kept exactly
    // as typed, spaces included.
    config.url = m_url->text().trimmed();
    config.clientId = m_clientId->text().trimmed();
    config.topicPrefix = m_prefix->text().trimmed();
    config.user = m_user->text();
    config.password = m_password->text();
    config.caFile = m_caFile->text().trimmed();
    config.keepAliveS = m_keepAlive->value();
    config.allowSelfSigned = m_selfSigned->isChecked();
    return config;
}
