#include "modules/analyticsworker/faceblur.h"

#include <QTest>

#include <cmath>
#include <limits>

class TestFaceBlur : public QObject
{
    Q_OBJECT

private slots:
    void regionHasMarginsAndStaysInThePicture_data();
    void regionHasMarginsAndStaysInThePicture();
    void onlyTheRegionIsPixelated();
};

namespace {
PersonInfo face(float size, float x, float y)
{
    PersonInfo person;
    person.size = size;
    person.x = x;
    person.y = y;
    return person;
}
} // namespace

void TestFaceBlur::regionHasMarginsAndStaysInThePicture_data()
{
    QTest::addColumn<PersonInfo>("person");
    QTest::addColumn<QRect>("expected");
    // 640x480: a size of 0.25 is a 120 px face; 25 % more each side, 40 % more above and below.
    QTest::newRow("centre") << face(0.25F, 0.5F, 0.5F) << QRect(QPoint(230, 132), QPoint(410, 348));
    QTest::newRow("clipped at the corner") << face(0.25F, 0.0F, 0.0F) << QRect(QPoint(0, 0), QPoint(90, 108));
    QTest::newRow("outside") << face(0.1F, 2.0F, 0.5F) << QRect();
    QTest::newRow("no size") << face(0.0F, 0.5F, 0.5F) << QRect();
    QTest::newRow("not a number") << face(std::numeric_limits<float>::quiet_NaN(), 0.5F, 0.5F) << QRect();
}

void TestFaceBlur::regionHasMarginsAndStaysInThePicture()
{
    QFETCH(PersonInfo, person);
    QFETCH(QRect, expected);
    const QRect region = FaceBlur::region(person, QSize(640, 480));
    if (expected.isNull())
        QVERIFY(region.isEmpty());
    else
        QCOMPARE(region, expected);
}

void TestFaceBlur::onlyTheRegionIsPixelated()
{
    const QSize size(64, 48);
    QByteArray pixels(size.width() * size.height() * 3, 0);
    for (int i = 0; i < pixels.size(); ++i)
        pixels[i] = char((i * 37) % 251);
    const QByteArray before = pixels;
    const PersonInfo person = face(0.5F, 0.5F, 0.5F);
    const QRect region = FaceBlur::region(person, size);

    QCOMPARE(FaceBlur::apply(pixels, size, {person, face(0.1F, 5.0F, 5.0F)}), 1);
    const int block = (region.width() + FaceBlur::BlocksAcross - 1) / FaceBlur::BlocksAcross;
    QVERIFY(block * 8 >= region.width());
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int at = (y * size.width() + x) * 3;
            if (!region.contains(x, y)) {
                QVERIFY(pixels.mid(at, 3) == before.mid(at, 3));
                continue;
            }
            // Every pixel carries its block's first pixel's colour.
            const int bx = region.left() + (x - region.left()) / block * block;
            const int by = region.top() + (y - region.top()) / block * block;
            const int first = (by * size.width() + bx) * 3;
            QVERIFY2(pixels.mid(at, 3) == pixels.mid(first, 3), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        }
    }
    QVERIFY(pixels != before);
}

QTEST_GUILESS_MAIN(TestFaceBlur)
#include "tst_faceblur.moc"
