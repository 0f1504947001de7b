#pragma once

#include "devicestore.h"
#include "serveroptions.h"

#include <QObject>

#include <memory>

class ControlApi;
class HttpServer;
class ProbeListener;
class ProtocolServer;

// Wires the store, the protocol endpoint, the probe listener and the HTTP side together.
class DevServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(DevServer)

public:
    explicit DevServer(const ServerOptions &options, QObject *parent = nullptr);
    ~DevServer() override;

    bool start(QString *error);
    // "kestrelon-devserver ready: ws=... http=... probe=... [https=...]" with the ports actually bound.
    QString readyLine() const;

private:
    bool startHttps(QString *error);

    ServerOptions m_options;
    std::unique_ptr<DeviceStore> m_store;
    ProtocolServer *m_protocol = nullptr;
    HttpServer *m_http = nullptr;
    HttpServer *m_https = nullptr; // null without a certificate
    ControlApi *m_api = nullptr;
    ProbeListener *m_probe = nullptr;
};
