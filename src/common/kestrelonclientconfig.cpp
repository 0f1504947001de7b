/*
 * Loads and saves the client settings as one compact JSON text, stored under a single key of an
 * INI file. A save records its text in a shared pending table, then hands the write to a
 * single-thread pool. Writes therefore reach the disk in the order they were asked for, and a load
 * during a write reads the new text instead of the old file. A load that finds unreadable content
 * keeps a ".bad" copy of it, and every load ends by publishing a snapshot and emitting loaded().
 * Construction, assignment, load, save and changed() refresh the mutex-guarded snapshot that other
 * threads read.
 */
#include "common/kestrelonclientconfig.h"

#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSettings>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {
const QString keyVersion = QStringLiteral("AnalyticsVersion");
const QString keyKey = QStringLiteral("AnalyticsKey");
const QString keyPin = QStringLiteral("PIN");
const QString keyName = QStringLiteral("DeviceName");
const QString keySwitchedOff = QStringLiteral("AnalyticsSwitchedOff");
const QString keyAutostart = QStringLiteral("Autostart");
const QString keyMinimize = QStringLiteral("Minimize");
const QString keyAnalytics = QStringLiteral("AnalyticsConfig");
const QString keyApiAddress = QStringLiteral("LocalApiAddress");
const QString keyApiOrigins = QStringLiteral("LocalApiOrigins");
const QString keyMqtt = QStringLiteral("Mqtt");
const QString settingsKey = QStringLiteral("jsonSettings");

// One writer thread for every configuration file, so that writes reach the disk in the order they were asked for.
QThreadPool &writer()
{
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        // A single thread serialises every queued write across all configuration objects and
        // paths.
        created->setMaxThreadCount(1);
        return created;
    }();
    return *pool;
}

// What each file holds once the writes handed to the writer are done; a load in the meantime reads this.
QMutex pendingLock;
QHash<QString, QByteArray> &pendingTexts()
{
    // This is shared by every configuration object and is read or changed only while pendingLock
    // is held.
    static QHash<QString, QByteArray> texts;
    return texts;
}

void writeFile(const QString &path, const QByteArray &text)
{
    {
        // The inner scope destroys the QSettings object after its sync, before the pending entry
        // is cleared. A load that then misses the entry finds the file already written.
        QSettings settings(path, QSettings::IniFormat);
        // Clearing drops any other keys, so the file holds only the JSON text.
        settings.clear();
        settings.setValue(settingsKey, QString::fromUtf8(text));
        settings.sync();
    }
    QMutexLocker locker(&pendingLock);
    auto pending = pendingTexts().find(path);
    // The entry is removed only if it still holds this write's text. Example: save A is followed
    // by save B on the same path. When A finishes, the entry holds B, so B stays until its own
    // write is done, and a load in between reads B.
    if (pending != pendingTexts().end() && pending.value() == text)
        pendingTexts().erase(pending);
}
// The file's text for the log, without the broker's password.
QByteArray logText(QJsonObject json)
{
    // The Mqtt part is replaced by what MqttConfig::toLogJson gives, but only when it carries a
    // password; otherwise the text is logged as stored.
    if (json.value(keyMqtt).toObject().contains(QStringLiteral("Password"))) {
        MqttConfig mqtt;
        mqtt.fromJson(json.value(keyMqtt).toObject());
        json.insert(keyMqtt, mqtt.toLogJson());
    }
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}
} // namespace

KestrelonClientConfig::KestrelonClientConfig(const QString &filePath, QObject *parent)
    : Serializable(parent), m_filePath(filePath)
{
    // Every changed() refreshes the snapshot. The first call gives snapshot() the default values
    // before any load.
    connect(this, &KestrelonClientConfig::changed, this, &KestrelonClientConfig::publishSnapshot);
    publishSnapshot();
}

