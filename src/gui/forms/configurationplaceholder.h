#pragma once

#include "common/kestrelonclientconfig.h"
#include "common/kestrelonstatus.h"

#include <QSharedPointer>
#include <QWidget>

class ClientConfigurationFormReplica;
class QLabel;
class QRemoteObjectNode;
class StatusWidget;

// The configuration window's content until the configuration form exists: the device, its status and the
// way to the full-screen preview.
class ConfigurationPlaceholder : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(ConfigurationPlaceholder)

public:
    explicit ConfigurationPlaceholder(QRemoteObjectNode *node, QWidget *parent = nullptr);
    ~ConfigurationPlaceholder() override;

signals:
    void reconnectClicked();
    void enterfullScreenClicked();

public slots:
    void updateStatus(KestrelonStatus::StatusList statusList);
    void updateConfig(KestrelonClientConfig cfg);

private:
    QSharedPointer<ClientConfigurationFormReplica> m_replica;
    QLabel *m_device = nullptr;
    StatusWidget *m_status = nullptr;
};
