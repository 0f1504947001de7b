/*
 * Picks at compile time ConfigurationForm when its header exists, otherwise the placeholder; both
 * are created without a parent.
 */
#include "gui/uicontroller/configurationformfactory.h"

#if __has_include("gui/configuration/configurationform.h")
#include "gui/configuration/configurationform.h"
QWidget *createConfigurationForm(QRemoteObjectNode *node) { return new ConfigurationForm(node); }
#else
#include "gui/forms/configurationplaceholder.h"
QWidget *createConfigurationForm(QRemoteObjectNode *node) { return new ConfigurationPlaceholder(node); }
#endif
