#pragma once

#include <QGroupBox>
#include <QString>

class QComboBox;
class QLineEdit;

// Who may use the local API: every address of the network or this computer only, and the web origins whose
// pages may read it. Acts at once, like the autostart box: not sent with Apply.
class LocalApiSetting : public QGroupBox
{
    Q_OBJECT
    Q_DISABLE_COPY(LocalApiSetting)

public:
    static inline const QString AnyAddress = QStringLiteral("any");
    static inline const QString LoopbackAddress = QStringLiteral("loopback");
    static inline const QString NoteText =
        QStringLiteral("Persons, events, the sent-data record and the PIN can be read here by any program on the "
                       "network and by any web page shown on this computer. \"This computer only\" and a list of "
                       "origins close it.");

    explicit LocalApiSetting(QWidget *parent = nullptr);

    // Shows the stored setting without reporting it as a change.
    void load(const QString &address, const QString &origins);
    QComboBox *addressComboBox() const { return m_address; }
    QLineEdit *originsEdit() const { return m_origins; }

signals:
    // The user changed the address or finished editing the origins.
    void changed(QString address, QString origins);

private:
    void report();

    QComboBox *m_address = nullptr;
    QLineEdit *m_origins = nullptr;
    QString m_shownOrigins;
};
