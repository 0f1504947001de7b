#pragma once

#include "gui/widgets/imageview.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QImage>
#include <QLocalSocket>
#include <QSharedPointer>

class ClientPreviewReplica;
class QRemoteObjectNode;
class QTimer;

// The live camera picture. It reads the JPEG frames that the analytics worker serves on the image channel,
// decodes them on the thread pool and shows them; without a picture it shows the logo. It runs only while
// the client reports a working camera and the widget is needed (visible).
class KestrelonPreview : public ImageView
{
    Q_OBJECT
    Q_DISABLE_COPY(KestrelonPreview)

public:
    static constexpr int ReplicaWaitMs = 5000;
    static constexpr int LogoHeight = 160;
    static constexpr int ConnectTimeoutMs = 30000;
    static constexpr int RetryIntervalMs = 1000;
    static constexpr int FrameHeaderBytes = 4;
    // Far above any camera frame; a larger length means the stream is out of step.
    static constexpr qint32 MaxFrameBytes = 64 * 1024 * 1024;
    // How often "Show detections" asks the client for the persons: about as often as the analysis runs.
    static constexpr int DetectionsIntervalMs = 100;

    // Without a node the preview has no replica and is driven through its slots alone.
    explicit KestrelonPreview(QRemoteObjectNode *node, QWidget *parent = nullptr);
    ~KestrelonPreview() override;

    // Tests point the preview at a server of their own and shorten the retry.
    void setServerName(const QString &name) { m_serverName = name; }
    QString serverName() const { return m_serverName; }
    void setRetryInterval(int ms);
    void setConnectTimeout(int ms);
    void setDetectionsInterval(int ms);

    bool isPreviewing() const { return m_previewing; }
    bool isSourceStarted() const { return m_sourceStarted; }
    bool isPreviewNeeded() const { return m_previewNeeded; }
    QLocalSocket::LocalSocketState socketState() const { return m_socket->state(); }
    int connectAttempts() const { return m_connectAttempts; }
    int requestsSent() const { return m_requestsSent; }
    bool showsDetections() const { return m_showDetections; }

public slots:
    void requestForImage();
    void receiveImage();
    void startPreview();
    void stopPreview();
    void sourceStart();
    void sourceStop();
    void setNeedPreview(bool isNeed);
    void readJPEG(int bufferNum);
    void drawFrame(QImage img);
    void drawLogo();
    // Draws each person the analytics sees over the picture while previewing; off by default.
    void setShowDetections(bool show);
    void receiveDetections(QSize cameraSize, QVector<PersonInfo> persons);

private slots:
    void socketConnected();
    void socketFailed();
    void socketDisconnected();

private:
    using ImageView::drawLogo;
    void closeImageClient();
    void scheduleRetry();
    void decodeFinished();
    void startDecode(int bufferNum);
    bool isRepeat(int bufferNum) const;
    void abandonStream(const char *reason);
    void requestDetections();
    void updateDetectionsPolling();
    QImage logo() const override;

    QSharedPointer<ClientPreviewReplica> m_replica;
    QString m_serverName;

    bool m_sourceStarted = false;
    bool m_previewNeeded = false;
    bool m_previewing = false;
    bool m_headerRead = false;
    qint32 m_frameLength = 0;

    QLocalSocket *m_socket = nullptr;
    QTimer *m_retryTimer = nullptr;
    QTimer *m_connectTimer = nullptr;
    QTimer *m_detectionsTimer = nullptr;
    bool m_showDetections = false;

    // Double buffering: the GUI thread fills one buffer while the pool decodes the other. The GUI thread never
    // waits for a decode: with one buffer decoding and the other queued, the next frame stays in the socket.
    QByteArray m_buffers[2];
    QImage m_pictures[2];
    QSize m_decodeSizes[2];
    int m_bufferIndex = 0;
    bool m_decodeRunning = false;
    int m_decodingIndex = 0;
    int m_queuedIndex = -1;
    // The buffer of the last frame taken for decoding (it keeps its bytes until the next frame taken replaces it)
    // and the size it was decoded for. A camera gives 25-30 pictures a second and the preview asks far more
    // often, so most frames are the same picture again: those are not decoded.
    int m_lastTakenIndex = -1;
    QSize m_lastTakenSize;
    QFuture<void> m_decodeJob;
    QFutureWatcher<void> m_decodeWatcher;

    const QByteArray m_request = QByteArray(1, '\0');
    int m_connectAttempts = 0;
    int m_requestsSent = 0;
};
