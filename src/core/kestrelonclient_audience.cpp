// Audience figures over time: the recorder in the local API's thread, fed the worker's person lists and the
// items the players start and stop, stamped with the library's and the models' versions.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "common/paths.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/audience/audiencerecorder.h"
#include "modules/httpserver/analyticsdataprovider.h"

#include <QCryptographicHash>
#include <QDir>
#include <QThread>

namespace {

// The models the library reads, known by their files' names and sizes: what an update of them changes.
QString modelsVersion()
{
    const QDir models(Paths::dataDir() + QStringLiteral("/models"));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QFileInfoList files = models.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &file : files)
        hash.addData(file.fileName().toUtf8() + ':' + QByteArray::number(file.size()) + '\n');
    return files.isEmpty() ? QString() : QString::fromLatin1(hash.result().toHex().left(12));
}

} // namespace

void KestrelonClient::buildAudience()
{
    LOG_TRACE();
    m_audience = QSharedPointer<AudienceRecorder>(
        new AudienceRecorder(QDir(Paths::dataPath()).filePath(QStringLiteral("audience.sqlite"))),
        &QObject::deleteLater);
    AudienceRecorder *recorder = m_audience.data();
    recorder->moveToThread(m_httpServerThread);
    const QString library = m_library ? m_library->version() : QString();
    const QString models = modelsVersion();
    QMetaObject::invokeMethod(
        recorder,
        [recorder, library, models] {
            recorder->open();
            recorder->setVersions(library, models);
        },
        Qt::QueuedConnection);
    AudienceRecorder::setInstance(m_audience);

    const auto queued = Qt::QueuedConnection;
    QObject::connect(m_analytics.data(), &Analytics::getPersonsResponse, recorder, &AudienceRecorder::receivePersons,
                     queued);
    QObject::connect(m_analyticsProvider.data(), &AnalyticsDataProvider::requestStartMovie, recorder,
                     &AudienceRecorder::startMedia, queued);
    QObject::connect(m_analyticsProvider.data(), &AnalyticsDataProvider::requestStopMovie, recorder,
                     &AudienceRecorder::stopMedia, queued);
    QObject::connect(this, &KestrelonClient::analyticsStopped, recorder, &AudienceRecorder::closeTracks, queued);
}
