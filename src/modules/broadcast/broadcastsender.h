#pragma once

#include <QString>

// Where the broadcast integration hands each persons text. The sender in use has no transport behind it yet.
class BroadcastSender
{
public:
    virtual ~BroadcastSender() = default;
    virtual void send(const QString &text);
};
