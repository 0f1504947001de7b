#pragma once

#include <QSharedPointer>
#include <QWidget>

class QRemoteObjectNode;
class QToolButton;

// The camera preview over the whole screen; Escape or the exit button leave it.
class FullScreenForm : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(FullScreenForm)

public:
    explicit FullScreenForm(QSharedPointer<QRemoteObjectNode> node, QWidget *parent = nullptr);
    ~FullScreenForm() override;

    QWidget *preview() const { return m_preview; }
    QToolButton *exitButton() const { return m_exitButton; }

signals:
    void exitFullScreenClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void placeExitButton();

    QSharedPointer<QRemoteObjectNode> m_node;
    QWidget *m_preview = nullptr;
    QToolButton *m_exitButton = nullptr;
};
