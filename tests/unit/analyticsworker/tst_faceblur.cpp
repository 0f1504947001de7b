#include "modules/analyticsworker/faceblur.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>

class TestFaceBlur : public QObject
{
    Q_OBJECT

private slots:
    void regionHasMarginsAndStaysInThePicture_data();
    void regionHasMarginsAndStaysInThePicture();
    void onlyTheRegionIsPixelated_data();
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

void TestFaceBlur::onlyTheRegionIsPixelated_data()
{
    QTest::addColumn<PersonInfo>("person");
    // 640x480: a size of 0.25 is a 120 px face in a 180 px wide region, so 60 px blocks wherever it is.
    QTest::newRow("centre") << face(0.25F, 0.5F, 0.5F);
    QTest::newRow("at the left edge") << face(0.25F, 0.0F, 0.5F);
    QTest::newRow("in the corner") << face(0.25F, 1.0F, 1.0F);
    QTest::newRow("small, off the grid") << face(0.05F, 0.33F, 0.71F);
}

void TestFaceBlur::onlyTheRegionIsPixelated()
{
    QFETCH(PersonInfo, person);
    const QSize size(640, 480);
    QByteArray pixels(size.width() * size.height() * 3, 0);
    for (int i = 0; i < pixels.size(); ++i)
        pixels[i] = char((i * 37) % 251);
    const QByteArray before = pixels;
    const QRect whole = FaceBlur::wholeRegion(person, size);
    const QRect region = FaceBlur::region(person, size);
    QVERIFY(!region.isEmpty());

    QCOMPARE(FaceBlur::apply(pixels, size, {person, face(0.1F, 5.0F, 5.0F)}), 1);
    // No finer at the edge than in the middle: at most three blocks across the whole region.
    const int block = FaceBlur::blockSize(whole);
    QVERIFY(block * FaceBlur::BlocksAcross >= whole.width());
    QCOMPARE(block, FaceBlur::blockSize(FaceBlur::wholeRegion(face(person.size, 0.5F, 0.5F), size)));
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int at = (y * size.width() + x) * 3;
            if (!region.contains(x, y)) {
                QVERIFY(pixels.mid(at, 3) == before.mid(at, 3));
                continue;
            }
            // Every pixel carries the colour of its block's first pixel inside the picture; the blocks lie on
            // the grid of the whole region.
            const int bx = std::max(region.left(), whole.left() + (x - whole.left()) / block * block);
            const int by = std::max(region.top(), whole.top() + (y - whole.top()) / block * block);
            const int first = (by * size.width() + bx) * 3;
            QVERIFY2(pixels.mid(at, 3) == pixels.mid(first, 3), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        }
    }
    QVERIFY(pixels != before);
}

QTEST_GUILESS_MAIN(TestFaceBlur)
#include "tst_faceblur.moc"
