// Our forward passes of the face networks against the networks' own JavaScript (face-api on TensorFlow.js's
// WebAssembly backend under Node), run afresh on the same pixels in this test.
#include "facenets.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <opencv2/imgcodecs.hpp>

namespace {

// How far our numbers may stray from the reference's: both compute in float32, but in another order and
// with other kernels.
constexpr double MinOverlap = 0.9;
constexpr double AgeYears = 1.0;
constexpr double Probability = 0.02;
constexpr float MinScore = 0.5f;

struct Face
{
    analytics::FaceBox box;
    analytics::FaceTraits traits;
};

double overlap(const analytics::FaceBox &a, const analytics::FaceBox &b)
{
    const double w = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const double h = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    return w * h / (double(a.width) * a.height + double(b.width) * b.height - w * h);
}

QString describe(const Face &f)
{
    QStringList expressions;
    for (float e : f.traits.expressions)
        expressions << QString::number(e, 'f', 3);
    return QStringLiteral("[%1 %2 %3x%4 score %5 age %6 male %7 expressions %8]")
        .arg(f.box.x, 0, 'f', 1)
        .arg(f.box.y, 0, 'f', 1)
        .arg(f.box.width, 0, 'f', 1)
        .arg(f.box.height, 0, 'f', 1)
        .arg(f.box.score, 0, 'f', 3)
        .arg(f.traits.age, 0, 'f', 2)
        .arg(f.traits.male, 0, 'f', 3)
        .arg(expressions.join(' '));
}

QString describe(const QList<Face> &faces)
{
    QStringList all;
    for (const Face &f : faces)
        all << describe(f);
    return all.join(QStringLiteral(", "));
}

const Face *partner(const Face &face, const QList<Face> &others)
{
    for (const Face &o : others) {
        if (overlap(face.box, o.box) >= MinOverlap)
            return &o;
    }
    return nullptr;
}

// A face near the score limit may be kept on one side and dropped on the other.
bool borderline(const Face &f) { return f.box.score < MinScore + Probability; }

} // namespace

class TestFaceNets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void matchesReference_data();
    void matchesReference();
    void cleanup();

private:
    QStringList m_pictures;
    QMap<QString, QList<Face>> m_reference; // "<size>/<picture>" -> faces
    analytics::FaceNets m_nets;
};

void TestFaceNets::initTestCase()
{
    std::string error;
    QVERIFY2(m_nets.load(qEnvironmentVariable("KESTRELON_BUILD_DIR").toStdString() + "/data/models", error),
             error.c_str());

    const QString package = qEnvironmentVariable("KESTRELON_FACE_PACKAGE");
    const QString oracle = qEnvironmentVariable("KESTRELON_FACE_ORACLE");
    QVERIFY2(QFile::exists(oracle + "/node_modules/@tensorflow/tfjs-backend-wasm/package.json"),
             "the reference is missing: run scripts/setup.sh --tests");
    QStringList sources;
    for (int i = 1; i <= 6; ++i)
        sources << QStringLiteral("%1/demo/sample%2.jpg").arg(package).arg(i);
    const QString photos = qEnvironmentVariable("KESTRELON_TEST_PHOTOS");
    for (const char *photo : {"face_swapped.jpg", "facereg.jpg", "astronaut.png", "messi5.jpg", "basketball1.png",
                              "camera.png", "fruits.jpg", "building.jpg", "home.jpg", "coffee.png", "rocket.jpg"})
        sources << photos + '/' + photo;

    // Both sides read the same decoded pixels.
    QStringList ppms;
    for (const QString &source : sources) {
        const cv::Mat picture = cv::imread(QFile::encodeName(source).toStdString(), cv::IMREAD_COLOR);
        QVERIFY2(!picture.empty(), qPrintable(source + " missing: see fetch-test-photos.sh and setup.sh"));
        const QString name = QFileInfo(source).completeBaseName();
        const QString ppm = QDir::current().absoluteFilePath(name + ".ppm");
        QVERIFY(cv::imwrite(QFile::encodeName(ppm).toStdString(), picture));
        m_pictures << name;
        ppms << ppm;
    }

    for (int size : {416, 320}) {
        QProcess node;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NODE_PATH"), oracle + "/node_modules");
        node.setProcessEnvironment(env);
        node.start(QStringLiteral("node"),
                   QStringList{qEnvironmentVariable("KESTRELON_SOURCE_DIR") + "/tests/oracle/faceapi-oracle.js",
                               package, QString::number(size)} +
                       ppms);
        QVERIFY2(node.waitForFinished(240000), "the reference did not finish");
        QVERIFY2(node.exitCode() == 0, node.readAllStandardError().constData());
        for (const QByteArray &line : node.readAllStandardOutput().split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject result = QJsonDocument::fromJson(line).object();
            QCOMPARE(result.value("backend").toString(), QStringLiteral("wasm"));
            QList<Face> faces;
            for (const QJsonValue &v : result.value("faces").toArray()) {
                const QJsonObject o = v.toObject();
                const QJsonArray box = o.value("box").toArray();
                Face f;
                f.box = {float(box[0].toDouble()), float(box[1].toDouble()), float(box[2].toDouble()),
                         float(box[3].toDouble()), float(o.value("score").toDouble())};
                f.traits.age = float(o.value("age").toDouble());
                f.traits.male = float(o.value("male").toDouble());
                const QJsonArray expressions = o.value("expressions").toArray();
                for (int i = 0; i < analytics::ExpressionCount; ++i)
                    f.traits.expressions[size_t(i)] = float(expressions[i].toDouble());
                faces << f;
            }
            m_reference.insert(
                QString::number(size) + '/' + QFileInfo(result.value("file").toString()).completeBaseName(), faces);
        }
    }
}

