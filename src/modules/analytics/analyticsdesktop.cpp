/*
 * Drives the analytics library through function pointers: loadLibrary() binds 13 required
 * functions, which throw when missing, and three optional ones, which stay null. start() builds a
 * parameter set from the constructor's server and directory values plus the caller's config, id
 * and key, then makes an analytics handle from it. restart() writes a new config into the same set
 * and remakes the handle, and stop() frees both, handle first. Status, frame and person queries go
 * through the handle, and a status read or a USB config sets the frame size that sizes the shared
 * image buffer.
 */
#include "modules/analytics/analyticsdesktop.h"

#include "common/logger.h"

#include <cmath>
#include <limits>

namespace {

// Face size as the library wants it: hundredths, truncated toward zero. The product is formed in double
// so that 0.29f (0.28999999...) gives 28. Values from the server are clamped rather than trusted.
int faceSizeKey(float size)
{
    // NaN becomes 0 and values beyond int's range saturate, so 3e8f gives int max; the rest
    // truncate toward zero, so -0.015f gives -1.
    const double hundredths = static_cast<double>(size) * 100.0;
    if (std::isnan(hundredths))
        return 0;
    if (hundredths >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (hundredths <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(hundredths);
}

template<typename Function>
void resolveInto(AnalyticsLibrary &library, Function &slot, const char *name)
{
    // resolveAs throws before the assignment, so a missing symbol leaves `slot` as it was.
    slot = library.resolveAs<Function>(name);
}

enum class PersonRead { Read, BrokenCount, Refused };

// Asks `call(size, words, &count)` for the persons' words, growing the buffer until they fit: the library tells
// how many persons there are also when its buffer is too small for them.
template<typename Call>
PersonRead readPersonWords(const Call &call, std::vector<int> &out)
{
    std::vector<std::int32_t> words(AnalyticsDesktop::InitialPersonWords, 0);
    for (;;) {
        int count = 0;
        const int rc = call(static_cast<int>(words.size()), words.data(), &count);
        // The count is checked on every round, also after a failed call, so a nonsense count never
        // sizes the buffer.
        if (count < 0 || count > AnalyticsDesktop::MaxPersons)
            return PersonRead::BrokenCount;
        const size_t needed = static_cast<size_t>(count) * AnalyticsDesktop::PersonWords;
        // When the buffer is too small it grows to exactly count × 9 words and the call is
        // repeated: 12 persons need 108 words against the first 90. This retry happens whatever
        // `rc` was.
        if (needed > words.size()) {
            words.resize(needed, 0);
            continue;
        }
        // Only once the buffer is big enough does a zero result count as a refusal.
        if (rc == 0)
            return PersonRead::Refused;
        // Only the words for `count` persons are kept, so 0 persons with a nonzero result give an
        // empty vector.
        out.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(needed));
        return PersonRead::Read;
    }
}

} // namespace

void LibraryObject::reset(void *object, Deleter deleter)
{
    // The old object is freed only when both it and a deleter are set; the new pair is stored
    // either way.
    if (m_object && m_deleter)
        m_deleter(m_object);
    m_object = object;
    m_deleter = deleter;
}

AnalyticsDesktop::AnalyticsDesktop(const QString &host, int port, const QString &dataDir, const QString &tempDir,
                                   bool option7, int option11, QSharedPointer<AnalyticsLibrary> library)
    : AnalyticsImpl(host, port, dataDir, tempDir, option7, option11), m_library(std::move(library))
{}

AnalyticsDesktop::~AnalyticsDesktop()
{
    // Handle and parameter set are freed through library functions while this object still holds
    // its share of the library; only then is that share released.
    stop();
    m_library.reset();
}

bool AnalyticsDesktop::loadLibrary(const QString &path)
{
    LOG_TRACE();
    // The library comes from the shared object given to the constructor; `path` plays no part.
    Q_UNUSED(path)
    if (!unloadLibrary()) {
        lastError = QStringLiteral("Could not load library because previos instance is not unloaded");
        LOG_ERROR(lastError);
        return false;
    }
    if (!m_library) {
        lastError = QStringLiteral("Could't load analytics lybrary. Library is null.");
        LOG_ERROR(lastError);
        return false;
    }
    try {
        AnalyticsLibrary &library = *m_library;
        resolveInto(library, m_newAnalytics, "new_Analytics_params");
        resolveInto(library, m_createParams, "create_params_analytics");
        resolveInto(library, m_deleteParams, "delete_params_analytics");
        resolveInto(library, m_setStr, "set_param_analytics_str");
        resolveInto(library, m_setInt, "set_param_analytics_int");
        resolveInto(library, m_setInt64, "set_param_analytics_int64");
        resolveInto(library, m_getStatus, "Analytics_getStatus");
        resolveInto(library, m_deleteAnalytics, "delete_Analytics");
        resolveInto(library, m_getImage, "Analytics_getImage");
        resolveInto(library, m_connectionStatus, "Analytics_getConnectionStatus");
        resolveInto(library, m_startMedia, "Analytics_startMediaByName");
        resolveInto(library, m_stopMedia, "Analytics_stopMediaByName");
        resolveInto(library, m_getPersons, "Analytics_getPersons");
        // The three optional functions go through QLibrary directly, which gives null instead of
        // throwing.
        m_framesAnalysed = reinterpret_cast<FramesAnalysedFn>(library.library().resolve("Analytics_framesAnalysed"));
        m_framesCaptured = reinterpret_cast<FramesCapturedFn>(library.library().resolve("Analytics_framesCaptured"));
        m_getAnalysedImage =
            reinterpret_cast<GetAnalysedImageFn>(library.library().resolve("Analytics_getAnalysedImage"));
    } catch (const AnalyticsLibraryException &e) {
        LOG_DEBUG(e.what());
        m_resolveError = QString::fromUtf8(e.what());
        lastError = QStringLiteral("Could not load library, some symbosl was not resolved.");
        LOG_ERROR(lastError);
        // Counts the required slots that hold a pointer now, whether set by this load or by an
        // earlier one.
        m_allResolved = resolvedFunctionCount() == 13;
        return false;
    }
    // Reached only when none of the 13 required resolutions threw.
    m_allResolved = true;
    return true;
}

int AnalyticsDesktop::resolvedFunctionCount() const
{
    // Only the 13 required slots are counted; the three optional ones never are.
    const bool resolved[] = {m_newAnalytics != nullptr,     m_createParams != nullptr,    m_deleteParams != nullptr,
                             m_setStr != nullptr,           m_setInt != nullptr,          m_setInt64 != nullptr,
                             m_getStatus != nullptr,        m_deleteAnalytics != nullptr, m_getImage != nullptr,
                             m_connectionStatus != nullptr, m_startMedia != nullptr,      m_stopMedia != nullptr,
                             m_getPersons != nullptr};
    int count = 0;
    for (const bool set : resolved)
        count += set ? 1 : 0;
    return count;
}

bool AnalyticsDesktop::isLibraryLoaded()
{
    LOG_TRACE();
    return m_allResolved;
}

bool AnalyticsDesktop::unloadLibrary()
{
    LOG_TRACE();
    stop();
    return true;
}

bool AnalyticsDesktop::start(const AnalyticsParameters &params)
{
    LOG_TRACE();
    // A second start needs a stop() first; restart() is the way to change config while running.
    if (m_analytics) {
        LOG_WARNING("Analytics::start called but analytics alredy started");
        return false;
    }
    if (!initAnalyticsParams()) {
        LOG_ERROR("Could not start analytics, beacause analytics params was not init");
        return false;
    }
    // If createAnalytics() then fails, the filled set stays in m_params until the next stop() or
    // start().
    setAnalyticsParameters(params);
    return createAnalytics();
}

bool AnalyticsDesktop::stop()
{
    LOG_TRACE();
    // Succeeds also with nothing to stop, which unloadLibrary() and the destructor rely on.
    if (!m_analytics)
        LOG_WARNING("Call Analytics::stop but analytics is not created");
    // A start or restart the library refused leaves its parameter set behind; it goes here too.
    m_analytics.reset();
    // Handle first, then the set it was made from.
    m_params.reset();
    return true;
}

bool AnalyticsDesktop::restart(const AnalyticsConfig &config)
{
    LOG_TRACE();
    if (!m_analytics) {
        LOG_ERROR("Analytics::restart called but analytics not created");
        return false;
    }
    // The new config goes into the set that start() filled, which is not rebuilt; only after that
    // is the old handle freed and a new one made from the set.
    setAnalyticsConfig(config);
    m_analytics.reset();
    // A failed create leaves no handle, so a later restart() fails and start() is needed again.
    return createAnalytics();
}

bool AnalyticsDesktop::startMedia(const char *name, int duration)
{
    LOG_TRACE();
    if (!m_analytics) {
        LOG_WARNING("startMedia call, but analytics was not created");
        return false;
    }
    // true means only that the call was made; what the library did with it is not looked at.
    m_startMedia(m_analytics.get(), name, duration);
    return true;
}

bool AnalyticsDesktop::stopMedia(const char *name)
{
    LOG_TRACE();
    if (!m_analytics) {
        LOG_WARNING("stopMedia call, but analytics was not created");
        return false;
    }
    m_stopMedia(m_analytics.get(), name);
    return true;
}

bool AnalyticsDesktop::isCameraOpened()
{
    LOG_TRACE();
    if (!m_analytics) {
        LOG_ERROR("Could not get camera status, analytics was not created");
        return false;
    }
    // getStatus() also stores the library's frame size, which later image reads size their buffer
    // by.
    return getStatus().cameraOpened;
}

AnalyticsDesktop::Status &AnalyticsDesktop::getStatus()
{
    int opened = 0;
    int second = 0;
    // No handle check here: its one caller, isCameraOpened(), has already made sure one exists.
    // Width and height are written straight into the members.
    m_getStatus(m_analytics.get(), &opened, &m_frameWidth, &m_frameHeight, &second);
    m_status = Status{opened != 0, m_frameWidth, m_frameHeight, second != 0};
    return m_status;
}

bool AnalyticsDesktop::prepareImageBuffer()
{
    if (!m_analytics) {
        LOG_ERROR("Could not get image, because analytics is not created");
        return false;
    }
    // The size comes from the library; a nonsense size must not turn into a wrong-sized buffer.
    const qint64 bytes = qint64(m_frameWidth) * m_frameHeight * 3;
    if (m_frameWidth <= 0 || m_frameHeight <= 0 || bytes > std::numeric_limits<int>::max()) {
        LOG_ERROR(QStringLiteral("Could not get image, invalid frame size %1x%2").arg(m_frameWidth).arg(m_frameHeight));
        return false;
    }
    m_imageBuffer.resize(static_cast<int>(bytes));
    return true;
}

bool AnalyticsDesktop::getImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format)
{
    if (!prepareImageBuffer())
        return false;
    m_getImage(m_analytics.get(), m_frameHeight, m_frameWidth, 1,
               reinterpret_cast<unsigned char *>(m_imageBuffer.data()));
    // The caller gets a pointer into this object, valid until the next image read overwrites or
    // resizes the buffer.
    buffer = &m_imageBuffer;
    width = m_frameWidth;
    height = m_frameHeight;
    format = QImage::Format_RGB888;
    return true;
}

