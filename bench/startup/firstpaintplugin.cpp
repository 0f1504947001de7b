// Notes when the first top-level window of the process has been painted: the CLOCK_MONOTONIC time and the
// resident set size then, written as one line "<monotonic ns> <rss kB>" to the file $FIRST_PAINT_REPORT.
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QTimer>
#include <QWidget>

#include <ctime>
#include <unistd.h>

namespace {
qint64 residentKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

qint64 monotonicNs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}
} // namespace

class FirstPaintWatcher : public QObject
{
public:
    FirstPaintWatcher() { QCoreApplication::instance()->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!m_seen && event->type() == QEvent::Paint && widget && widget->window()->isVisible()) {
            m_seen = true;
            // Once this paint pass is over, the window is on screen.
            QTimer::singleShot(0, this, &FirstPaintWatcher::report);
        }
        return false;
    }

private:
    void report()
    {
        QCoreApplication::instance()->removeEventFilter(this);
        QFile out(qEnvironmentVariable("FIRST_PAINT_REPORT"));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(QByteArray::number(monotonicNs()) + ' ' + QByteArray::number(residentKb()) + '\n');
        out.close();
        // For profiles that should end at the first paint.
        if (qEnvironmentVariableIsSet("FIRST_PAINT_EXIT"))
            ::_exit(0);
    }

    bool m_seen = false;
};

class FirstPaintPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "firstpaint.json")

public:
    QObject *create(const QString &, const QString &) override { return new FirstPaintWatcher; }
};

#include "firstpaintplugin.moc"
