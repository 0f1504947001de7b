/*
 * Keeps the audience figures in one SQLite database, reached through a connection name unique to
 * each store. open() creates an hours table keyed by hour and a plays table indexed by start time.
 * figureColumns(), figureValues() and figuresFrom() share one column order, so every statement,
 * bind list and row read lines up with the same flat list of numbers. write() adds figures to
 * existing rows inside one transaction and sets the ids of new plays. hours(), items() and plays()
 * read rows back for a time range, and prune() drops rows older than KeptDays. open() must run
 * first, since every other call looks up the connection it adds.
 */
#include "modules/audience/audiencestore.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

// Milliseconds in a day, 86,400,000, as a 64-bit value. prune() multiplies it by KeptDays: 400
// days is 34,560,000,000 ms, which does not fit in 32 bits.
constexpr qint64 DayMs = 24 * 3600 * 1000LL;

// Prefixes each name and keeps the order of the names. Example: "passers_" with "female" gives
// "passers_female".
QStringList columnsWithPrefix(const QString &prefix, const QStringList &names)
{
    QStringList out;
    for (const QString &name : names)
        out << prefix + name;
    return out;
}

// Appends the array's values to the end of the flat list, in array order, so figureValues() lays
// the groups out one after another.
template<size_t N>
void append(std::vector<qint64> &values, const std::array<qint64, N> &array)
{
    values.insert(values.end(), array.begin(), array.end());
}

// Fills the array from `values`, starting at `at`, and advances `at` past what it read. Positions
// beyond the end of `values` read as 0, so a short list still yields a full array.
template<size_t N>
void take(std::array<qint64, N> &array, const std::vector<qint64> &values, size_t &at)
{
    for (size_t i = 0; i < N; ++i)
        array[i] = at < values.size() ? values[at++] : 0;
}

// The figure columns of a row, which start at `first`.
AudienceFigures readFigures(const QSqlQuery &query, int first)
{
    // The column count is computed once, on the first call. The values go into the flat list in
    // column order, and figuresFrom() maps them back into fields.
    static const int count = int(AudienceStore::figureColumns().size());
    std::vector<qint64> values(size_t(count), 0);
    for (int i = 0; i < count; ++i)
        values[size_t(i)] = query.value(first + i).toLongLong();
    return AudienceStore::figuresFrom(values);
}

} // namespace

// A fresh UUID gives each store its own connection name, so two stores on the same path never
// share a connection. Nothing is opened here; open() adds the connection and opens it.
AudienceStore::AudienceStore(QString path)
    : m_path(std::move(path)), m_connection(QStringLiteral("audience-") + QUuid::createUuid().toString())
{}

