/*
 * Makes AnalyticsParameters known to Qt's meta-type system for queued signals.
 */
#include "modules/analytics/analyticsparameters.h"

void AnalyticsParameters::registerMetaType() { qRegisterMetaType<AnalyticsParameters>("AnalyticsParameters"); }
