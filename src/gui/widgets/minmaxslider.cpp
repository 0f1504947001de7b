/*
 * Keeps two sliders over one range a gap apart and turns their positions into face-size fractions
 * for the analytics configuration. A user move runs minMoved or maxMoved, which clamp the moved
 * slider and push the other; valueEdited then emits changed once, because m_adjusting turns away
 * the valueChanged that the pushes cause. editingStopped follows a drag's release, a track click's
 * release, or a pause after keyboard and wheel edits. loadConfig blocks this widget's signals, so
 * loaded values still keep the gap but are not reported as edits.
 */
#include "gui/widgets/minmaxslider.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>

#include <cmath>

MinMaxSlider::MinMaxSlider(int rangeMin, int rangeMax, double gapFraction, QWidget *parent)
    : AnalyticsControlWidget(parent), m_rangeMin(rangeMin), m_rangeMax(qMax(rangeMin, rangeMax))
{
    // Truncated toward zero; the small bias keeps 100 x 0.1 at 10 despite binary fractions.
    m_gap = int(std::trunc(double(m_rangeMax - m_rangeMin) * gapFraction + 1e-9));

    m_minSlider = new QSlider(Qt::Horizontal, this);
    m_minSlider->setObjectName(QStringLiteral("minFaceSizeSlider"));
    m_maxSlider = new QSlider(Qt::Horizontal, this);
    m_maxSlider->setObjectName(QStringLiteral("maxFaceSizeSlider"));
    for (QSlider *slider : {m_minSlider, m_maxSlider}) {
        slider->setRange(m_rangeMin, m_rangeMax);
        slider->installEventFilter(this);
        connect(slider, &QSlider::sliderReleased, this, &MinMaxSlider::editingStopped);
    }
    {
        const QScopedValueRollback<bool> adjusting(m_adjusting, true);
        m_minSlider->setValue(m_rangeMin);
        m_maxSlider->setValue(m_rangeMax);
    }
    connect(m_minSlider, &QSlider::valueChanged, this, &MinMaxSlider::minMoved);
    connect(m_maxSlider, &QSlider::valueChanged, this, &MinMaxSlider::maxMoved);

    // Single-shot and restarted by each keyboard or wheel edit, so editingStopped comes once, a
    // pause after the last edit.
    m_editPause = new QTimer(this);
    m_editPause->setSingleShot(true);
    m_editPause->setInterval(KeyboardEditPauseMs);
    connect(m_editPause, &QTimer::timeout, this, &MinMaxSlider::editingStopped);

    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Minimum face size:"), this), 0, 0);
    layout->addWidget(m_minSlider, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("Maximum face size:"), this), 1, 0);
    layout->addWidget(m_maxSlider, 1, 1);
}

int MinMaxSlider::minValue() const { return m_minSlider->value(); }

int MinMaxSlider::maxValue() const { return m_maxSlider->value(); }

float MinMaxSlider::minFaceSize() const
{
    const int span = m_rangeMax - m_rangeMin;
    // With range 0..100, a value of 30 gives 0.3; an empty range gives 0 instead of dividing by
    // zero.
    return span > 0 ? float(minValue()) / float(span) : 0.0F;
}

float MinMaxSlider::maxFaceSize() const
{
    const int span = m_rangeMax - m_rangeMin;
    return span > 0 ? float(maxValue()) / float(span) : 0.0F;
}

void MinMaxSlider::loadConfig(const AnalyticsConfig &config)
{
    const QSignalBlocker blocker(this);
    // Fractions go back to slider steps by rounding: 0.3 over a span of 100 gives 30. The blocker
    // silences only this widget, so minMoved and maxMoved still run and enforce the gap.
    const int span = m_rangeMax - m_rangeMin;
    // The maximum first, so a stored pair that keeps the gap is taken as it is.
    m_maxSlider->setValue(int(std::lround(double(config.maxFaceSize) * span)));
    m_minSlider->setValue(int(std::lround(double(config.minFaceSize) * span)));
}

