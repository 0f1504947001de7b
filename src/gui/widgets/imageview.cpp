/*
 * Shows frames through one pixmap item in the view's own scene, either scaled to fit the view or
 * as a centred logo on white. draw() and drawLogo() swap what the item holds and set
 * m_showingLogo, and resizeEvent and showEvent then refit whichever of the two is current. The
 * setters for the overlay, the face-size frames and the detections only store their values and ask
 * for a repaint. drawForeground paints all three over the scene.
 */
#include "gui/widgets/imageview.h"

#include "common/logger.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

ImageView::ImageView(QWidget *parent) : QGraphicsView(parent)
{
    // The view owns the scene, and the scene owns the item once it is added, so the default
    // destructor frees both.
    m_scene = new QGraphicsScene(this);
    m_item = new QGraphicsPixmapItem;
    m_item->setTransformationMode(Qt::SmoothTransformation);
    m_scene->addItem(m_item);
    setScene(m_scene);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAlignment(Qt::AlignCenter);
    setRenderHint(QPainter::SmoothPixmapTransform);
    setOptimizationFlag(QGraphicsView::DontSavePainterState);
    // The whole picture changes with every frame; tracking smaller regions only costs time.
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    setBackgroundBrush(Qt::black);
}

ImageView::~ImageView() = default;

void ImageView::draw(QImage img)
{
    // Every call is counted, null images included, so the logged rate is of calls. With
    // FpsFrameCount at 30 it is logged on the 31st call.
    if (!m_fpsClock.isValid())
        m_fpsClock.start();
    ++m_fpsFrames;
    if (m_fpsFrames > FpsFrameCount) {
        // qMax keeps a zero elapsed time from dividing by zero; for example, 31 calls in 1240 ms
        // log 25.0.
        const qint64 elapsed = qMax<qint64>(1, m_fpsClock.elapsed());
        LOG_DEBUG_HERE(QStringLiteral("FPS: ") +
                       QString::number(double(m_fpsFrames) * 1000.0 / double(elapsed), 'f', 1));
        m_fpsFrames = 0;
        m_fpsClock.restart();
    }
    if (img.isNull())
        return;
    ++m_framesDrawn;
    m_showingLogo = false;
    // m_image holds the frame for currentImage() before img is moved into the pixmap.
    m_image = img;
    // Undoes the white background that a logo left behind.
    setBackgroundBrush(Qt::black);
    m_item->setPixmap(QPixmap::fromImage(std::move(img)));
    m_item->setPos(0, 0);
    fitPicture();
}

void ImageView::setRedrawAfterUpdate(bool needReadraw) { m_redrawAfterUpdate = needReadraw; }

void ImageView::drawLogo(QImage img)
{
    m_showingLogo = true;
    // While the logo is up, currentImage() returns a null image.
    m_image = QImage();
    m_logo = img;
    setBackgroundBrush(Qt::white);
    placeLogo();
}

void ImageView::fitPicture()
{
    const QSizeF picture = m_item->pixmap().size();
    const QSizeF area = viewport()->size();
    // The scene rect follows the picture even when the scaling below is skipped, and the
    // detections and face frames are measured against it.
    m_scene->setSceneRect(QRectF(QPointF(0, 0), picture));
    if (picture.isEmpty() || area.isEmpty())
        return;
    // Fits the whole picture with bars on two sides: 1280x720 in an 800x600 view gives min(0.625,
    // 0.833) = 0.625.
    qreal scale = qMin(area.width() / picture.width(), area.height() / picture.height());
    // Frames decoded to the view's size are drawn pixel for pixel: a scale a hair off 1 would resample the
    // whole picture on every paint.
    if (qAbs(scale - 1.0) * qMax(picture.width(), picture.height()) < 2.0)
        scale = 1.0;
    setTransform(QTransform::fromScale(scale, scale));
}

