#pragma once

class QRemoteObjectNode;
class QWidget;

// The form of the configuration window. The UI controller needs of it the signals reconnectClicked() and
// enterfullScreenClicked() and the slot updateStatus(KestrelonStatus::StatusList).
QWidget *createConfigurationForm(QRemoteObjectNode *node);
