#include "modules/broadcast/broadcastsender.h"

// Drops the text; a subclass given to setSender does the delivery.
void BroadcastSender::send(const QString &) {}
