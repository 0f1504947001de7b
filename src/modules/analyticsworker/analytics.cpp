#include "modules/analyticsworker/analytics.h"

#include "modules/analyticsworker/faceblur.h"
#include "modules/analyticsworker/jpegencoder.h"

#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"
#include "modules/analytics/analyticsdesktop.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/metrics/metrics.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <cstring>
#include <utility>

namespace {
constexpr int PersonWords = 9;

float wordAsFloat(int word)
{
    float value = 0.0F;
    static_assert(sizeof(value) == sizeof(word), "person words carry 32-bit floats");
    std::memcpy(&value, &word, sizeof(value));
    return value;
}

// The binding's frame as an image, without copying; null when the buffer cannot hold the frame it claims.
QImage wrapFrame(const QByteArray *buffer, int width, int height, QImage::Format format)
{
    const qint64 rowBytes = qint64(width) * 3;
    if (!buffer || width <= 0 || height <= 0 || buffer->size() < rowBytes * height)
        return QImage();
    return QImage(reinterpret_cast<const uchar *>(buffer->constData()), width, height, int(rowBytes), format);
}

// `frame` at `size`, as the binding hands frames out: the same format, rows without padding.
void scaleFrame(const QImage &frame, QSize size, QByteArray &pixels)
{
    const QImage small =
        frame.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(frame.format());
    const int rowBytes = size.width() * 3;
    pixels.resize(qsizetype(rowBytes) * size.height());
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(pixels.data() + qsizetype(y) * rowBytes, small.constScanLine(y), size_t(rowBytes));
}

std::vector<PersonInfo> personsFromWords(const std::vector<int> &words)
{
    std::vector<PersonInfo> persons;
    persons.reserve(words.size() / PersonWords);
    for (size_t i = 0; i + PersonWords <= words.size(); i += PersonWords) {
        PersonInfo person;
        person.id = words[i];
        person.duration = words[i + 1];
        person.age = words[i + 2];
        person.gender = words[i + 3];
        person.emotion = words[i + 4];
        person.attentive = words[i + 5] != 0;
        person.size = wordAsFloat(words[i + 6]);
        person.x = wordAsFloat(words[i + 7]);
        person.y = wordAsFloat(words[i + 8]);
        persons.push_back(person);
    }
    return persons;
}
} // namespace

const QString Analytics::CannotBlurText =
    QStringLiteral("The analytics library cannot tell where the faces in its pictures are, so no screenshot is sent "
                   "while faces must be blurred");
const QString Analytics::NoAnalysedPictureText = QStringLiteral("No analysed picture yet, so no screenshot is sent");
const QString Analytics::FacesNotHiddenText =
    QStringLiteral("Not every face the analytics found could be hidden, so no screenshot is sent");

Analytics::Analytics(QString host, int port, QString dataDir, QString tempDir, bool option7, int option11,
                     int cameraCheckInterval, int pongInterval, QSharedPointer<AnalyticsLibrary> library)
    : m_cameraCheckInterval(cameraCheckInterval),
      m_impl(QSharedPointer<AnalyticsDesktop>::create(host, port, dataDir, tempDir, option7, option11, library))
{
    init(pongInterval);
}

Analytics::Analytics(QSharedPointer<AnalyticsImpl> impl, int cameraCheckInterval, int pongInterval)
    : m_cameraCheckInterval(cameraCheckInterval), m_impl(std::move(impl))
{
    init(pongInterval);
}

void Analytics::init(int pongInterval)
{
    // Children, so that moving the worker to its thread takes them along.
    m_cameraChekerTimer = QSharedPointer<QTimer>(new QTimer(this));
    m_healthTimer = QSharedPointer<QTimer>(new QTimer(this));
    // A stall must be seen within a second of the limit.
    m_healthTimer->setTimerType(Qt::PreciseTimer);
    m_pongTimer = QSharedPointer<QTimer>(new QTimer(this));
    m_previewTimer = QSharedPointer<QTimer>(new QTimer(this));
    m_imageServer = QSharedPointer<QLocalServer>(new QLocalServer(this));

    connect(m_cameraChekerTimer.data(), &QTimer::timeout, this, &Analytics::checkCameraStatus);
    connect(m_healthTimer.data(), &QTimer::timeout, this, &Analytics::checkCameraHealth);
    connect(m_pongTimer.data(), &QTimer::timeout, this, &Analytics::sendPong);
    connect(m_imageServer.data(), &QLocalServer::newConnection, this, &Analytics::connectImageClient);
    m_previewTimer->setSingleShot(true);
    connect(m_previewTimer.data(), &QTimer::timeout, this, &Analytics::getPreview);

    m_pongTimer->start(pongInterval);
    m_healthClock.start();
    CameraHealth::registerMetaType();
    qRegisterMetaType<ScreenshotDetails>("ScreenshotDetails");
    listenImageServer();
}