// The copy starts with a parentless base and an empty file path, because operator= does not copy
// m_filePath. The copy therefore reads and writes Paths::configFile().
KestrelonClientConfig::KestrelonClientConfig(const KestrelonClientConfig &other) : Serializable() { *this = other; }

// Returns only after the last write this object queued has finished.
KestrelonClientConfig::~KestrelonClientConfig() { m_write.waitForFinished(); }

KestrelonClientConfig &KestrelonClientConfig::operator=(const KestrelonClientConfig &other)
{
    analyticsVersion = other.analyticsVersion;
    analyticsKey = other.analyticsKey;
    PIN = other.PIN;
    deviceName = other.deviceName;
    analyticsSwitchedOff = other.analyticsSwitchedOff;
    autostart = other.autostart;
    minimize = other.minimize;
    analyticsConfig = other.analyticsConfig;
    analyticsId = other.analyticsId;
    localApiAddress = other.localApiAddress;
    localApiOrigins = other.localApiOrigins;
    mqtt = other.mqtt;
    // The snapshot follows the copied fields, but changed() is not emitted.
    publishSnapshot();
    return *this;
}

void KestrelonClientConfig::fromJson(const QJsonObject &json)
{
    // A key missing from the JSON leaves its field as it was. For example, a file without
    // LocalApiOrigins keeps "*" on a fresh object.
    const auto readString = [&json](const QString &key, QString &field) {
        if (json.contains(key))
            field = json.value(key).toString();
    };
    const auto readBool = [&json](const QString &key, bool &field) {
        if (json.contains(key))
            field = json.value(key).toBool();
    };
    readString(keyVersion, analyticsVersion);
    readString(keyKey, analyticsKey);
    readString(keyPin, PIN);
    readString(keyName, deviceName);
    readBool(keySwitchedOff, analyticsSwitchedOff);
    readBool(keyAutostart, autostart);
    readBool(keyMinimize, minimize);
    readString(keyApiAddress, localApiAddress);
    readString(keyApiOrigins, localApiOrigins);
    // Nested settings are merged through their own fromJson, with the same rule for missing keys.
    if (json.contains(keyAnalytics))
        analyticsConfig.fromJson(json.value(keyAnalytics).toObject());
    if (json.contains(keyMqtt))
        mqtt.fromJson(json.value(keyMqtt).toObject());
}

QJsonObject KestrelonClientConfig::toJson() const
{
    // analyticsId is neither written here nor read in fromJson. It lives only in memory and in the
    // snapshot.
    return {{keyVersion, analyticsVersion},
            {keyKey, analyticsKey},
            {keyPin, PIN},
            {keyName, deviceName},
            {keySwitchedOff, analyticsSwitchedOff},
            {keyAutostart, autostart},
            {keyMinimize, minimize},
            {keyAnalytics, analyticsConfig.toJson()},
            {keyApiAddress, localApiAddress},
            {keyApiOrigins, localApiOrigins},
            {keyMqtt, mqtt.toJson()}};
}

ClientConfigSnapshot KestrelonClientConfig::snapshot() const
{
    QMutexLocker locker(&m_snapshotLock);
    return m_snapshot;
}

void KestrelonClientConfig::publishSnapshot()
{
    // The copy, including analyticsConfig.toJson(), is built before locking, so readers wait only
    // for the move.
    ClientConfigSnapshot copy{analyticsVersion, analyticsKey,         PIN,
                              deviceName,       analyticsSwitchedOff, autostart,
                              minimize,         analyticsId,          analyticsConfig.toJson()};
    QMutexLocker locker(&m_snapshotLock);
    m_snapshot = std::move(copy);
}

// An empty path given at construction means the default configuration file.
QString KestrelonClientConfig::filePath() const { return m_filePath.isEmpty() ? Paths::configFile() : m_filePath; }

