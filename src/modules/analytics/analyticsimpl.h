#pragma once

#include "modules/analytics/analyticsparameters.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <vector>

// What the analytics worker needs from an analytics engine. Implementations are used from one thread.
class AnalyticsImpl
{
public:
    static constexpr int DefaultFrameWidth = 640;
    static constexpr int DefaultFrameHeight = 480;

    AnalyticsImpl(const QString &serverHost, int serverPort, const QString &dataDir, const QString &tempDir,
                  bool option7, int option11);
    virtual ~AnalyticsImpl();
    AnalyticsImpl(const AnalyticsImpl &) = delete;
    AnalyticsImpl &operator=(const AnalyticsImpl &) = delete;

    virtual bool start(const AnalyticsParameters &params) = 0;
    virtual bool stop() = 0;
    virtual bool restart(const AnalyticsConfig &config) = 0;
    virtual bool startMedia(const char *name, int duration) = 0;
    virtual bool stopMedia(const char *name) = 0;
    virtual bool isLibraryLoaded() = 0;
    virtual bool loadLibrary(const QString &path) = 0;
    virtual bool unloadLibrary() = 0;
    // `buffer` stays owned by the implementation and is overwritten by the next call.
    virtual bool getImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format) = 0;
    virtual bool isCameraOpened() = 0;
    // 9 words per person; see the analytics library's person record.
    virtual bool getPersons(std::vector<int> &words) = 0;
    virtual QSize cameraSize() = 0;
    // Frames the running analytics have analysed since they started; -1 when the engine cannot tell.
    virtual qint64 framesAnalysed() { return -1; }
    // Frames the running analytics' camera has delivered since they started; -1 when the engine cannot tell.
    virtual qint64 framesCaptured() { return -1; }
    // Whether getAnalysedImage() works: the engine tells where the faces in its pictures are.
    virtual bool findsFacesInImages() { return false; }
    // Like getImage(), but the frame the current persons were found on, with every face on it as person words
    // in `faces`, so that a picture can hide them where they are.
    virtual bool getAnalysedImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format,
                                  std::vector<int> &faces);

protected:
    QString m_serverHost;
    int m_serverPort = 0;
    QString m_dataDir;
    QString m_tempDir;
    bool m_option7 = false;
    int m_option11 = 0;

public:
    // Why the last loadLibrary() failed; read by the worker for its error signal.
    QString lastError;

protected:
    int m_frameWidth = DefaultFrameWidth;
    int m_frameHeight = DefaultFrameHeight;
};