AudienceStore::~AudienceStore()
{
    {
        // The handle lives in its own scope so that it is destroyed before removeDatabase(), which
        // needs all copies of the connection to be gone. The false argument looks the connection
        // up without opening it.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// Builds the column list once: 4 totals, then the genders for passers and for viewers (3 each),
// the ages for passers and for viewers (5 each), and the dwell and attention buckets (5 each), 30
// columns in all. The order must match figureValues(), figuresFrom() and the AudienceFigures
// arrays. open() only creates tables that are missing, so an existing file keeps the columns it
// was created with.
QStringList AudienceStore::figureColumns()
{
    static const QStringList genders{QStringLiteral("female"), QStringLiteral("male"),
                                     QStringLiteral("gender_unknown")};
    static const QStringList ages{QStringLiteral("kid"), QStringLiteral("young"), QStringLiteral("adult"),
                                  QStringLiteral("senior"), QStringLiteral("age_unknown")};
    static const QStringList buckets{QStringLiteral("0_5s"), QStringLiteral("5_15s"), QStringLiteral("15_30s"),
                                     QStringLiteral("30_60s"), QStringLiteral("60s_plus")};
    static const QStringList columns =
        QStringList{QStringLiteral("passers"), QStringLiteral("viewers"), QStringLiteral("dwell_ms"),
                    QStringLiteral("attention_ms")} +
        columnsWithPrefix(QStringLiteral("passers_"), genders) +
        columnsWithPrefix(QStringLiteral("viewers_"), genders) + columnsWithPrefix(QStringLiteral("passers_"), ages) +
        columnsWithPrefix(QStringLiteral("viewers_"), ages) + columnsWithPrefix(QStringLiteral("dwell_"), buckets) +
        columnsWithPrefix(QStringLiteral("attention_"), buckets);
    return columns;
}

// Flattens the figures in figureColumns() order: the four totals, then each array in turn, 30
// values in all.
std::vector<qint64> AudienceStore::figureValues(const AudienceFigures &figures)
{
    std::vector<qint64> values{figures.passers, figures.viewers, figures.dwellMs, figures.attentionMs};
    append(values, figures.passersByGender);
    append(values, figures.viewersByGender);
    append(values, figures.passersByAge);
    append(values, figures.viewersByAge);
    append(values, figures.dwellBuckets);
    append(values, figures.attentionBuckets);
    return values;
}

AudienceFigures AudienceStore::figuresFrom(const std::vector<qint64> &values)
{
    AudienceFigures figures;
    size_t at = 0;
    // Returns the next value, or 0 once the list runs out, the same rule as take(). A shorter
    // vector therefore leaves the later fields at zero instead of reading past its end.
    const auto next = [&] { return at < values.size() ? values[at++] : 0; };
    figures.passers = next();
    figures.viewers = next();
    figures.dwellMs = next();
    figures.attentionMs = next();
    take(figures.passersByGender, values, at);
    take(figures.viewersByGender, values, at);
    take(figures.passersByAge, values, at);
    take(figures.viewersByAge, values, at);
    take(figures.dwellBuckets, values, at);
    take(figures.attentionBuckets, values, at);
    return figures;
}

bool AudienceStore::exec(const QString &statement)
{
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (query.exec(statement))
        return true;
    m_error = query.lastError().text();
    return false;
}

bool AudienceStore::select(QSqlQuery &query, const QString &statement, const QVariantList &values)
{
    // Forward only: rows are read once, and a cached result would hold a year of them twice.
    query.setForwardOnly(true);
    // Values bind by position, so `values` must follow the order of the ? placeholders in
    // `statement`.
    query.prepare(statement);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (query.exec())
        return true;
    m_error = query.lastError().text();
    return false;
}

bool AudienceStore::open()
{
    // Registers the connection under this store's unique name with the SQLite driver. SQLite
    // creates the file when it does not exist.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(m_path);
    if (!db.open()) {
        m_error = db.lastError().text();
        return false;
    }
    // Builds ", column INTEGER NOT NULL DEFAULT 0" for each figure column and appends it to both
    // CREATE TABLE statements, so hours and plays carry the same figure columns. The hour column
    // is the primary key, which gives write()'s upsert its conflict target. The plays_started
    // index serves the started ranges of prune, items and plays. The && chain stops at the first
    // failing statement, and that statement's error stays in m_error.
    QString figures;
    for (const QString &column : figureColumns())
        figures += QStringLiteral(", ") + column + QStringLiteral(" INTEGER NOT NULL DEFAULT 0");
    // WAL: a crash leaves every committed minute; NORMAL sync is safe with WAL against a crash of the program.
    return exec(QStringLiteral("PRAGMA journal_mode=WAL")) && exec(QStringLiteral("PRAGMA synchronous=NORMAL")) &&
           exec(QStringLiteral("CREATE TABLE IF NOT EXISTS hours (hour INTEGER PRIMARY KEY, library TEXT, models "
                               "TEXT") +
                figures + QStringLiteral(")")) &&
           exec(QStringLiteral("CREATE TABLE IF NOT EXISTS plays (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT "
                               "NOT NULL, started INTEGER NOT NULL, ended INTEGER, library TEXT, models TEXT") +
                figures + QStringLiteral(")")) &&
           exec(QStringLiteral("CREATE INDEX IF NOT EXISTS plays_started ON plays(started)"));
}

bool AudienceStore::write(const std::vector<HourRow> &hours, std::vector<PlayRow *> &plays)
{
    // All statements below run in one transaction. Either every hour and play of this call is
    // written, or, after a rollback, none is.
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    if (!db.transaction()) {
        m_error = db.lastError().text();
        return false;
    }
    // For each column, builds the upsert clause ", column = column + excluded.column", which adds
    // the incoming figures to what the row already holds. It also builds one ", ?" per column for
    // the VALUES list.
    const QStringList columns = figureColumns();
    QString adds, placeholders;
    for (const QString &column : columns) {
        adds +=
            QStringLiteral(", ") + column + QStringLiteral(" = ") + column + QStringLiteral(" + excluded.") + column;
        placeholders += QStringLiteral(", ?");
    }
    const QString columnList = columns.join(QStringLiteral(", "));
    // ok turns false at the first failed prepare or exec, and every later step is then skipped.
    bool ok = true;

    // Added, never replaced: a row written twice in an hour sums, and an hour the clock returns to goes on.
    QSqlQuery hour(db);
    // On a conflict, library and models are replaced by the newest values while the figures are
    // summed. Example: an hour holding 3 passers that receives a row with 2 ends with 5. Binding
    // order is hour, library, models, then the 30 figures.
    ok = ok && hour.prepare(QStringLiteral("INSERT INTO hours (hour, library, models, ") + columnList +
                            QStringLiteral(") VALUES (?, ?, ?") + placeholders +
                            QStringLiteral(") ON CONFLICT(hour) DO UPDATE SET library = excluded.library, models = "
                                           "excluded.models") +
                            adds);
    for (const HourRow &row : hours) {
        if (!ok)
            break;
        hour.addBindValue(row.hourUtcS);
        hour.addBindValue(row.library);
        hour.addBindValue(row.models);
        for (qint64 value : figureValues(row.figures))
            hour.addBindValue(value);
        ok = hour.exec();
    }

    // Plays with id 0 go through insert and known plays through update. Each statement is prepared
    // once and reused for every play.
    QSqlQuery insert(db), update(db);
    ok =
        ok && insert.prepare(QStringLiteral("INSERT INTO plays (name, started, ended, library, models, ") + columnList +
                             QStringLiteral(") VALUES (?, ?, ?, ?, ?") + placeholders + QStringLiteral(")"));
    // The update adds each figure to the stored one (", column = column + ?"). A known play's
    // figures must therefore hold only what is new since its last write, or they are counted
    // twice.
    QString sets;
    for (const QString &column : columns)
        sets += QStringLiteral(", ") + column + QStringLiteral(" = ") + column + QStringLiteral(" + ?");
    // Binding order is ended, library, models, the figures, then id for the WHERE clause.
    ok = ok && update.prepare(QStringLiteral("UPDATE plays SET ended = ?, library = ?, models = ?") + sets +
                              QStringLiteral(" WHERE id = ?"));
    // Remembers the plays that get an id in this call, so that a failure can take those ids back.
    std::vector<PlayRow *> inserted;
    for (PlayRow *play : plays) {
        if (!ok)
            break;
        // An endedMs of -1 marks a running play and is stored as NULL. items() then counts the
        // play until its nowMs, and plays() reads the NULL back as -1.
        const QVariant ended = play->endedMs >= 0 ? QVariant(play->endedMs) : QVariant();
        // Only the insert binds name and started. The update leaves them alone, so a play's name
        // and start are fixed by its first write.
        QSqlQuery &query = play->id == 0 ? insert : update;
        if (play->id == 0) {
            query.addBindValue(play->name);
            query.addBindValue(play->startedMs);
        }
        query.addBindValue(ended);
        query.addBindValue(play->library);
        query.addBindValue(play->models);
        for (qint64 value : figureValues(play->figures))
            query.addBindValue(value);
        if (play->id != 0)
            query.addBindValue(play->id);
        ok = query.exec();
        if (ok && play->id == 0) {
            // The new row id reaches the caller's PlayRow through the pointer, so the next write
            // of that play takes the update path.
            play->id = query.lastInsertId().toLongLong();
            inserted.push_back(play);
        }
    }
    if (!ok) {
        // Takes the message from the first of the three queries that holds an error, in the order
        // the queries run.
        m_error = hour.lastError().isValid()     ? hour.lastError().text()
                  : insert.lastError().isValid() ? insert.lastError().text()
                                                 : update.lastError().text();
        db.rollback();
        // Rolled back: those rows are not there, and the next write inserts them again.
        for (PlayRow *play : inserted)
            play->id = 0;
        return false;
    }
    // A failed commit is handled like a failed statement: rollback and ids reset, so the caller
    // can pass the same rows again.
    if (!db.commit()) {
        m_error = db.lastError().text();
        db.rollback();
        for (PlayRow *play : inserted)
            play->id = 0;
        return false;
    }
    return true;
}

bool AudienceStore::prune(qint64 nowMs)
{
    // The hours table stores seconds, so the cut is divided by 1000, while plays store
    // milliseconds. Example: nowMs 100,000,000,000 gives cutMs 65,440,000,000. Hours before
    // 65,440,000 s and plays started before 65,440,000,000 ms are deleted. If the hours deletion
    // fails, the plays deletion does not run.
    const qint64 cutMs = nowMs - KeptDays * DayMs;
    return exec(QStringLiteral("DELETE FROM hours WHERE hour < ") + QString::number(cutMs / 1000)) &&
           exec(QStringLiteral("DELETE FROM plays WHERE started < ") + QString::number(cutMs));
}

std::vector<AudienceStore::HourRow> AudienceStore::hours(qint64 fromS, qint64 toS)
{
    // Hours in [fromS, toS), in seconds, oldest first. A failed query returns an empty list, with
    // the reason in lastError().
    std::vector<HourRow> rows;
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (!select(query,
                QStringLiteral("SELECT hour, library, models, ") + figureColumns().join(QStringLiteral(", ")) +
                    QStringLiteral(" FROM hours WHERE hour >= ? AND hour < ? ORDER BY hour"),
                {fromS, toS}))
        return rows;
    // Columns 0 to 2 are hour, library and models; the figures start at column 3.
    while (query.next())
        rows.push_back(
            {query.value(0).toLongLong(), query.value(1).toString(), query.value(2).toString(), readFigures(query, 3)});
    return rows;
}

std::vector<AudienceStore::ItemRow> AudienceStore::items(qint64 fromMs, qint64 toMs, qint64 nowMs)
{
    std::vector<ItemRow> rows;
    // One SUM per figure column, in figureColumns() order, so readFigures() can read them starting
    // at column 5.
    QString sums;
    for (const QString &column : figureColumns())
        sums += QStringLiteral(", SUM(") + column + QLatin1Char(')');
    // Summed by the database: a year of plays is tens of thousands of rows.
    QSqlQuery query(QSqlDatabase::database(m_connection));
    // The first ? is nowMs: COALESCE puts it in place of a NULL end, so a running play counts from
    // its start until now. Example: started 1,000,000, ended NULL and nowMs 1,060,000 add 60,000
    // ms. group_concat(DISTINCT) joins each item's different libraries and models with commas.
    // Items come in the order of their first play in the range.
    if (!select(
            query,
            QStringLiteral("SELECT name, COUNT(*), SUM(COALESCE(ended, ?) - started), group_concat(DISTINCT "
                           "library), group_concat(DISTINCT models)") +
                sums +
                QStringLiteral(" FROM plays WHERE started >= ? AND started < ? GROUP BY name ORDER BY MIN(started)"),
            {nowMs, fromMs, toMs}))
        return rows;
    while (query.next()) {
        ItemRow row;
        row.name = query.value(0).toString();
        row.plays = query.value(1).toLongLong();
        row.playedMs = query.value(2).toLongLong();
        // SkipEmptyParts turns a NULL or empty concatenation into an empty list.
        row.libraries = query.value(3).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        row.models = query.value(4).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        row.figures = readFigures(query, 5);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Plays started in [fromMs, toMs), ordered by start time. The id breaks ties between plays that
// started in the same millisecond.
std::vector<AudienceStore::PlayRow> AudienceStore::plays(qint64 fromMs, qint64 toMs)
{
    std::vector<PlayRow> rows;
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (!select(query,
                QStringLiteral("SELECT id, name, started, ended, library, models, ") +
                    figureColumns().join(QStringLiteral(", ")) +
                    QStringLiteral(" FROM plays WHERE started >= ? AND started < ? ORDER BY started, id"),
                {fromMs, toMs}))
        return rows;
    while (query.next()) {
        PlayRow row;
        row.id = query.value(0).toLongLong();
        row.name = query.value(1).toString();
        row.startedMs = query.value(2).toLongLong();
        // A NULL end becomes -1, the running mark that write() stores as NULL.
        row.endedMs = query.value(3).isNull() ? -1 : query.value(3).toLongLong();
        row.library = query.value(4).toString();
        row.models = query.value(5).toString();
        row.figures = readFigures(query, 6);
        rows.push_back(std::move(row));
    }
    return rows;
}