bool AnalyticsDesktop::findsFacesInImages() { return m_getAnalysedImage != nullptr; }

bool AnalyticsDesktop::getAnalysedImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format,
                                        std::vector<int> &faces)
{
    // Without the optional function this always fails, as findsFacesInImages() tells in advance.
    if (!m_getAnalysedImage || !prepareImageBuffer())
        return false;
    // A retry after the buffer grew gets a newer frame with its own faces, which is as good.
    const PersonRead read = readPersonWords(
        [this](int size, std::int32_t *words, int *count) {
            // Each round writes a whole frame into m_imageBuffer along with the person words.
            return m_getAnalysedImage(m_analytics.get(), m_frameHeight, m_frameWidth, 1,
                                      reinterpret_cast<unsigned char *>(m_imageBuffer.data()), size, words, count);
        },
        faces);
    if (read == PersonRead::BrokenCount)
        LOG_ERROR("Could not get the analysed image: broken face count");
    // A refusal fails without a log line; only a broken count is logged.
    if (read != PersonRead::Read)
        return false;
    buffer = &m_imageBuffer;
    width = m_frameWidth;
    height = m_frameHeight;
    format = QImage::Format_RGB888;
    return true;
}

bool AnalyticsDesktop::getPersons(std::vector<int> &words)
{
    LOG_TRACE();
    if (!m_analytics) {
        LOG_ERROR("Could not get persons, analytics was not created");
        return false;
    }
    const auto call = [this](int size, std::int32_t *buffer, int *count) {
        return m_getPersons(m_analytics.get(), size, buffer, count);
    };
    // A broken count and a refusal both end in the same log line.
    if (readPersonWords(call, words) == PersonRead::Read)
        return true;
    LOG_ERROR("Could not get persons.");
    return false;
}

