#pragma once

#include "modules/audience/audiencetally.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <vector>

// The audience figures on disk: one SQLite file of per-hour rows and per-play rows (counts and sums only),
// written in WAL mode so that a reader never waits and a kill loses no more than what was not yet written.
class AudienceStore
{
public:
    // Rows older than this go at the daily prune.
    static constexpr int KeptDays = 400;

    struct HourRow
    {
        qint64 hourUtcS = 0; // start of the hour, seconds since the epoch
        QString library;
        QString models;
        AudienceFigures figures;
    };
    struct PlayRow
    {
        qint64 id = 0;
        QString name;
        qint64 startedMs = 0; // wall clock, milliseconds since the epoch
        qint64 endedMs = -1;  // -1 while it plays
        QString library;
        QString models;
        AudienceFigures figures;
    };

    explicit AudienceStore(QString path);
    ~AudienceStore();
    AudienceStore(const AudienceStore &) = delete;
    AudienceStore &operator=(const AudienceStore &) = delete;

    // Opens (creating when needed) the file; false with lastError() when it cannot.
    bool open();
    QString lastError() const { return m_error; }

    // One transaction: figures added to their hours and plays, new plays inserted (their ids set), ends written.
    bool write(const std::vector<HourRow> &hours, std::vector<PlayRow *> &plays);
    // Drops rows older than KeptDays before `nowMs`.
    bool prune(qint64 nowMs);

    // Each item's plays that started in [fromMs, toMs), summed; a play still running counts until `nowMs`.
    struct ItemRow
    {
        QString name;
        qint64 plays = 0;
        qint64 playedMs = 0;
        QStringList libraries;
        QStringList models;
        AudienceFigures figures;
    };

    std::vector<HourRow> hours(qint64 fromS, qint64 toS);
    std::vector<ItemRow> items(qint64 fromMs, qint64 toMs, qint64 nowMs);
    // Plays that started in [fromMs, toMs), oldest first.
    std::vector<PlayRow> plays(qint64 fromMs, qint64 toMs);

    // The figure columns, in the order the rows and the CSV use them.
    static QStringList figureColumns();
    static std::vector<qint64> figureValues(const AudienceFigures &figures);
    static AudienceFigures figuresFrom(const std::vector<qint64> &values);

private:
    bool exec(const QString &statement);
    // Prepares `statement`, binds `values` in order and runs it; false with lastError() when it fails.
    bool select(QSqlQuery &query, const QString &statement, const QVariantList &values);

    QString m_path;
    QString m_connection;
    QString m_error;
};
