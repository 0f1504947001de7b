#pragma once

#include "common/kestrelonstatus.h"

#include <QHBoxLayout>

class QLabel;

// The status line shared by the registration screen and the configuration form: a question icon, the
// most important status in green or red, and a refresh icon that asks the client to try again.
class StatusWidget : public QHBoxLayout
{
    Q_OBJECT
    Q_DISABLE_COPY(StatusWidget)

public:
    enum Theme { Dark = 0, White = 1 };

    explicit StatusWidget(Theme theme, QWidget *parent = nullptr);
    ~StatusWidget() override;

    void setCapitalize(bool capitalize);
    KestrelonStatus::Status lastStatus() const { return m_lastStatus; }
    QLabel *textLabel() const { return m_text; }
    QLabel *refreshLabel() const { return m_refresh; }

public slots:
    void showStatus(const KestrelonStatus::Status &status);

signals:
    void refreshClicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLabel *m_question = nullptr;
    QLabel *m_text = nullptr;
    QLabel *m_refresh = nullptr;
    Theme m_theme = Dark;
    bool m_capitalize = false;
    KestrelonStatus::Status m_lastStatus;
};
