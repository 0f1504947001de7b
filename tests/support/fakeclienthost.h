#pragma once

#include "common/analyticsconfig.h"
#include "common/jsonarraywrapper.h"
#include "common/kestrelonclientconfig.h"
#include "common/kestrelonstatus.h"
#include "common/personinfo.h"
#include "rep_clientconfigurationform_source.h"
#include "rep_clientpreview_source.h"
#include "rep_clientregistrationform_source.h"
#include "rep_clientui_source.h"

#include <QRemoteObjectHost>
#include <QSharedPointer>
#include <QStringList>

class QRemoteObjectNode;

// Stands in for the client on the remote-object link: hosts the four sources the user interface talks to,
// records every call the GUI makes ("ClientUi::minimize(true)", ...) and answers the notify calls from the
// values a test sets. Tests make the client speak by emitting the sources' signals themselves.
class FakeClientHost : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(FakeClientHost)

public:
    class Ui;
    class Configuration;
    class Registration;
    class Preview;

    // Listens on `url`; by default the address the program's own GUI connects to.
    explicit FakeClientHost(const QString &url = {});
    ~FakeClientHost() override;

    QString url() const { return m_url; }
    // A node connected to this host, as start-up gives one to the UI controller.
    QSharedPointer<QRemoteObjectNode> connectedNode() const;

    Ui *ui() const { return m_ui.data(); }
    Configuration *configuration() const { return m_configuration.data(); }
    Registration *registration() const { return m_registration.data(); }
    Preview *preview() const { return m_preview.data(); }

    // Every call from the GUI so far, oldest first.
    QStringList calls() const { return m_calls; }
    int callCount(const QString &call) const { return m_calls.count(call); }
    void clearCalls() { m_calls.clear(); }
    void record(const QString &call);

    // What the notify calls answer with.
    KestrelonStatus::StatusList statuses;
    KestrelonClientConfig config;
    JsonArrayWrapper cameras;
    bool minimized = false;
    // notifyRegistration() answers registered() when true, unregistered() when false.
    bool registeredDevice = false;

signals:
    void called(QString call);

private:
    QString m_url;
    QSharedPointer<QRemoteObjectHost> m_host;
    QSharedPointer<Ui> m_ui;
    QSharedPointer<Configuration> m_configuration;
    QSharedPointer<Registration> m_registration;
    QSharedPointer<Preview> m_preview;
    QStringList m_calls;
};

class FakeClientHost::Ui : public ClientUiSource
{
    Q_OBJECT

public:
    explicit Ui(FakeClientHost *host) : m_host(host) {}
    void notifyMinimize() override;
    void notifyRegistration() override;
    // Answers like the client: the first verdict of the status list that applies.
    void notifyAuthorization() override;
    void notifyStatus() override;
    void minimize(bool isMinimized) override;
    void acceptNewRegistration() override;
    void forceReconnect() override;

private:
    FakeClientHost *m_host;
};

class FakeClientHost::Configuration : public ClientConfigurationFormSource
{
    Q_OBJECT

public:
    explicit Configuration(FakeClientHost *host) : m_host(host) {}
    void notifyConfig() override;
    void notifyAnalyticsConfig() override;
    void analyticsConfig(AnalyticsConfig analyticsConfig) override;
    void analyticsSwitchedOn() override;
    void analyticsSwitchedOff() override;
    void autostart(bool isAutostart) override;
    void localApi(QString address, QString origins) override;
    void notifySentData() override;
    void mqtt(MqttConfig config) override;

    // The last configuration the GUI sent.
    AnalyticsConfig received;
    // The last publisher settings the GUI sent.
    MqttConfig receivedMqtt;
    // What notifySentData() answers: the audit's JSON array, newest first.
    QByteArray sentData = "[]";

private:
    FakeClientHost *m_host;
};

class FakeClientHost::Registration : public ClientRegistrationFormSource
{
    Q_OBJECT

public:
    explicit Registration(FakeClientHost *host) : m_host(host) {}
    void notifyConfig() override;

private:
    FakeClientHost *m_host;
};

class FakeClientHost::Preview : public ClientPreviewSource
{
    Q_OBJECT

public:
    explicit Preview(FakeClientHost *host) : m_host(host) {}
    void notifyImage() override;
    // startPreview() when the status list holds "Camera OK", stopPreview() otherwise.
    void notifyPreview() override;
    // Answers with the persons below.
    void notifyDetections() override;

    QSize cameraSize{640, 480};
    QVector<PersonInfo> persons;

private:
    FakeClientHost *m_host;
};
