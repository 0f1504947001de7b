#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

class CommandManager;

namespace Protocol {
inline const QString keyId = QStringLiteral("id");
inline const QString keyType = QStringLiteral("type");
inline const QString keyCommand = QStringLiteral("command");
inline const QString keyError = QStringLiteral("Error");
inline const QString keyCode = QStringLiteral("Code");

inline const QString typeRequest = QStringLiteral("Request");
inline const QString typeResponse = QStringLiteral("Response");
inline const QString typeConfirm = QStringLiteral("Confirm");
inline const QString typeError = QStringLiteral("Error");

// Commands the device starts, and commands the server starts; "HeartBeat" is in both.
QStringList clientRequests();
QStringList serverRequests();

// The message as written to the log.
QString toText(const QJsonObject &msg);

// Reads an exchange id. Only integral JSON numbers that fit 64 bits are ids; anything else would be
// rounded or overflow on conversion.
bool readId(const QJsonValue &value, int64_t &id);
} // namespace Protocol

// One open exchange with the server, started by either side.
class Command : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Command)

public:
    Command(int64_t id, int state, const QString &name, CommandManager *manager);
    ~Command() override;

    int64_t id() const { return m_id; }
    int state() const { return m_state; }
    QString name() const { return m_name; }

    QJsonObject makeHeader(const QString &type) const;
    QJsonObject makeError(int code, const QString &text) const;

signals:
    void finished(int64_t id);

public slots:
    virtual void handleMessage(const QJsonObject &msg) = 0;
    virtual bool isValid(const QJsonObject &msg) const = 0;

protected:
    void setState(int state) { m_state = state; }
    void send(const QJsonObject &msg);
    void logInvalid(const QJsonObject &msg) const;

    int64_t m_id = 0;
    int m_state = 0;
    QString m_name;
    CommandManager *m_manager = nullptr;
};
