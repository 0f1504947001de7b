// The library's reader of published network weights, on small manifests written by the test.
#include "weights.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Two tensors: a uint8-quantised 2x2 and a plain float32 bias of 2.
const char *GoodManifest = R"([{"paths": ["net.bin"], "weights": [
  {"name": "conv/filters", "shape": [2, 2], "dtype": "float32",
   "quantization": {"dtype": "uint8", "scale": 0.5, "min": -1.0}},
  {"name": "conv/bias", "shape": [2], "dtype": "float32"}]}])";

QByteArray goodBin()
{
    QByteArray data("\x00\x01\x02\xff", 4);
    const float bias[2] = {1.5f, -2.25f};
    data.append(reinterpret_cast<const char *>(bias), sizeof bias);
    return data;
}

void write(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

} // namespace

class TestWeights : public QObject
{
    Q_OBJECT

private slots:
    void dequantises();
    void brokenFiles_data();
    void brokenFiles();
};

void TestWeights::dequantises()
{
    QTemporaryDir dir;
    write(dir.filePath("net-weights_manifest.json"), GoodManifest);
    write(dir.filePath("net.bin"), goodBin());
    analytics::WeightSet set;
    std::string error;
    QVERIFY2(set.load(dir.path().toStdString(), "net", error), error.c_str());

    const analytics::Tensor *filters = set.get("conv/filters", {2, 2}, error);
    QVERIFY2(filters, error.c_str());
    QCOMPARE(filters->values, std::vector<float>({-1.0f, -0.5f, 0.0f, 126.5f}));
    const analytics::Tensor *bias = set.get("conv/bias", {2}, error);
    QVERIFY(bias);
    QCOMPARE(bias->values, std::vector<float>({1.5f, -2.25f}));

    // A network that expects another shape or a tensor the file lacks is told so, naming the manifest.
    QVERIFY(!set.get("conv/filters", {4, 1}, error));
    QVERIFY2(QString::fromStdString(error).endsWith("net-weights_manifest.json: tensor conv/filters has the shape "
                                                    "[2,2], expected [4,1]"),
             error.c_str());
    QVERIFY(!set.get("conv/other", {2}, error));
    QVERIFY(QString::fromStdString(error).endsWith("net-weights_manifest.json lacks the tensor conv/other"));
}

void TestWeights::brokenFiles_data()
{
    QTest::addColumn<QByteArray>("manifest"); // empty: no manifest file
    QTest::addColumn<QByteArray>("bin");      // empty: no weights file
    QTest::addColumn<QString>("error");       // the reason, after the folder

    const QByteArray good(GoodManifest);
    QTest::newRow("no manifest") << QByteArray() << goodBin() << "cannot open %1/net-weights_manifest.json";
    QTest::newRow("no weights file") << good << QByteArray() << "cannot open %1/net.bin";
    QTest::newRow("truncated weights")
        << good << goodBin().left(6)
        << "%1/net.bin is truncated: 6 bytes where %1/net-weights_manifest.json needs at least 12";
    QTest::newRow("weights longer than described")
        << good << goodBin() + "x"
        << "%1/net.bin has 13 bytes where %1/net-weights_manifest.json describes 12";
    QTest::newRow("bad JSON") << good.left(40) << goodBin()
                              << "%1/net-weights_manifest.json is not valid JSON (line 2: expected key string)";
    QTest::newRow("not a manifest") << QByteArray(R"({"format": "graph-model"})") << goodBin()
                                    << "%1/net-weights_manifest.json is not a weights manifest (No such node (paths))";
    QTest::newRow("weights file outside the folder")
        << QByteArray(good).replace("net.bin", "../net.bin") << goodBin()
        << "%1/net-weights_manifest.json names a weights file outside its folder: ../net.bin";
    QTest::newRow("negative dimension") << QByteArray(good).replace("[2, 2]", "[2, -2]") << goodBin()
                                        << "%1/net-weights_manifest.json: tensor conv/filters has an impossible shape";
    QTest::newRow("unknown quantisation")
        << QByteArray(good).replace("uint8", "float16") << goodBin()
        << "%1/net-weights_manifest.json: tensor conv/filters has an unknown quantisation float16";
}

void TestWeights::brokenFiles()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QByteArray, bin);
    QFETCH(QString, error);

    QTemporaryDir dir;
    if (!manifest.isEmpty())
        write(dir.filePath("net-weights_manifest.json"), manifest);
    if (!bin.isEmpty())
        write(dir.filePath("net.bin"), bin);
    analytics::WeightSet set;
    std::string why;
    QVERIFY(!set.load(dir.path().toStdString(), "net", why));
    QCOMPARE(QString::fromStdString(why), error.arg(dir.path()));
}

QTEST_GUILESS_MAIN(TestWeights)
#include "tst_weights.moc"
