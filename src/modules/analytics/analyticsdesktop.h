#pragma once

#include "analytics_api.h"
#include "modules/analytics/analyticsimpl.h"
#include "modules/analytics/analyticslibrary.h"

#include <QSharedPointer>

#include <atomic>
#include <cstdint>

// An object the analytics library handed out (a parameter set or an analytics handle), freed through the
// library's own delete function exactly once: when it is replaced, reset or goes out of scope.
class LibraryObject
{
public:
    using Deleter = void (*)(void *);

    LibraryObject() = default;
    ~LibraryObject() { reset(); }
    LibraryObject(const LibraryObject &) = delete;
    LibraryObject &operator=(const LibraryObject &) = delete;

    void reset(void *object = nullptr, Deleter deleter = nullptr);
    void *get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    void *m_object = nullptr;
    Deleter m_deleter = nullptr;
};

// The analytics engine on top of the loaded analytics library: turns start, stop and restart requests into a
// parameter set and an analytics handle, and reads status, frames and persons back.
class AnalyticsDesktop : public AnalyticsImpl
{
public:
    struct Status
    {
        bool cameraOpened = false;
        int width = 0;
        int height = 0;
        bool secondFlag = false;
    };

    // Words the person buffer starts with: room for 10 persons.
    static constexpr int InitialPersonWords = 90;
    static constexpr int PersonWords = 9;
    // More persons than this is a broken count, not a crowd.
    static constexpr int MaxPersons = 100000;

    AnalyticsDesktop(const QString &host, int port, const QString &dataDir, const QString &tempDir, bool option7,
                     int option11, QSharedPointer<AnalyticsLibrary> library);
    ~AnalyticsDesktop() override;

    bool start(const AnalyticsParameters &params) override;
    bool stop() override;
    bool restart(const AnalyticsConfig &config) override;
    bool startMedia(const char *name, int duration) override;
    bool stopMedia(const char *name) override;
    bool isLibraryLoaded() override;
    bool loadLibrary(const QString &path) override;
    bool unloadLibrary() override;
    bool getImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format) override;
    bool isCameraOpened() override;
    bool getPersons(std::vector<int> &words) override;
    QSize cameraSize() override;
    qint64 framesAnalysed() override;
    qint64 framesCaptured() override;
    bool findsFacesInImages() override;
    bool getAnalysedImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format,
                          std::vector<int> &faces) override;

    // How many of the 13 library functions loadLibrary() has resolved so far, in resolution order.
    int resolvedFunctionCount() const;
    // Why the last loadLibrary() failed: the loader's text for the first function it could not resolve.
    QString resolveError() const { return m_resolveError; }
    // Makes a parameter set, fills it as a start would and frees it: a library that cannot do this cannot
    // start analytics. Needs a loaded library.
    bool tryParameterSet();

private:
    using NewAnalyticsFn = decltype(&new_Analytics_params);
    using CreateParamsFn = decltype(&create_params_analytics);
    using DeleteParamsFn = decltype(&delete_params_analytics);
    using SetStrFn = decltype(&set_param_analytics_str);
    using SetIntFn = decltype(&set_param_analytics_int);
    using SetInt64Fn = decltype(&set_param_analytics_int64);
    using GetStatusFn = decltype(&Analytics_getStatus);
    using DeleteAnalyticsFn = decltype(&delete_Analytics);
    using GetImageFn = decltype(&Analytics_getImage);
    using ConnectionStatusFn = decltype(&Analytics_getConnectionStatus);
    using StartMediaFn = decltype(&Analytics_startMediaByName);
    using StopMediaFn = decltype(&Analytics_stopMediaByName);
    using GetPersonsFn = decltype(&Analytics_getPersons);
    using FramesAnalysedFn = decltype(&Analytics_framesAnalysed);
    using FramesCapturedFn = decltype(&Analytics_framesCaptured);
    using GetAnalysedImageFn = decltype(&Analytics_getAnalysedImage);

    bool initAnalyticsParams();
    void setAnalyticsConfig(const AnalyticsConfig &config);
    void setAnalyticsParameters(const AnalyticsParameters &params);
    bool createAnalytics();
    Status &getStatus();
    // Sizes m_imageBuffer for the current frame size; false (and says why) when that size is nonsense.
    bool prepareImageBuffer();

    QByteArray m_imageBuffer;
    Status m_status;
    // Declared in this order so that the handle goes before the set it was made from.
    LibraryObject m_params;
    LibraryObject m_analytics;

    NewAnalyticsFn m_newAnalytics = nullptr;
    CreateParamsFn m_createParams = nullptr;
    DeleteParamsFn m_deleteParams = nullptr;
    SetStrFn m_setStr = nullptr;
    SetIntFn m_setInt = nullptr;
    SetInt64Fn m_setInt64 = nullptr;
    GetStatusFn m_getStatus = nullptr;
    DeleteAnalyticsFn m_deleteAnalytics = nullptr;
    GetImageFn m_getImage = nullptr;
    ConnectionStatusFn m_connectionStatus = nullptr;
    StartMediaFn m_startMedia = nullptr;
    StopMediaFn m_stopMedia = nullptr;
    GetPersonsFn m_getPersons = nullptr;
    // Not every library has it.
    FramesAnalysedFn m_framesAnalysed = nullptr;
    FramesCapturedFn m_framesCaptured = nullptr;
    GetAnalysedImageFn m_getAnalysedImage = nullptr;
    // The client asks from its own thread whether all functions are there; the pointers are written here.
    std::atomic<bool> m_allResolved{false};
    QString m_resolveError;

    QSharedPointer<AnalyticsLibrary> m_library;
};
