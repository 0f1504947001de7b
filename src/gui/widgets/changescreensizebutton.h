#pragma once

#include <QToolButton>

// The button drawn on a preview that enters or leaves full screen (":/fullscreen_enter", ":/fullscreen_exit").
class ChangeScreenSizeButton : public QToolButton
{
    Q_OBJECT
    Q_DISABLE_COPY(ChangeScreenSizeButton)

public:
    static constexpr int IconSize = 40;
    static constexpr int Margin = 12;

    ChangeScreenSizeButton(const QString &image, QWidget *parent);

    // Into the bottom right corner of the parent.
    void placeInCorner();
};
