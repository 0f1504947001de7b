#include "gui/widgets/kestrelonpreview.h"

#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"
#include "gui/resources/guiresources.h"
#include "gui/widgets/previewdecoder.h"
#include "rep_clientpreview_replica.h"

#include <QRemoteObjectNode>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

KestrelonPreview::KestrelonPreview(QRemoteObjectNode *node, QWidget *parent)
    : ImageView(parent), m_serverName(Paths::localServerName(Constants::imageServerName))
{
    m_socket = new QLocalSocket(this);
    connect(m_socket, &QLocalSocket::connected, this, &KestrelonPreview::socketConnected);
    connect(m_socket, &QLocalSocket::errorOccurred, this, &KestrelonPreview::socketFailed);
    connect(m_socket, &QLocalSocket::disconnected, this, &KestrelonPreview::socketDisconnected);

    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(RetryIntervalMs);
    connect(m_retryTimer, &QTimer::timeout, this, &KestrelonPreview::startPreview);

    // A connection the server never accepts is given up without holding the GUI thread.
    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    m_connectTimer->setInterval(ConnectTimeoutMs);
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_socket->state() != QLocalSocket::ConnectingState)
            return;
        m_socket->abort();
        LOG_ERROR("Could not connect to image sever");
        scheduleRetry();
    });

    connect(&m_decodeWatcher, &QFutureWatcher<void>::finished, this, &KestrelonPreview::decodeFinished);

    m_detectionsTimer = new QTimer(this);
    m_detectionsTimer->setInterval(DetectionsIntervalMs);
    connect(m_detectionsTimer, &QTimer::timeout, this, &KestrelonPreview::requestDetections);

    if (node) {
        m_replica.reset(node->acquire<ClientPreviewReplica>());
        if (!m_replica->waitForSource(ReplicaWaitMs))
            LOG_ERROR("Could not connect to remote node");
        connect(m_replica.data(), &ClientPreviewReplica::startPreview, this, &KestrelonPreview::sourceStart,
                Qt::UniqueConnection);
        connect(m_replica.data(), &ClientPreviewReplica::stopPreview, this, &KestrelonPreview::sourceStop,
                Qt::UniqueConnection);
        connect(m_replica.data(), &ClientPreviewReplica::detectionsResponse, this,
                &KestrelonPreview::receiveDetections);
        // The camera may have been working before this replica existed; ask rather than wait for the next change.
        connect(m_replica.data(), &QRemoteObjectReplica::initialized, this, [this] { m_replica->notifyPreview(); });
        if (m_replica->isInitialized())
            m_replica->notifyPreview();
    }
    drawLogo();
}

KestrelonPreview::~KestrelonPreview()
{
    // The pool job writes into this object's buffers.
    m_decodeJob.waitForFinished();
    m_socket->disconnect(this);
}

void KestrelonPreview::setRetryInterval(int ms) { m_retryTimer->setInterval(ms); }

void KestrelonPreview::setConnectTimeout(int ms) { m_connectTimer->setInterval(ms); }

void KestrelonPreview::setDetectionsInterval(int ms) { m_detectionsTimer->setInterval(ms); }

void KestrelonPreview::drawLogo()
{
    // The picture is gone from the screen; the next frame is drawn even when it is the same one.
    m_lastTakenIndex = -1;
    ImageView::drawLogo(QImage());
    updateDetectionsPolling();
}

QImage KestrelonPreview::logo() const
{
    // Rendered once for all previews, when the first of them is shown: a hidden preview never needs it.
    static const QImage rendered = GuiResources::pixmapForHeight(QStringLiteral(":/logo"), LogoHeight).toImage();
    const QImage given = ImageView::logo();
    return given.isNull() ? rendered : given;
}

void KestrelonPreview::setShowDetections(bool show)
{
    m_showDetections = show;
    updateDetectionsPolling();
}

