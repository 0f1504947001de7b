/*
 * Answers the preview's requests from the client's status list: notifyPreview emits startPreview
 * only while CameraOk is listed and stopPreview otherwise, and notifyImage does nothing here.
 */
#include "core/remote/clientpreview.h"

#include "common/logger.h"
#include "core/kestrelonclient.h"

ClientPreview::ClientPreview(KestrelonClient *client, QObject *parent) : ClientPreviewSource(parent), m_client(client)
{}

ClientPreview::~ClientPreview() { LOG_TRACE(); }

void ClientPreview::notifyImage() {}

void ClientPreview::notifyPreview()
{
    if (m_client->getStatusList().contains(KestrelonStatus::CameraOk))
        emit startPreview();
    else
        emit stopPreview();
}

void ClientPreview::notifyDetections() { m_client->notifyDetections(); }