void MinMaxSlider::storeConfig(AnalyticsConfig &config) const
{
    config.minFaceSize = minFaceSize();
    config.maxFaceSize = maxFaceSize();
}

void MinMaxSlider::minMoved(int value)
{
    if (m_adjusting)
        return;
    const QScopedValueRollback<bool> adjusting(m_adjusting, true);
    // Example with range 0..100 and gap 10: dragging the minimum to 95 keeps 90, the highest value
    // that leaves room for the gap, and pushes the maximum up to 100 if it was lower. Each
    // setValue here re-emits valueChanged, which m_adjusting turns away.
    const int kept = qBound(m_minSlider->minimum(), value, m_maxSlider->maximum() - m_gap);
    if (kept != value)
        m_minSlider->setValue(kept);
    if (m_maxSlider->value() < kept + m_gap)
        m_maxSlider->setValue(kept + m_gap);
    valueEdited();
}

void MinMaxSlider::maxMoved(int value)
{
    if (m_adjusting)
        return;
    const QScopedValueRollback<bool> adjusting(m_adjusting, true);
    // Mirror of minMoved: with gap 10, moving the maximum to 5 keeps 10 and pushes the minimum
    // down to 0.
    const int kept = qBound(m_minSlider->minimum() + m_gap, value, m_maxSlider->maximum());
    if (kept != value)
        m_maxSlider->setValue(kept);
    if (m_minSlider->value() > kept - m_gap)
        m_minSlider->setValue(kept - m_gap);
    valueEdited();
}

void MinMaxSlider::valueEdited()
{
    // Loading a configuration is not an edit.
    if (signalsBlocked())
        return;
    emit changed();
    // A handle drag or a track click ends with its own editingStopped on release; only edits
    // without a release start the pause timer.
    const bool dragging = m_minSlider->isSliderDown() || m_maxSlider->isSliderDown() || m_trackClicked;
    if (!dragging)
        m_editPause->start();
}

int MinMaxSlider::valueAtTrackPosition(const QSlider *slider, int x) const
{
    const int width = slider->width();
    if (width <= 0)
        return slider->value();
    // Linear over the widget's full width: on a slider 200 pixels wide over 0..100, a click at x
    // 50 gives 25. A widget that is not laid out yet keeps its current value.
    return m_rangeMin + int(double(m_rangeMax - m_rangeMin) / double(width) * double(x));
}

bool MinMaxSlider::eventFilter(QObject *watched, QEvent *event)
{
    auto *slider = qobject_cast<QSlider *>(watched);
    if (!slider || (slider != m_minSlider && slider != m_maxSlider))
        return AnalyticsControlWidget::eventFilter(watched, event);

    if (event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !slider->isEnabled())
            return false;
        // The option mirrors the slider's state so the style's hit test finds the handle where it
        // is drawn.
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        option.upsideDown = slider->invertedAppearance();
        const QStyle::SubControl hit =
            slider->style()->hitTestComplexControl(QStyle::CC_Slider, &option, mouse->pos(), slider);
        // A press on the handle starts the ordinary drag.
        if (hit == QStyle::SC_SliderHandle)
            return false;
        // Anywhere else on the track jumps there instead of paging.
        m_trackClicked = slider;
        // m_trackClicked is set before this, so the valueEdited that this triggers counts as a
        // drag and waits for the release instead of starting the timer. Returning true keeps the
        // press from the slider itself.
        slider->setValue(valueAtTrackPosition(slider, mouse->pos().x()));
        return true;
    }
    // Only the release that ends a track click is taken here; a handle drag's release reaches the
    // slider, which emits sliderReleased.
    if (event->type() == QEvent::MouseButtonRelease && m_trackClicked == slider) {
        m_trackClicked = nullptr;
        emit editingStopped();
        return true;
    }
    return false;
}
