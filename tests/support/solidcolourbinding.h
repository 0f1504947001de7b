#pragma once

#include "common/personinfo.h"
#include "modules/analytics/analyticsimpl.h"

#include <QColor>
#include <QSize>

#include <vector>

// A binding whose camera shows one flat colour (or a checkerboard of it and black), handed out blue first as the
// library does. With faces set it also tells where they are, as a library with analysed images does.
class SolidColourBinding : public AnalyticsImpl
{
public:
    SolidColourBinding(QSize size, QColor colour);

    // Called on the worker's thread, which reads the pixels.
    void setColour(QColor colour, int checkerCell = 0);
    void setFaces(const std::vector<PersonInfo> &faces);

    bool start(const AnalyticsParameters &) override { return true; }
    bool stop() override { return true; }
    bool restart(const AnalyticsConfig &) override { return true; }
    bool startMedia(const char *, int) override { return true; }
    bool stopMedia(const char *) override { return true; }
    bool isLibraryLoaded() override { return true; }
    bool loadLibrary(const QString &) override { return true; }
    bool unloadLibrary() override { return true; }
    bool isCameraOpened() override { return true; }
    bool getPersons(std::vector<int> &) override { return false; }
    QSize cameraSize() override { return m_size; }
    bool getImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format) override;
    bool findsFacesInImages() override { return m_findsFaces; }
    bool getAnalysedImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format,
                          std::vector<int> &faces) override;

private:
    QSize m_size;
    QByteArray m_pixels;
    QByteArray m_handedOut; // the worker may write into what it is given
    bool m_findsFaces = false;
    std::vector<int> m_faceWords;
};
