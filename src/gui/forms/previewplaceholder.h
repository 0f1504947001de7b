#pragma once

#include <QWidget>

class QRemoteObjectNode;

// Stands where the camera preview goes until the preview widget exists: a dark area with the eye.
class PreviewPlaceholder : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(PreviewPlaceholder)

public:
    explicit PreviewPlaceholder(QRemoteObjectNode *node, QWidget *parent = nullptr);
    ~PreviewPlaceholder() override;

    bool needPreview() const { return m_needPreview; }

public slots:
    void setNeedPreview(bool need);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_needPreview = false;
};