// Whatever size was stored last: the 640 × 480 default, a USB config's size or the last status
// read.
QSize AnalyticsDesktop::cameraSize() { return QSize(m_frameWidth, m_frameHeight); }

qint64 AnalyticsDesktop::framesAnalysed()
{
    // -1 when the library lacks the function or no analytics handle exists.
    if (!m_framesAnalysed || !m_analytics)
        return -1;
    return m_framesAnalysed(m_analytics.get());
}

qint64 AnalyticsDesktop::framesCaptured()
{
    if (!m_framesCaptured || !m_analytics)
        return -1;
    return m_framesCaptured(m_analytics.get());
}

bool AnalyticsDesktop::tryParameterSet()
{
    // The set is freed on success as well; only whether it could be made and filled is reported.
    const bool created = initAnalyticsParams();
    m_params.reset();
    return created;
}

bool AnalyticsDesktop::initAnalyticsParams()
{
    // A set left by a start the library refused is replaced, not leaked. Calling through a function that
    // was never resolved would crash; an unloaded binding cannot start.
    m_params.reset(resolvedFunctionCount() == 13 ? m_createParams() : nullptr, m_deleteParams);
    if (!m_params) {
        LOG_ERROR("Could not create analytics params");
        return false;
    }
    void *params = m_params.get();
    // Each toLocal8Bit() temporary lives until the end of its statement, so the library gets a
    // valid pointer for the whole call.
    m_setStr(params, ANALYTICS_KEY_SERVER_HOST, m_serverHost.toLocal8Bit().constData());
    m_setInt(params, ANALYTICS_KEY_SERVER_PORT, m_serverPort);
    m_setStr(params, ANALYTICS_KEY_DATA_DIR, m_dataDir.toLocal8Bit().constData());
    m_setStr(params, ANALYTICS_KEY_TEMP_DIR, m_tempDir.toLocal8Bit().constData());
    m_setInt(params, ANALYTICS_KEY_OPTION7, m_option7 ? 1 : 0);
    m_setInt(params, ANALYTICS_KEY_OPTION11, m_option11);
    return true;
}

