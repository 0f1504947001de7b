/*
 * Runs one heartbeat exchange, keyed on m_state: in state 1 it sends a request and waits in state
 * 2, and in state 0 it answers at once and finishes.
 */
#include "modules/commands/heartbeat.h"

#include "common/logger.h"
#include "modules/metrics/metrics.h"

HeartBeat::HeartBeat(int64_t id, int state, CommandManager *manager)
    : Command(id, state, QStringLiteral("HeartBeat"), manager)
{}

HeartBeat::~HeartBeat() = default;

void HeartBeat::handleMessage(const QJsonObject &msg)
{
    if (m_state == 1) {
        setState(2);
        send(makeHeader(Protocol::typeRequest));
    } else if (m_state == 0) {
        Metrics::countServerCommand(m_name, false);
        send(makeHeader(Protocol::typeResponse));
        emit finished(m_id);
    } else if (isValid(msg) && m_state == 2) {
        emit finished(m_id);
    } else {
        LOG_ERROR(QStringLiteral("Protocol error in HeartBeat command:\n") + Protocol::toText(msg));
    }
}

bool HeartBeat::isValid(const QJsonObject &msg) const { return msg.value(Protocol::keyCommand).toString() == m_name; }
