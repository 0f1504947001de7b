// Counts one passer-by every 100 ms into the audience file named on the command line, writing it at the
// interval given (ms), until it is killed: what tst_audience kills to see what a kill loses.
#include "modules/audience/audiencerecorder.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    qint64 steady = 0;
    AudienceRecorder::Clock clock{[&steady] { return steady; }, [&steady] { return 1797235200000LL + steady; }};
    AudienceRecorder recorder(QString::fromLocal8Bit(argv[1]), clock, QByteArray(argv[2]).toInt());
    if (!recorder.open())
        return 1;
    int id = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        // Two lists 500 ms apart show a new person; the next tick comes 2 s later by this clock, so they left.
        steady += 2000;
        PersonInfo person;
        person.id = ++id;
        recorder.receivePersons({person}, QSize(640, 480));
        steady += 500;
        recorder.receivePersons({person}, QSize(640, 480));
    });
    tick.start(100);
    return app.exec();
}