void AnalyticsDesktop::setAnalyticsConfig(const AnalyticsConfig &config)
{
    // Needs a set from initAnalyticsParams(); start() and restart() both have one by the time they
    // get here.
    void *params = m_params.get();
    m_setInt(params, ANALYTICS_KEY_CAMERA_TYPE, config.cameraType);
    m_setInt(params, ANALYTICS_KEY_CAMERA_ROTATION, config.cameraRotation);
    m_setInt(params, ANALYTICS_KEY_ALLOW_EXTRA_DATA, config.allowSendExtraData ? 1 : 0);
    // 0.1f becomes 10.0000001 in double and is sent as 10.
    m_setInt(params, ANALYTICS_KEY_MIN_FACE_SIZE, faceSizeKey(config.minFaceSize));
    m_setInt(params, ANALYTICS_KEY_MAX_FACE_SIZE, faceSizeKey(config.maxFaceSize));
    if (config.cameraType == AnalyticsConfig::UsbCamera) {
        // Only a USB camera sets the frame size ahead of any status read; an IP camera gets just
        // its stream URL, and other types get neither.
        m_frameWidth = config.usbCameraConfig.cameraWidth;
        m_frameHeight = config.usbCameraConfig.cameraHeight;
        m_setInt(params, ANALYTICS_KEY_CAMERA_ID, config.usbCameraConfig.cameraId);
        m_setInt(params, ANALYTICS_KEY_CAMERA_WIDTH, m_frameWidth);
        m_setInt(params, ANALYTICS_KEY_CAMERA_HEIGHT, m_frameHeight);
    } else if (config.cameraType == AnalyticsConfig::IpCamera) {
        m_setStr(params, ANALYTICS_KEY_STREAM_URL, config.streamUrl.toLocal8Bit().constData());
    }
    // The video worker config is sent for every camera type.
    m_setStr(params, ANALYTICS_KEY_VIDEO_WORKER_CONFIG, config.videoWorkerConfig.toLocal8Bit().constData());
}

void AnalyticsDesktop::setAnalyticsParameters(const AnalyticsParameters &params)
{
    setAnalyticsConfig(params.config);
    // Config first, then id and key; restart() writes only the config part.
    m_setInt64(m_params.get(), ANALYTICS_KEY_ANALYTICS_ID, params.analyticsId);
    m_setStr(m_params.get(), ANALYTICS_KEY_ANALYTICS_KEY, params.analyticsKey.toLocal8Bit().constData());
}

bool AnalyticsDesktop::createAnalytics()
{
    // The deleter is stored even when the library returns null; the check below reads the stored
    // object.
    m_analytics.reset(m_newAnalytics(m_params.get()), m_deleteAnalytics);
    if (!m_analytics) {
        LOG_ERROR("Analytics is not created");
        return false;
    }
    return true;
}
