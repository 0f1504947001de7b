#pragma once

#include "gui/widgets/analyticscontrolwidget.h"

class InlineLabelComboBox;

// Rotation of the camera picture; the entry's index is the stored rotation code.
class RotationControlWidget : public AnalyticsControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(RotationControlWidget)

public:
    explicit RotationControlWidget(QWidget *parent = nullptr);

    void loadConfig(const AnalyticsConfig &config) override;
    void storeConfig(AnalyticsConfig &config) const override;

    InlineLabelComboBox *comboBox() const { return m_combo; }

private:
    InlineLabelComboBox *m_combo = nullptr;
};
