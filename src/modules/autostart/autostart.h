#pragma once

#include <QObject>
#include <QString>

// Switches the program's start at user log-on. Lives in a thread of its own so that registry or file
// access never holds up the client; requests arrive queued and are handled in order.
class Autostart : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Autostart)

public:
    // An empty programPath means this program's own file.
    explicit Autostart(const QString &programPath = QString(), QObject *parent = nullptr);
    ~Autostart() override;

public slots:
    void setAutostart(bool isOn);
    // At start: a stored choice "on" whose entry is missing or starts another program file is registered
    // again (emitting changed), so that the form never shows a start that will not happen.
    void keepRegistered(bool storedOn);

signals:
    // Once per request, with the requested state; success is false when the entry could not be changed.
    void changed(bool isOn, bool success);

private:
    QString m_programPath;
};
