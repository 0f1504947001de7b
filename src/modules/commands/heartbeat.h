#pragma once

#include "modules/commands/command.h"

// Liveness probe in either direction: 1 -> 2 when the device asks, 0 when the server asks.
class HeartBeat : public Command
{
    Q_OBJECT
    Q_DISABLE_COPY(HeartBeat)

public:
    HeartBeat(int64_t id, int state, CommandManager *manager);
    ~HeartBeat() override;

public slots:
    void handleMessage(const QJsonObject &msg) override;
    bool isValid(const QJsonObject &msg) const override;
};