void ImageView::placeLogo()
{
    // A hidden view has no size of its own yet: the logo is placed when it is shown.
    if (!isVisible())
        return;
    // The logo is placed in view pixels, so any scale left by a picture is dropped first.
    resetTransform();
    const QSize area = viewport()->size();
    QImage logo = this->logo();
    // Never larger than the view; never blown up either, a small logo stays sharp in the middle.
    if (!logo.isNull() && (logo.width() > area.width() || logo.height() > area.height()) && !area.isEmpty())
        logo = logo.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_item->setPixmap(QPixmap::fromImage(logo));
    // Centres the logo: a 200x100 logo in an 800x600 view sits at (300, 250), because the scene
    // rect set next starts at the view's origin.
    m_item->setPos((area.width() - logo.width()) / 2.0, (area.height() - logo.height()) / 2.0);
    m_scene->setSceneRect(QRectF(QPointF(0, 0), area));
    viewport()->update();
}

void ImageView::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    // With redraw turned off, a resize leaves the picture or logo at its old scale and place until
    // the next draw() or drawLogo().
    if (!m_redrawAfterUpdate)
        return;
    if (m_showingLogo)
        placeLogo();
    else if (!m_item->pixmap().isNull())
        fitPicture();
}

void ImageView::showEvent(QShowEvent *event)
{
    QGraphicsView::showEvent(event);
    // Finishes a drawLogo() whose placing was skipped while the view was hidden.
    if (m_showingLogo)
        placeLogo();
}

void ImageView::setOverlay(const QImage &background, const QString &text)
{
    // Even an empty text counts as an overlay: the dimming is drawn as long as m_hasOverlay is
    // set.
    m_hasOverlay = true;
    m_overlayBackground = background;
    m_overlayText = text;
    viewport()->update();
}

void ImageView::clearOverlay()
{
    if (!m_hasOverlay)
        return;
    // The background image is kept, and the next setOverlay() replaces it.
    m_hasOverlay = false;
    m_overlayText.clear();
    viewport()->update();
}

void ImageView::setFaceSizeFrames(float minFraction, float maxFraction)
{
    m_hasFaceFrames = true;
    m_minFace = minFraction;
    m_maxFace = maxFraction;
    viewport()->update();
}

void ImageView::clearFaceSizeFrames()
{
    if (!m_hasFaceFrames)
        return;
    m_hasFaceFrames = false;
    viewport()->update();
}

void ImageView::setDetections(const QVector<PersonInfo> &persons)
{
    m_detections = persons;
    viewport()->update();
}

void ImageView::clearDetections()
{
    if (m_detections.isEmpty())
        return;
    m_detections.clear();
    viewport()->update();
}

QRectF ImageView::detectionBox(const PersonInfo &person, QSizeF picture)
{
    // Position and size are fractions of the picture. Input that is not finite, or a size of zero
    // or less, gives an empty rect, which paintDetections skips.
    if (picture.isEmpty() || !std::isfinite(person.size) || !std::isfinite(person.x) || !std::isfinite(person.y) ||
        person.size <= 0.0F)
        return {};
    // A size of 0.25 at (0.5, 0.5) in a 1280x720 picture gives a 180 px square centred on (640,
    // 360).
    const qreal side = qreal(person.size) * std::min(picture.width(), picture.height());
    const QPointF centre(qreal(person.x) * picture.width(), qreal(person.y) * picture.height());
    return QRectF(centre - QPointF(side / 2, side / 2), QSizeF(side, side));
}

QString ImageView::detectionLabel(const PersonInfo &person)
{
    // The id fills %1. The four strings are then given to a single multi-argument arg(), so any %n
    // inside them is not substituted a second time.
    return QStringLiteral("#%1 %2, %3\n%4, %5")
        .arg(person.id)
        .arg(PersonCodes::genderName(person.gender), PersonCodes::ageName(person.age),
             PersonCodes::emotionName(person.emotion),
             person.attentive ? QStringLiteral("attentive") : QStringLiteral("not attentive"));
}

