/*
 * Declares the full-screen preview form. It holds a share of the remote node, so the node outlives
 * the preview built from it. It exposes the preview and the exit button for callers that need to
 * reach them.
 */
#pragma once

#include <QSharedPointer>
#include <QWidget>

class ChangeScreenSizeButton;
class KestrelonPreview;
class QRemoteObjectNode;

// The camera preview over the whole screen; Escape or the exit button leave it.
class FullScreenForm : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(FullScreenForm)

public:
    explicit FullScreenForm(QSharedPointer<QRemoteObjectNode> node, QWidget *parent = nullptr);
    ~FullScreenForm() override;

    KestrelonPreview *preview() const { return m_preview; }
    ChangeScreenSizeButton *exitButton() const { return m_exitButton; }

signals:
    void exitFullScreenClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Declared before m_preview on purpose: members are initialised in declaration order, and the
    // preview is constructed from m_node.data().
    QSharedPointer<QRemoteObjectNode> m_node;
    KestrelonPreview *m_preview = nullptr;
    ChangeScreenSizeButton *m_exitButton = nullptr;
};
