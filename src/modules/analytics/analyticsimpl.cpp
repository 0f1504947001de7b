/*
 * Stores the server address, directories and two options for subclasses, and gives
 * getAnalysedImage() a default for engines that cannot locate faces.
 */
#include "modules/analytics/analyticsimpl.h"

AnalyticsImpl::AnalyticsImpl(const QString &serverHost, int serverPort, const QString &dataDir, const QString &tempDir,
                             bool option7, int option11)
    : m_serverHost(serverHost),
      m_serverPort(serverPort),
      m_dataDir(dataDir),
      m_tempDir(tempDir),
      m_option7(option7),
      m_option11(option11)
{}

AnalyticsImpl::~AnalyticsImpl() = default;

// Fails without touching any output.
bool AnalyticsImpl::getAnalysedImage(QByteArray *&, int &, int &, QImage::Format &, std::vector<int> &)
{
    return false;
}
