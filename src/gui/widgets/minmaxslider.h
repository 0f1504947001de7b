#pragma once

#include "gui/widgets/analyticscontrolwidget.h"

class QSlider;
class QTimer;

// Two sliders over one range for the smallest and the largest face to detect. The two values always
// stay at least a gap apart: moving one pushes the other along instead of crossing it.
class MinMaxSlider : public AnalyticsControlWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(MinMaxSlider)

public:
    // Keyboard and wheel edits have no release; the rectangles go away after this pause.
    static constexpr int KeyboardEditPauseMs = 1000;

    MinMaxSlider(int rangeMin, int rangeMax, double gapFraction, QWidget *parent = nullptr);

    void loadConfig(const AnalyticsConfig &config) override;
    void storeConfig(AnalyticsConfig &config) const override;

    int gap() const { return m_gap; }
    int minValue() const;
    int maxValue() const;
    float minFaceSize() const;
    float maxFaceSize() const;
    QSlider *minSlider() const { return m_minSlider; }
    QSlider *maxSlider() const { return m_maxSlider; }
    // The value a click at x pixels on a slider's track selects.
    int valueAtTrackPosition(const QSlider *slider, int x) const;

signals:
    void editingStopped();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void minMoved(int value);
    void maxMoved(int value);

private:
    void valueEdited();

    int m_rangeMin = 0;
    int m_rangeMax = 100;
    int m_gap = 0;
    bool m_adjusting = false;
    QSlider *m_minSlider = nullptr;
    QSlider *m_maxSlider = nullptr;
    QSlider *m_trackClicked = nullptr;
    QTimer *m_editPause = nullptr;
};