void KestrelonPreview::updateDetectionsPolling()
{
    if (m_showDetections && m_previewing) {
        if (!m_detectionsTimer->isActive()) {
            m_detectionsTimer->start();
            requestDetections();
        }
        return;
    }
    m_detectionsTimer->stop();
    clearDetections();
}

void KestrelonPreview::requestDetections()
{
    if (m_replica)
        m_replica->notifyDetections();
}

void KestrelonPreview::receiveDetections(QSize cameraSize, QVector<PersonInfo> persons)
{
    Q_UNUSED(cameraSize)
    // An answer that arrives after the box was cleared or the picture went away is not drawn.
    if (m_showDetections && m_previewing)
        setDetections(persons);
}

void KestrelonPreview::sourceStart()
{
    m_sourceStarted = true;
    startPreview();
}

void KestrelonPreview::sourceStop()
{
    m_sourceStarted = false;
    stopPreview();
}

void KestrelonPreview::setNeedPreview(bool isNeed)
{
    m_previewNeeded = isNeed;
    if (isNeed)
        startPreview();
    else
        stopPreview();
}

void KestrelonPreview::startPreview()
{
    LOG_TRACE();
    if (!m_sourceStarted || !m_previewNeeded || m_previewing)
        return;
    if (m_socket->state() == QLocalSocket::ConnectingState)
        return;
    m_retryTimer->stop();
    m_headerRead = false;
    m_queuedIndex = -1;
    m_socket->abort();
    ++m_connectAttempts;
    // Never waits: the outcome arrives as connected() or errorOccurred().
    m_connectTimer->start();
    m_socket->connectToServer(m_serverName, QIODevice::ReadWrite);
}

void KestrelonPreview::socketConnected()
{
    m_connectTimer->stop();
    // Stopped or no longer needed while the connection was being made.
    if (!m_sourceStarted || !m_previewNeeded) {
        m_socket->abort();
        return;
    }
    m_previewing = true;
    connect(m_socket, &QLocalSocket::readyRead, this, &KestrelonPreview::receiveImage, Qt::UniqueConnection);
    LOG_INFO("Preview strated");
    updateDetectionsPolling();
    // The server sends a new client its first frame unasked; it may already be here.
    if (m_socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &KestrelonPreview::receiveImage);
}

void KestrelonPreview::socketFailed()
{
    // Errors of an established connection end in disconnected(); only a failed attempt is retried here.
    if (!m_connectTimer->isActive())
        return;
    m_connectTimer->stop();
    LOG_ERROR("Could not connect to image sever");
    scheduleRetry();
}

void KestrelonPreview::socketDisconnected()
{
    if (!m_previewing)
        return;
    // The server went away under a running preview: show the logo and connect again while still wanted.
    m_previewing = false;
    drawLogo();
    LOG_WARNING("Image server closed the preview");
    scheduleRetry();
}

void KestrelonPreview::scheduleRetry()
{
    if (m_sourceStarted && m_previewNeeded)
        m_retryTimer->start();
}

void KestrelonPreview::stopPreview()
{
    LOG_TRACE();
    m_retryTimer->stop();
    if (m_socket->state() == QLocalSocket::ConnectingState) {
        m_connectTimer->stop();
        m_socket->abort();
    }
    if (!m_previewing)
        return;
    m_previewing = false;
    drawLogo();
    LOG_INFO("Preview stopped");
    // The reader closes the connection once the frame in flight is in.
}

void KestrelonPreview::requestForImage()
{
    m_socket->write(m_request);
    m_socket->flush();
    ++m_requestsSent;
}

