/*
 * Default base behaviour: nothing to build, and the camera list is ignored.
 */
#include "gui/widgets/analyticscontrolwidget.h"

AnalyticsControlWidget::AnalyticsControlWidget(QWidget *parent) : QWidget(parent) {}

void AnalyticsControlWidget::setAvailableCameras(const JsonArrayWrapper &) {}
