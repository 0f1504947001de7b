// The peer of the start-up benchmark: a bare Qt Widgets program that shows one 800x450 window with a
// painted background and a line of text.
#include <QApplication>
#include <QPainter>
#include <QWidget>

class BareWindow : public QWidget
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x1d, 0x5f, 0x96));
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("DEVICE STATUS"));
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    BareWindow window;
    window.setFixedSize(800, 450);
    window.show();
    return QApplication::exec();
}