bool Analytics::listenImageServer()
{
    const QString name = Paths::localServerName(Constants::imageServerName);
    // Camera frames are personal data: only this user's processes may connect. A name with a folder is in our
    // private folder, which sees to that; a bare name (a named pipe) needs the server's own option. The option
    // is not set where it is not needed: it binds in a new folder and renames, a folder made and removed on
    // every start.
    if (!QDir::isAbsolutePath(name))
        m_imageServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (m_imageServer->listen(name))
        return true;
    // A run that was killed leaves its endpoint behind in our private folder.
    QLocalServer::removeServer(name);
    if (m_imageServer->listen(name))
        return true;
    LOG_ERROR(QStringLiteral("Image server failed to start ") + m_imageServer->errorString());
    QCoreApplication::exit(1);
    return false;
}

Analytics::~Analytics()
{
    LOG_TRACE();
    disconnectImageClient();
    m_imageServer->close();
    stop();
    m_impl->unloadLibrary();

    LOG_DEBUG_HERE("Remove image client");
    m_imageClient.reset();
    LOG_DEBUG_HERE("Remove image server");
    m_imageServer.reset();
    LOG_DEBUG_HERE("Remove previewTimer");
    m_previewTimer.reset();
    LOG_DEBUG_HERE("Remove pongTimer");
    m_pongTimer.reset();
    LOG_DEBUG_HERE("Remove cameraChekerTimer");
    m_cameraChekerTimer.reset();
    m_healthTimer.reset();
    LOG_DEBUG_HERE("Remove Analytics impl");
    m_impl.reset();
}

bool Analytics::isLibraryLoaded() { return m_impl->isLibraryLoaded(); }

void Analytics::start(AnalyticsParameters params)
{
    m_startedState = m_impl->start(params);
    m_framesCounted = 0;
    m_usbCamera = params.config.cameraType == AnalyticsConfig::UsbCamera;
    m_cameraId = params.config.usbCameraConfig.cameraId;
    m_cameraWatch.reset();
    if (!m_startedState) {
        LOG_ERROR("Could not start analytics");
        reportCameraHealth({});
    } else {
        m_cameraChekerTimer->start(m_cameraCheckInterval);
        m_healthTimer->start(m_healthSampleMs);
        // From now on the camera has its full time, not from the first tick.
        checkCameraHealth();
    }
    emit started(m_startedState != 0);
}

void Analytics::stop()
{
    countFramesAnalysed();
    m_startedState = !m_impl->stop();
    m_cameraChekerTimer->stop();
    m_healthTimer->stop();
    Metrics::setPersonsInView(0);
    m_cameraWatch.reset();
    reportCameraHealth({});
    emit started(m_startedState != 0);
}

void Analytics::restart(AnalyticsConfig config)
{
    countFramesAnalysed();
    m_startedState = m_impl->restart(config);
    m_framesCounted = 0;
    m_usbCamera = config.cameraType == AnalyticsConfig::UsbCamera;
    m_cameraId = config.usbCameraConfig.cameraId;
    m_cameraWatch.reset();
    emit started(m_startedState != 0);
}

void Analytics::startMedia(QString id, int duration) { m_impl->startMedia(id.toLocal8Bit().constData(), duration); }

void Analytics::stopMedia(QString id) { m_impl->stopMedia(id.toLocal8Bit().constData()); }

void Analytics::loadLibrary(QString path)
{
    if (m_impl->loadLibrary(path))
        emit libraryLoaded(true);
    else
        emit libraryLoadingError(m_impl->lastError);
}

void Analytics::unloadLibrary()
{
    if (m_impl->unloadLibrary())
        emit libraryLoaded(false);
    else
        emit libraryUnloadingError();
}

void Analytics::checkCameraStatus()
{
    countFramesAnalysed();
    emit cameraStatusResponse(m_impl->isCameraOpened());
}

void Analytics::checkCameraHealth() { sampleCameraHealth(m_impl->isCameraOpened()); }

