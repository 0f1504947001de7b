#pragma once

#include "modules/broadcast/broadcastsender.h"

#include <QStringList>

// Keeps every text the broadcast integration hands over.
class RecordingBroadcastSender : public BroadcastSender
{
public:
    void send(const QString &text) override { texts.append(text); }

    QStringList texts;
};
