#pragma once

#include "common/kestrelonclientconfig.h"
#include "common/kestrelonstatus.h"

#include <QFuture>
#include <QImage>
#include <QSharedPointer>
#include <QWidget>

class ClientRegistrationFormReplica;
class QGridLayout;
class QLabel;
class QRemoteObjectNode;
class StatusWidget;

// The screen a new device shows: where to register, the PIN to type into the portal while the device is
// connected, and the device status.
class RegistrationForm : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(RegistrationForm)

public:
    static constexpr int ReplicaWaitMs = 5000;

    explicit RegistrationForm(QSharedPointer<QRemoteObjectNode> node, QWidget *parent = nullptr);
    ~RegistrationForm() override;

    float scaleFactor() const { return m_scaleFactor; }
    QLabel *instructionLabel() const { return m_instruction; }
    QLabel *headerLabel() const { return m_header; }
    QLabel *pinLabel() const { return m_pin; }
    QLabel *privacyLabel() const { return m_privacy; }
    StatusWidget *statusWidget() const { return m_status; }

signals:
    void reconnectClicked();

public slots:
    void updateStatus(KestrelonStatus::StatusList statusList);
    void updateConfig(KestrelonClientConfig cfg);
    void connected();
    void disconnected();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void relayout();
    QString headerText(const QString &text) const;

    // The replica lives only as long as its node.
    QSharedPointer<QRemoteObjectNode> m_node;
    QSharedPointer<ClientRegistrationFormReplica> m_replica;
    QLabel *m_instruction = nullptr;
    QLabel *m_header = nullptr;
    QLabel *m_pin = nullptr;
    QLabel *m_privacy = nullptr;
    QGridLayout *m_layout = nullptr;
    StatusWidget *m_status = nullptr;
    float m_scaleFactor = 1.0F;
    // The size the background and the texts were last laid out for.
    QSize m_laidOutSize;
    bool m_connected = false;
    // The background at the window's fixed size, rendered on a pool thread while the other windows are built.
    QFuture<QImage> m_fixedSizeBackground;
};
