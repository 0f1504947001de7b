#pragma once

#include "common/analyticsconfig.h"
#include "common/mqttconfig.h"
#include "common/serializable.h"

#include <QFuture>
#include <QMetaType>
#include <QMutex>

// A consistent copy of the settings, for readers on other threads.
struct ClientConfigSnapshot
{
    QString analyticsVersion;
    QString analyticsKey;
    QString PIN;
    QString deviceName;
    bool analyticsSwitchedOff = false;
    bool autostart = true;
    bool minimize = false;
    qint64 analyticsId = 0;
    QJsonObject analyticsConfig;
};

// The client's persistent settings, and the reader and writer of the configuration file.
// Fields are changed on the owning thread only; whoever changes them emits changed() and then calls save().
class KestrelonClientConfig : public Serializable
{
    Q_OBJECT

public:
    explicit KestrelonClientConfig(const QString &filePath = {}, QObject *parent = nullptr);
    KestrelonClientConfig(const KestrelonClientConfig &other);
    KestrelonClientConfig &operator=(const KestrelonClientConfig &other);
    ~KestrelonClientConfig() override;

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() const override;

    // Thread-safe: the copy taken at the last load(), save() or changed().
    ClientConfigSnapshot snapshot() const;

    QString analyticsVersion;
    QString analyticsKey;
    QString PIN;
    QString deviceName;
    bool analyticsSwitchedOff = false;
    bool autostart = true;
    bool minimize = false;
    AnalyticsConfig analyticsConfig;
    qint64 analyticsId = 0;
    // The local API: the address it listens on ("any" or "loopback") and the web origins whose pages may read
    // it ("*", or origins separated by spaces).
    QString localApiAddress = QStringLiteral("any");
    QString localApiOrigins = QStringLiteral("*");
    // The fleet publisher; off unless configured.
    MqttConfig mqtt;

    // Like save(), but the disk write (and its syncs) runs on the writer thread and this returns at once.
    // Until it is done, load() in this process reads what is being written; save() and the destructor wait.
    void saveInBackground();

public slots:
    void load();
    void save();

signals:
    void loaded();
    void saved();
    void changed();

private:
    void publishSnapshot();
    // Moves an unreadable or corrupt file aside as "<file>.bad" before defaults replace it.
    void keepBadFile() const;
    QString filePath() const;
    QByteArray fileText() const;

    QString m_filePath;
    QFuture<void> m_write;
    mutable QMutex m_snapshotLock;
    ClientConfigSnapshot m_snapshot;
};

Q_DECLARE_METATYPE(KestrelonClientConfig)
