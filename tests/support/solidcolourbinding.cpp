/*
 * Serves a fixed frame from memory in place of a camera. setColour() fills the pixel buffer,
 * getImage() hands out a fresh copy of it, and setFaces() turns on analysed images that also carry
 * face records.
 */
#include "solidcolourbinding.h"

#include <cstring>

SolidColourBinding::SolidColourBinding(QSize size, QColor colour)
    : AnalyticsImpl(QString(), 0, QString(), QString(), false, 0), m_size(size)
{
    setColour(colour);
}

void SolidColourBinding::setColour(QColor colour, int checkerCell)
{
    // Three bytes per pixel. The buffer is resized on each call, so a new colour rewrites the
    // frame in place.
    m_pixels.resize(m_size.width() * m_size.height() * 3);
    for (int y = 0; y < m_size.height(); ++y) {
        for (int x = 0; x < m_size.width(); ++x) {
            // With checkerCell 4, pixel (5,2) falls in cell 1+0 = 1, which is odd, so it is black.
            // A checkerCell of 0 gives a flat frame.
            const bool dark = checkerCell > 0 && ((x / checkerCell + y / checkerCell) % 2) == 1;
            char *p = m_pixels.data() + (y * m_size.width() + x) * 3;
            p[0] = dark ? 0 : char(colour.blue());
            p[1] = dark ? 0 : char(colour.green());
            p[2] = dark ? 0 : char(colour.red());
        }
    }
}

void SolidColourBinding::setFaces(const std::vector<PersonInfo> &faces)
{
    // Even an empty list turns analysed images on; they then carry no face records.
    m_findsFaces = true;
    m_faceWords.clear();
    for (const PersonInfo &face : faces) {
        int floats[3];
        // Each face becomes nine ints, and its three floats are carried bit for bit rather than
        // converted.
        std::memcpy(&floats[0], &face.size, sizeof(float));
        std::memcpy(&floats[1], &face.x, sizeof(float));
        std::memcpy(&floats[2], &face.y, sizeof(float));
        m_faceWords.insert(m_faceWords.end(), {face.id, face.duration, face.age, face.gender, face.emotion,
                                               face.attentive ? 1 : 0, floats[0], floats[1], floats[2]});
    }
}

bool SolidColourBinding::getImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format)
{
    // A new copy on each call, so whatever the worker writes never reaches the frame that the next
    // call hands out.
    m_handedOut = m_pixels;
    buffer = &m_handedOut;
    width = m_size.width();
    height = m_size.height();
    format = QImage::Format_RGB888;
    return true;
}

bool SolidColourBinding::getAnalysedImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format,
                                          std::vector<int> &faces)
{
    if (!m_findsFaces)
        return false;
    faces = m_faceWords;
    return getImage(buffer, width, height, format);
}