void Analytics::sampleCameraHealth(bool opened)
{
    CameraSample sample;
    sample.nowMs = m_healthClock.elapsed();
    sample.present = opened && (!m_usbCamera || Platform::cameraNodePresent(m_cameraId));
    if (sample.present) {
        sample.frames = m_impl->framesCaptured();
        // Only a picture that may have changed is looked at.
        QByteArray *buffer = nullptr;
        int width = 0;
        int height = 0;
        QImage::Format format = QImage::Format_Invalid;
        if (m_cameraWatch.wantsPicture(sample.frames) && m_impl->getImage(buffer, width, height, format) && buffer) {
            sample.hasPicture = true;
            sample.picture = qHashBits(buffer->constData(), size_t(buffer->size()));
        }
    }
    reportCameraHealth(m_cameraWatch.update(sample));
}

void Analytics::reportCameraHealth(const CameraHealth &health)
{
    Metrics::setCameraHealth(static_cast<int>(health.state), health.fps);
    emit cameraHealthResponse(health);
}

void Analytics::countFramesAnalysed()
{
    const qint64 frames = m_impl->framesAnalysed();
    if (frames < 0)
        return;
    // Fewer than last time: a new instance that counts from zero.
    Metrics::addFramesAnalysed(static_cast<quint64>(frames >= m_framesCounted ? frames - m_framesCounted : frames));
    m_framesCounted = frames;
}

void Analytics::sendPong() { emit pong(); }

void Analytics::getPersons()
{
    std::vector<int> words;
    std::vector<PersonInfo> persons;
    if (m_impl->getPersons(words))
        persons = personsFromWords(words);
    Metrics::setPersonsInView(static_cast<int>(persons.size()));
    countFramesAnalysed();
    emit getPersonsResponse(persons, m_impl->cameraSize());
}

void Analytics::getImageBuffer(bool blurFaces, bool blurPicture)
{
    LOG_TRACE();
    QByteArray jpeg;
    QByteArray *buffer = nullptr;
    int width = 0;
    int height = 0;
    ScreenshotDetails details;
    details.blurred = blurFaces || blurPicture;
    QImage::Format format = QImage::Format_Invalid;
    std::vector<int> words;
    // The faces come from the very frame that goes out, never from an older one.
    if (m_impl->findsFacesInImages() && m_impl->getAnalysedImage(buffer, width, height, format, words)) {
        const std::vector<PersonInfo> found = personsFromWords(words);
        details.faces = static_cast<int>(found.size());
        if (blurFaces) {
            const double scale = UnfoundFacePx / (DetectorFloor * width);
            if (scale < 1.0 && buffer) {
                const QSize small(qMax(1, qRound(width * scale)), qMax(1, qRound(height * scale)));
                scaleFrame(wrapFrame(buffer, width, height, format), small, m_screenshotPixels);
                buffer = &m_screenshotPixels;
                width = small.width();
                height = small.height();
                details.scaled = true;
            }
            if (FaceBlur::apply(*buffer, QSize(width, height), found) < details.faces) {
                LOG_WARNING(FacesNotHiddenText);
                emit imageBufferRefused(FacesNotHiddenText);
                return;
            }
        }
    } else if (blurFaces) {
        const QString reason = m_impl->findsFacesInImages() ? NoAnalysedPictureText : CannotBlurText;
        LOG_WARNING(reason);
        emit imageBufferRefused(reason);
        return;
    } else if (!m_impl->getImage(buffer, width, height, format)) {
        buffer = nullptr;
    }
    if (buffer && blurPicture)
        FaceBlur::applyToPicture(*buffer, QSize(width, height));
    // The library delivers blue first; the screenshot goes out in true colours.
    if (buffer)
        JpegEncoder::append(wrapFrame(buffer, width, height, format), ScreenshotJpegQuality,
                            format == QImage::Format_RGB888, jpeg);
    if (!jpeg.isEmpty()) {
        details.width = width;
        details.height = height;
    }
    emit imageBufferResponse(QString::fromLatin1(jpeg.toBase64()), details);
}

