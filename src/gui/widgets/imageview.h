#pragma once

#include "common/personinfo.h"

#include <QElapsedTimer>
#include <QGraphicsView>
#include <QImage>
#include <QVector>

class QGraphicsPixmapItem;
class QGraphicsScene;

// A graphics view that shows one picture scaled into itself, or a logo on white when there is none.
// It can also draw a text overlay (download progress), two face-size frames and the analytics' persons over the
// picture.
class ImageView : public QGraphicsView
{
    Q_OBJECT
    Q_DISABLE_COPY(ImageView)

public:
    // The frame rate is logged after this many frames.
    static constexpr int FpsFrameCount = 30;

    explicit ImageView(QWidget *parent = nullptr);
    ~ImageView() override;

    QImage currentImage() const { return m_image; }
    bool isShowingLogo() const { return m_showingLogo; }
    // Pictures drawn since construction.
    qint64 framesDrawn() const { return m_framesDrawn; }

    void setOverlay(const QImage &background, const QString &text);
    void clearOverlay();
    bool hasOverlay() const { return m_hasOverlay; }
    QString overlayText() const { return m_overlayText; }

    // Two centred squares whose sides are these fractions of the picture's smaller side.
    void setFaceSizeFrames(float minFraction, float maxFraction);
    void clearFaceSizeFrames();
    bool hasFaceSizeFrames() const { return m_hasFaceFrames; }

    // Each person's face box with id, gender, age group, emotion and attention, over the picture (not the logo).
    void setDetections(const QVector<PersonInfo> &persons);
    void clearDetections();
    QVector<PersonInfo> detections() const { return m_detections; }
    // The face box in a picture of `picture` size: a square of the person's size centred on its position.
    static QRectF detectionBox(const PersonInfo &person, QSizeF picture);
    // Two lines: "#id gender, age group" and "emotion, attentive" (or "not attentive").
    static QString detectionLabel(const PersonInfo &person);

public slots:
    void draw(QImage img);
    void setRedrawAfterUpdate(bool needReadraw);
    void drawLogo(QImage img);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // The logo to place: the one drawLogo() was given.
    virtual QImage logo() const { return m_logo; }
    void drawForeground(QPainter *painter, const QRectF &rect) override;

private:
    void fitPicture();
    void placeLogo();
    void paintDetections(QPainter *painter);

    QGraphicsScene *m_scene = nullptr;
    QGraphicsPixmapItem *m_item = nullptr;
    QImage m_image;
    QImage m_logo;
    bool m_showingLogo = false;
    bool m_redrawAfterUpdate = true;

    QElapsedTimer m_fpsClock;
    int m_fpsFrames = 0;
    qint64 m_framesDrawn = 0;

    bool m_hasOverlay = false;
    QImage m_overlayBackground;
    QString m_overlayText;

    bool m_hasFaceFrames = false;
    float m_minFace = 0.0F;
    float m_maxFace = 1.0F;

    QVector<PersonInfo> m_detections;
};
