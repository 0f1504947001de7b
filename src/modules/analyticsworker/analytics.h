#pragma once

#include "common/analyticsconfig.h"
#include "common/camerahealth.h"
#include "common/personinfo.h"
#include "common/screenshotdetails.h"
#include "modules/analytics/analyticsparameters.h"
#include "modules/analyticsworker/camerawatch.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSharedPointer>
#include <QSize>
#include <QString>

#include <vector>

class AnalyticsImpl;
class AnalyticsLibrary;
class QLocalServer;
class QLocalSocket;
class QTimer;

// The analytics worker: the one place that calls the analytics library. It lives in a thread of its own,
// takes requests as queued slot calls, answers with signals, proves its thread alive with a regular pong
// and serves preview frames to one local client over the image channel.
class Analytics : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Analytics)

public:
    static constexpr int CameraCheckIntervalMs = 3000;
    // A third of the client's 65000 ms thread watchdog, so two lost pongs are still tolerated.
    static constexpr int PongIntervalMs = 65000 / 3;
    static constexpr int PreviewJpegQuality = 80;
    static constexpr int ScreenshotJpegQuality = 100;
    // The smallest face the library finds, as a fraction of the picture's width. A screenshot that hides faces
    // is made so small that a face just under it is at most UnfoundFacePx wide: too small to recognise,
    // though the library did not see it to blur it.
    static constexpr double DetectorFloor = 0.10;
    static constexpr int UnfoundFacePx = 16;
    // Every preview frame starts with its JPEG length as a big-endian 32-bit integer.
    static constexpr int FrameHeaderBytes = 4;
    // Frames the client has asked for but not read stay in this process; beyond this the client is dropped.
    static constexpr qint64 MaxUnsentPreviewBytes = 16 * 1024 * 1024;
    // The preview asks again as soon as a frame arrives, far more often than a camera gives pictures
    // (25-30 a second): answers are at least this far apart, and a picture the client already has is not
    // sent again but looked for anew after the poll interval.
    static constexpr int PreviewIntervalMs = 20;
    static constexpr int PreviewPollMs = 8;
    // However slow the source seemed, a new picture is looked for at least this often.
    static constexpr int MaxPreviewGateMs = 50;
    // A picture that does not change still goes out this often: a waiting client hears from us, and a
    // preview that stopped can close its connection after the frame in flight.
    static constexpr int PreviewRepeatMs = 1000;
    // The camera's health is judged this often, on a timer of its own: the camera check is as long as the
    // no-frames limit, and would report a stall up to a whole interval late.
    static constexpr int HealthSampleMs = 1000;
    // Why a screenshot is refused while faces must be blurred.
    static const QString CannotBlurText;
    static const QString NoAnalysedPictureText;
    static const QString FacesNotHiddenText;

    Analytics(QString host, int port, QString dataDir, QString tempDir, bool option7, int option11,
              int cameraCheckInterval, int pongInterval, QSharedPointer<AnalyticsLibrary> library);
    // Tests hand in a binding of their own.
    Analytics(QSharedPointer<AnalyticsImpl> impl, int cameraCheckInterval, int pongInterval);
    ~Analytics() override;

    bool isLibraryLoaded();
    // Tests use a small limit to reach it quickly.
    void setMaxUnsentPreviewBytes(qint64 bytes) { m_maxUnsentPreviewBytes = bytes; }
    // 0 answers every request at once, with every frame, repeated or not (the preview benchmark's raw path).
    void setCameraWatch(const CameraWatchSettings &settings, int sampleMs = HealthSampleMs)
    {
        m_cameraWatch = CameraWatch(settings);
        m_healthSampleMs = sampleMs;
    }
    void setPreviewIntervalMs(int intervalMs, int repeatMs = PreviewRepeatMs)
    {
        m_previewIntervalMs = intervalMs;
        m_previewRepeatMs = repeatMs;
    }

signals:
    void imageBufferResponse(QString image, ScreenshotDetails details);
    // No picture goes out, for the reason given; there is no imageBufferResponse.
    void imageBufferRefused(QString reason);
    void cameraStatusResponse(bool);
    // Every HealthSampleMs while analytics run, and when they start or stop.
    void cameraHealthResponse(CameraHealth health);
    void started(bool);
    void libraryLoaded(bool);
    void libraryLoadingError(QString error);
    void libraryUnloadingError();
    void getPersonsResponse(std::vector<PersonInfo> data, QSize cameraSize);
    void pong();

public slots:
    void start(AnalyticsParameters params);
    void stop();
    void restart(AnalyticsConfig config);
    void startMedia(QString id, int duration);
    void stopMedia(QString id);
    void getPreview();
    // Whether faces, or the whole picture, must be hidden comes with each request: the settings may change while
    // analytics run.
    void getImageBuffer(bool blurFaces, bool blurPicture = false);
    void getPersons();
    void loadLibrary(QString path);
    void unloadLibrary();

private slots:
    void connectImageClient();
    void disconnectImageClient();
    void checkCameraStatus();
    void checkCameraHealth();
    void sendPong();

private:
    void init(int pongInterval);
    bool listenImageServer();
    // Encodes the current frame into m_frame behind its length; false when there is no image. With pacing on,
    // a frame equal to the last one sent is not encoded and `repeated` is set.
    bool encodePreviewFrame(bool *repeated);
    // The library counts per analytics instance; the metrics page gets what is new since the last look.
    void countFramesAnalysed();
    // Judges the camera from what the library says (`opened`, its frame count, a digest of its picture).
    void sampleCameraHealth(bool opened);
    void reportCameraHealth(const CameraHealth &health);

    int m_cameraCheckInterval = CameraCheckIntervalMs;
    int m_pendingRequests = 0;
    qint64 m_maxUnsentPreviewBytes = MaxUnsentPreviewBytes;
    int m_previewIntervalMs = PreviewIntervalMs;
    int m_previewRepeatMs = PreviewRepeatMs;
    QElapsedTimer m_previewSent;
    // The pixels of the last frame sent, to tell a new picture from a repeated one.
    QByteArray m_previewPixels;
    bool m_previewIsNew = false;
    // How far apart the source's new pictures came, smoothed; 0 until known.
    int m_sourceIntervalMs = 0;
    QByteArray m_frame;
    // A screenshot made smaller than the camera's picture.
    QByteArray m_screenshotPixels;
    QSharedPointer<AnalyticsImpl> m_impl;
    int m_startedState = 0;
    qint64 m_framesCounted = 0;
    CameraWatch m_cameraWatch;
    QElapsedTimer m_healthClock;
    int m_healthSampleMs = HealthSampleMs;
    // A USB camera is also gone when its device node is.
    bool m_usbCamera = false;
    int m_cameraId = 0;
    QSharedPointer<QLocalServer> m_imageServer;
    QSharedPointer<QLocalSocket> m_imageClient;
    QSharedPointer<QTimer> m_cameraChekerTimer;
    QSharedPointer<QTimer> m_healthTimer;
    QSharedPointer<QTimer> m_pongTimer;
    QSharedPointer<QTimer> m_previewTimer;
};