bool Analytics::encodePreviewFrame(bool *repeated)
{
    *repeated = false;
    m_previewIsNew = false;
    QByteArray *buffer = nullptr;
    int width = 0;
    int height = 0;
    QImage::Format format = QImage::Format_Invalid;
    if (!m_impl->getImage(buffer, width, height, format)) {
        m_previewPixels.clear();
        return false;
    }
    if (m_previewIntervalMs > 0 && buffer) {
        const bool same = m_previewPixels.size() == buffer->size() &&
                          std::memcmp(m_previewPixels.constData(), buffer->constData(), size_t(buffer->size())) == 0;
        if (same && !(m_previewSent.isValid() && m_previewSent.elapsed() >= m_previewRepeatMs)) {
            *repeated = true;
            return true;
        }
        m_previewIsNew = !same;
        if (!same) {
            // A copy of our own: the binding refills its buffer in place.
            m_previewPixels.resize(buffer->size());
            std::memcpy(m_previewPixels.data(), buffer->constData(), size_t(buffer->size()));
        }
    }
    // Pixels go out as the library delivers them; the preview swaps red and blue after decoding.
    const QImage image = wrapFrame(buffer, width, height, format);
    if (image.isNull())
        return false;

    // The frame buffer keeps its capacity between frames; the length is filled in once the JPEG is known.
    m_frame.resize(FrameHeaderBytes);
    if (!JpegEncoder::append(image, PreviewJpegQuality, false, m_frame))
        return false;
    qToBigEndian(qint32(m_frame.size() - FrameHeaderBytes), m_frame.data());
    return true;
}

void Analytics::getPreview()
{
    if (!m_imageClient) {
        LOG_ERROR("Image client is not created. Can't get preview");
        return;
    }
    // A request is any arrival of bytes, however many.
    if (m_imageClient->bytesAvailable() > 0) {
        ++m_pendingRequests;
        m_imageClient->readAll();
    }
    if (m_pendingRequests <= 0)
        return;
    if (m_previewIntervalMs > 0 && m_previewSent.isValid()) {
        // Looking for the next picture only shortly before the source is due to give it saves copies of
        // pictures the client already has.
        const int gateMs = qBound(m_previewIntervalMs, m_sourceIntervalMs - PreviewPollMs, MaxPreviewGateMs);
        const qint64 waitMs = gateMs - m_previewSent.elapsed();
        if (waitMs > 0) {
            m_previewTimer->start(int(waitMs));
            return;
        }
    }

    bool repeated = false;
    const bool hasFrame = encodePreviewFrame(&repeated);
    if (m_imageClient->state() != QLocalSocket::ConnectedState || !m_imageClient->isValid() ||
        !m_imageClient->isOpen()) {
        disconnectImageClient();
        return;
    }
    // A client that keeps asking without reading would make the unsent frames grow without end.
    if (m_imageClient->bytesToWrite() > m_maxUnsentPreviewBytes) {
        LOG_ERROR("Image client does not read its frames");
        disconnectImageClient();
        return;
    }
    if (repeated) {
        m_previewTimer->start(PreviewPollMs);
        return;
    }
    if (hasFrame) {
        m_imageClient->write(m_frame);
        Metrics::countPreviewFrame();
    } else
        m_imageClient->write(QByteArray(FrameHeaderBytes, '\0'));
    m_pendingRequests = 0;
    if (m_previewIsNew && m_previewSent.isValid()) {
        const int interval = int(qMin<qint64>(m_previewSent.elapsed(), MaxPreviewGateMs * 2));
        m_sourceIntervalMs = m_sourceIntervalMs > 0 ? (3 * m_sourceIntervalMs + interval) / 4 : interval;
    }
    m_previewSent.start();
    if (m_imageClient->bytesAvailable() >= FrameHeaderBytes)
        QTimer::singleShot(0, this, &Analytics::getPreview);
}

void Analytics::connectImageClient()
{
    disconnectImageClient();
    // A new client gets its first frame without asking, and at once.
    m_pendingRequests = 1;
    m_previewSent.invalidate();
    m_previewPixels.clear();
    m_sourceIntervalMs = 0;
    m_previewTimer->stop();
    m_imageClient = QSharedPointer<QLocalSocket>(m_imageServer->nextPendingConnection());
    if (!m_imageClient)
        return;
    connect(m_imageClient.data(), &QLocalSocket::disconnected, this, &Analytics::disconnectImageClient);
    connect(m_imageClient.data(), &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        LOG_ERROR("Image client occured with error");
        disconnectImageClient();
    });
    connect(m_imageClient.data(), &QLocalSocket::readyRead, this, &Analytics::getPreview);
    // One client at a time: a new one replaces the old.
    Metrics::setPreviewClients(1);
    getPreview();
}

void Analytics::disconnectImageClient()
{
    LOG_TRACE();
    if (!m_imageClient)
        return;
    LOG_INFO("Dissconnect image client");
    m_previewTimer->stop();
    m_imageClient->disconnect();
    m_imageClient->abort();
    Metrics::setPreviewClients(0);
}