void KestrelonPreview::receiveImage()
{
    if (!m_headerRead) {
        if (m_socket->bytesAvailable() < FrameHeaderBytes)
            return;
        char header[FrameHeaderBytes];
        m_socket->read(header, FrameHeaderBytes);
        m_frameLength = qFromBigEndian<qint32>(header);
        if (m_frameLength < 0 || m_frameLength > MaxFrameBytes) {
            abandonStream("Image channel sent a bad frame length");
            return;
        }
        m_headerRead = true;
        // Asking now lets the server prepare the next frame while this one is still arriving.
        if (m_previewing)
            requestForImage();
    }
    if (m_socket->bytesAvailable() < m_frameLength)
        return;
    if (!m_previewing) {
        // The frame in flight is in and nobody will look at it.
        m_headerRead = false;
        closeImageClient();
        return;
    }
    if (m_frameLength > 0) {
        // Both buffers busy: the frame waits in the socket until the running decode ends.
        if (m_queuedIndex >= 0)
            return;
        const int index = m_decodeRunning ? 1 - m_decodingIndex : m_bufferIndex;
        QByteArray &buffer = m_buffers[index];
        buffer.resize(m_frameLength);
        m_socket->read(buffer.data(), m_frameLength);
        if (!isRepeat(index)) {
            m_lastTakenIndex = index;
            m_lastTakenSize = viewport()->size() * devicePixelRatioF();
            m_bufferIndex = 1 - index;
            if (m_decodeRunning)
                m_queuedIndex = index;
            else
                startDecode(index);
        }
    }
    // A length of 0: the server had no picture, nothing to draw.
    m_headerRead = false;
    if (m_socket->bytesAvailable() > FrameHeaderBytes - 1)
        QTimer::singleShot(0, this, &KestrelonPreview::receiveImage);
}

bool KestrelonPreview::isRepeat(int bufferNum) const
{
    // A frame is never read into the buffer of the last one taken: that one is decoding, queued or done.
    return m_lastTakenIndex >= 0 && m_lastTakenIndex != bufferNum &&
           m_buffers[bufferNum] == m_buffers[m_lastTakenIndex] &&
           m_lastTakenSize == viewport()->size() * devicePixelRatioF();
}

void KestrelonPreview::startDecode(int bufferNum)
{
    m_decodeSizes[bufferNum] = viewport()->size() * devicePixelRatioF();
    m_decodingIndex = bufferNum;
    m_decodeRunning = true;
    m_decodeJob = QtConcurrent::run(QThreadPool::globalInstance(), [this, bufferNum] { readJPEG(bufferNum); });
    m_decodeWatcher.setFuture(m_decodeJob);
}

void KestrelonPreview::decodeFinished()
{
    if (!m_decodeRunning || !m_decodeJob.isFinished())
        return;
    m_decodeRunning = false;
    // The next decode starts before this picture is drawn, so the pool works while the GUI thread paints.
    QImage picture = std::move(m_pictures[m_decodingIndex]);
    if (m_queuedIndex >= 0) {
        const int next = m_queuedIndex;
        m_queuedIndex = -1;
        startDecode(next);
    }
    drawFrame(std::move(picture));
    // A frame may be waiting in the socket for a free buffer.
    if (m_headerRead || m_socket->bytesAvailable() > FrameHeaderBytes - 1)
        receiveImage();
}

void KestrelonPreview::abandonStream(const char *reason)
{
    LOG_ERROR(reason);
    m_headerRead = false;
    const bool wasPreviewing = m_previewing;
    m_previewing = false;
    closeImageClient();
    if (wasPreviewing)
        drawLogo();
    scheduleRetry();
}

void KestrelonPreview::closeImageClient()
{
    LOG_TRACE();
    disconnect(m_socket, &QLocalSocket::readyRead, this, &KestrelonPreview::receiveImage);
    m_socket->abort();
}

void KestrelonPreview::readJPEG(int bufferNum)
{
    // Decoded straight to the size on screen, red and blue swapped back from the library's order.
    m_pictures[bufferNum] = PreviewDecoder::decode(m_buffers[bufferNum], m_decodeSizes[bufferNum]);
}

void KestrelonPreview::drawFrame(QImage img)
{
    // After a stop the logo stays up; a late frame must not cover it.
    if (!m_previewing)
        return;
    draw(std::move(img));
}