void TestFaceNets::matchesReference_data()
{
    QTest::addColumn<QString>("picture");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("portable");
    for (int size : {416, 320}) {
        for (const QString &picture : qAsConst(m_pictures))
            QTest::addRow("%s at %d", qPrintable(picture), size) << picture << size << false;
    }
    // The kernels a processor without AVX2 runs.
    for (const QString &picture : qAsConst(m_pictures))
        QTest::addRow("%s at 416, portable kernels", qPrintable(picture)) << picture << 416 << true;
}

void TestFaceNets::cleanup() { analytics::FaceNets::usePortableKernels(false); }

void TestFaceNets::matchesReference()
{
    QFETCH(QString, picture);
    QFETCH(int, size);
    QFETCH(bool, portable);
    analytics::FaceNets::usePortableKernels(portable);
    QVERIFY(m_reference.contains(QString::number(size) + '/' + picture));
    const QList<Face> expected = m_reference.value(QString::number(size) + '/' + picture);

    const cv::Mat bgr = cv::imread(QFile::encodeName(picture + ".ppm").toStdString(), cv::IMREAD_COLOR);
    QList<Face> ours;
    for (const analytics::FaceBox &box : m_nets.detect(bgr, size, MinScore)) {
        const cv::Rect region = analytics::FaceNets::faceRegion(box, bgr.cols, bgr.rows);
        ours << Face{box, region.empty() ? analytics::FaceTraits{} : m_nets.classify(bgr, region)};
    }
    const QString both = QStringLiteral("\nours: %1\nreference: %2").arg(describe(ours), describe(expected));

    for (const Face &f : expected)
        QVERIFY2(partner(f, ours) || borderline(f), qPrintable("a face we missed" + both));
    for (const Face &f : ours) {
        const Face *r = partner(f, expected);
        QVERIFY2(r || borderline(f), qPrintable("a face the reference does not see" + both));
        if (!r)
            continue;
        const QString pair = describe(f) + " vs " + describe(*r);
        QVERIFY2(qAbs(f.box.score - r->box.score) <= Probability, qPrintable("score " + pair));
        QVERIFY2(qAbs(f.traits.age - r->traits.age) <= AgeYears, qPrintable("age " + pair));
        QVERIFY2(qAbs(f.traits.male - r->traits.male) <= Probability, qPrintable("gender " + pair));
        for (int i = 0; i < analytics::ExpressionCount; ++i)
            QVERIFY2(qAbs(f.traits.expressions[size_t(i)] - r->traits.expressions[size_t(i)]) <= Probability,
                     qPrintable("expression " + QString::number(i) + ' ' + pair));
    }

    // The library's own cut of the input (the picture padded to multiples of 32, not to a square) sees the same
    // faces.
    QList<Face> cut;
    for (const analytics::FaceBox &box : m_nets.detect(bgr, size, MinScore, false))
        cut << Face{box, {}};
    for (const Face &f : ours)
        QVERIFY2(partner(f, cut) || borderline(f), qPrintable("cut input: " + describe(cut) + both));
    for (const Face &f : cut)
        QVERIFY2(partner(f, ours) || borderline(f), qPrintable("cut input: " + describe(cut) + both));
}

QTEST_GUILESS_MAIN(TestFaceNets)
#include "tst_facenets.moc"
