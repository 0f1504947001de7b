#pragma once

#include <QByteArray>
#include <QString>

// What the program counts about itself for the monitoring page of the local API. Every module reports
// through these functions from whatever thread it runs in: each is a relaxed atomic store or add, cheap
// enough for every HTTP request. The text is made only when the page is asked for.
namespace Metrics {

enum class HttpRoute {
    GetPersons,
    Root,
    GetPin,
    GetStatus,
    StartMedia,
    StopMedia,
    Metrics,
    GetAudit,
    Events,
    GetCamera,
    Audience,
    GetAudience,
    Report,
    Other,
    None
};
enum class DownloadOutcome { Completed, Failed };
enum class InstallOutcome { Installed, Failed, RolledBack };

void countHttpAnswer(HttpRoute route, int statusCode);
// A server request the client answered (`failed`: with an error, or not at all before its time-out).
void countServerCommand(const QString &name, bool failed);
void countDownload(DownloadOutcome outcome);
// Installations happen at start, and a rolled-back one restarts the program at once, so they are kept in
// the count file like restarts.
void countInstall(InstallOutcome outcome);

// State names as the state machine calls them; an unknown name counts as none.
void setStates(const QString &connection, const QString &session, bool analyticsRunning, bool cameraOk);
void setPersonsInView(int count);
// A passer-by whose track closed, by the library's gender and age codes; `viewer` when they also looked.
void countAudience(int gender, int age, bool viewer);
// `state` is a CameraHealth::State; a negative `fps` means the library cannot tell.
void setCameraHealth(int state, double fps);
void addFramesAnalysed(quint64 frames);
void setPreviewClients(int count);
void countPreviewFrame();
void setLibraryVersion(const QString &version);

// The fleet publisher: whether it is connected to its broker, person events the broker took, events dropped
// because the queue for an absent broker was full, events waiting in that queue, and connections made again
// after one was lost.
void setMqttConnected(bool connected);
void countMqttEventPublished();
void countMqttEventsDropped(quint64 events);
void setMqttQueued(int events);
void countMqttReconnect();

// Counts that outlive the process: restarts (the process that asks for one adds its reason before the copy
// starts) and installations. The page reads the file again only after this process wrote it.
QString countFile();
void recordRestart(int exitCode, const QString &file = countFile());

// The page in the Prometheus text format, version 0.0.4.
QByteArray render();
inline const QString contentType = QStringLiteral("text/plain; version=0.0.4; charset=utf-8");

// Only for measuring what the counting of HTTP answers costs.
void setHttpCountingEnabled(bool enabled);

} // namespace Metrics
