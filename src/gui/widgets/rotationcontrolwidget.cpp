/*
 * Offers the camera rotations as a combo box whose index is written to and read from the analytics
 * configuration unchanged.
 */
#include "gui/widgets/rotationcontrolwidget.h"

#include "gui/widgets/inlinelabelcombobox.h"

#include <QHBoxLayout>
#include <QSignalBlocker>

RotationControlWidget::RotationControlWidget(QWidget *parent) : AnalyticsControlWidget(parent)
{
    m_combo = new InlineLabelComboBox(QStringLiteral("Rotation"), this);
    m_combo->setObjectName(QStringLiteral("rotationComboBox"));
    m_combo->addItems({QStringLiteral("Normal"), QStringLiteral("+90"), QStringLiteral("-90"), QStringLiteral("+180")});
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_combo);
    // loadConfig() blocks this widget's signals, so only the user's choices count as edits.
    connect(m_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &AnalyticsControlWidget::changed);
}

void RotationControlWidget::loadConfig(const AnalyticsConfig &config)
{
    const QSignalBlocker blocker(this);
    // A stored code outside the entries, such as 7 or -1, shows as index 0, Normal.
    if (config.cameraRotation >= 0 && config.cameraRotation < m_combo->count())
        m_combo->setCurrentIndex(config.cameraRotation);
    else
        m_combo->setCurrentIndex(0);
}

void RotationControlWidget::storeConfig(AnalyticsConfig &config) const
{
    // The index is stored as it is, so the order of the entries fixes the codes.
    config.cameraRotation = m_combo->currentIndex();
}