void KestrelonClientConfig::load()
{
    LOG_TRACE();
    QByteArray bytes;
    {
        QMutexLocker locker(&pendingLock);
        // A queued or running write for this path is what the file will hold, so its text wins
        // over the disk. Saved text is never empty, because even "{}" has bytes, so an empty value
        // means no write is pending.
        bytes = pendingTexts().value(filePath());
    }
    if (bytes.isEmpty()) {
        QSettings settings(filePath(), QSettings::IniFormat);
        const QVariant value = settings.value(settingsKey);
        // A null value means the file or the key is missing. This is logged, but loading goes on
        // with the fields unchanged.
        if (value.isNull())
            LOG_ERROR("Could not open config file. File does not exist or data in file is corrupted");

        bytes = value.toString().toUtf8();
        if (bytes.isEmpty()) {
            // A file that is there but gave nothing holds what we cannot read, perhaps the key of a registered
            // device: the defaults about to be saved must not destroy it.
            const QFileInfo file(filePath());
            // A copy is kept only if QSettings reported an error, or the path exists and is not a
            // regular file, or the file is non-empty. On a first start with no file, or with an
            // empty file, nothing is kept and the defaults stay.
            if (settings.status() != QSettings::NoError || (file.exists() && (!file.isFile() || file.size() > 0)))
                keepBadFile();
            publishSnapshot();
            emit loaded();
            return;
        }
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // Text that is no JSON may still hold the broker's password: only its size goes to the log.
    LOG_INFO(QStringLiteral("Data from config file: ") +
             (parseError.error == QJsonParseError::NoError
                  ? QString::fromUtf8(logText(document.object()))
                  : QString::number(bytes.size()) + QStringLiteral(" bytes that are no JSON")));
    // On a parse error no field is changed, so the caller keeps the defaults or the values it had.
    if (parseError.error != QJsonParseError::NoError) {
        LOG_ERROR(QStringLiteral("Can not load config. Reason: ") + parseError.errorString());
        // Loading ends either way, or start-up would wait for it for ever when the file cannot be rewritten.
        keepBadFile();
        publishSnapshot();
        emit loaded();
        return;
    }
    // A valid document that is not an object gives an empty object here, so no field changes.
    fromJson(document.object());
    publishSnapshot();
    emit loaded();
}

void KestrelonClientConfig::keepBadFile() const
{
    const QString path = filePath();
    const QString bad = path + QStringLiteral(".bad");
    // Any earlier ".bad", even a folder of that name, is cleared first, because QFile::copy does
    // not overwrite an existing target.
    if (QFileInfo(bad).isDir())
        QDir(bad).removeRecursively();
    else
        QFile::remove(bad);
    // A copy leaves the file where it is, so a reader that caught it at a bad moment moves nothing away; only
    // what cannot even be copied (not a file at all) is moved aside.
    if (QFile::copy(path, bad) || QFile::rename(path, bad))
        LOG_ERROR(QStringLiteral("Config file can not be read. Kept as ") + bad);
    else
        LOG_ERROR(QStringLiteral("Config file can not be read and could not be kept as ") + bad);
}

QByteArray KestrelonClientConfig::fileText() const { return QJsonDocument(toJson()).toJson(QJsonDocument::Compact); }

void KestrelonClientConfig::save()
{
    LOG_TRACE();
    saveInBackground();
    // Waits on the future of this object's latest write. Earlier writes run before it on the
    // single writer thread, so all of them are on disk when this returns.
    m_write.waitForFinished();
}

void KestrelonClientConfig::saveInBackground()
{
    const QString path = filePath();
    const QByteArray text = fileText();
    {
        QMutexLocker locker(&pendingLock);
        // The entry is recorded before the write is queued, so a load straight after this call
        // sees the new text even before the writer starts.
        pendingTexts().insert(path, text);
    }
    // Path and text are captured by value, so the write never touches this object. m_write keeps
    // only the newest future.
    m_write = QtConcurrent::run(&writer(), [path, text] { writeFile(path, text); });
    publishSnapshot();
    // saved() means the write is queued, not that it is on disk.
    emit saved();
}
