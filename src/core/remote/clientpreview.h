#pragma once

#include "rep_clientpreview_source.h"

class KestrelonClient;

// The client side of the ClientPreview interface: tells the preview when camera frames are to be had.
// The frames themselves travel through the image channel.
class ClientPreview : public ClientPreviewSource
{
    Q_OBJECT
    Q_DISABLE_COPY(ClientPreview)

public:
    explicit ClientPreview(KestrelonClient *client, QObject *parent = nullptr);
    ~ClientPreview() override;

public slots:
    void notifyImage() override;
    void notifyPreview() override;
    void notifyDetections() override;

private:
    KestrelonClient *m_client = nullptr;
};