void ImageView::paintDetections(QPainter *painter)
{
    // Boxes follow the picture's scale; the labels keep one readable size whatever the scale.
    const QTransform toView = painter->transform();
    // This is the picture's size, as set by fitPicture(). After a logo it becomes the view area,
    // but detections are not painted then.
    const QSizeF picture = m_scene->sceneRect().size();
    painter->save();
    // Drawing with no transform keeps the font at 13 px on screen, while each box is mapped to
    // view coordinates through the saved transform.
    painter->resetTransform();
    QFont font = painter->font();
    font.setPixelSize(13);
    font.setBold(true);
    painter->setFont(font);
    const QFontMetrics metrics(font);
    for (const PersonInfo &person : qAsConst(m_detections)) {
        const QRectF box = toView.mapRect(detectionBox(person, picture));
        if (box.isEmpty())
            continue;
        // Green: looking at the screen; amber: in view but turned away.
        const QColor colour = person.attentive ? QColor(0x00, 0xc9, 0x14) : QColor(0xf0, 0xa0, 0x20);
        painter->setPen(QPen(colour, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(box);
        const QString label = detectionLabel(person);
        // The 1000x1000 rect only bounds the measurement of the two lines, and the adjustment pads
        // the dark backing by 3 px across and 2 px down.
        QRectF text = metrics.boundingRect(QRect(0, 0, 1000, 1000), 0, label).adjusted(-3, -2, 3, 2);
        // Above the box, or inside its top when the box touches the view's top.
        text.moveBottomLeft(box.topLeft() - QPointF(-1, 1));
        if (text.top() < 0)
            text.moveTopLeft(box.topLeft() + QPointF(1, 1));
        painter->fillRect(text, QColor(0, 0, 0, 170));
        painter->setPen(colour);
        // The text is inset by the same margins that padded the backing.
        painter->drawText(text.adjusted(3, 2, -3, -2), Qt::AlignLeft | Qt::AlignTop, label);
    }
    painter->restore();
}

void ImageView::drawForeground(QPainter *painter, const QRectF &rect)
{
    QGraphicsView::drawForeground(painter, rect);
    // Skipped while the logo is up, because the scene rect then no longer matches the picture.
    if (!m_detections.isEmpty() && !m_showingLogo)
        paintDetections(painter);
    if (m_hasFaceFrames) {
        // In picture coordinates, so the squares match what the analytics measures.
        const QRectF picture = m_scene->sceneRect();
        // These are drawn with the view's transform, so the squares scale with the picture while
        // the cosmetic pen stays 2 px wide. Fractions 0.1 and 0.5 on a picture 720 px high give
        // squares of 72 px (green) and 360 px (red).
        const qreal side = qMin(picture.width(), picture.height());
        painter->save();
        const QColor colours[] = {QColor(0x00, 0xc9, 0x14), QColor(0xe8, 0x3a, 0x3a)};
        const float fractions[] = {m_minFace, m_maxFace};
        for (int i = 0; i < 2; ++i) {
            const qreal edge = side * qreal(fractions[i]);
            QPen pen(colours[i]);
            pen.setCosmetic(true);
            pen.setWidth(2);
            painter->setPen(pen);
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(QRectF(picture.center() - QPointF(edge / 2, edge / 2), QSizeF(edge, edge)));
        }
        painter->restore();
    }
    if (m_hasOverlay) {
        // The overlay covers the view, whatever the picture's scale.
        painter->save();
        painter->resetTransform();
        const QRect area = viewport()->rect();
        painter->fillRect(area, QColor(0, 0, 0, 160));
        QRect textArea = area;
        if (!m_overlayBackground.isNull()) {
            const QImage icon =
                m_overlayBackground.scaled(area.size() / 3, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            const QPoint topLeft(area.center().x() - icon.width() / 2, area.center().y() - icon.height());
            painter->drawImage(topLeft, icon);
            textArea.setTop(area.center().y() + 8);
        }
        QFont font = painter->font();
        // Long enough for the progress text to fit the width of a small preview.
        font.setPixelSize(qBound(12, area.width() / 24, 36));
        font.setBold(true);
        painter->setFont(font);
        painter->setPen(Qt::white);
        // Without an icon, the text is centred in the whole view. With an icon, it hangs from the
        // top of the lower half.
        painter->drawText(textArea, Qt::AlignHCenter | (m_overlayBackground.isNull() ? Qt::AlignVCenter : Qt::AlignTop),
                          m_overlayText);
        painter->restore();
    }
}
