// The audience page in a real browser: served from the program, it follows the event stream by itself.
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/httpserver.h"

#include "fakeanalyticsworker.h"
#include "headlessbrowser.h"
#include "httptestclient.h"

#include <QFile>
#include <QImage>
#include <QJsonValue>
#include <QSet>
#include <QtTest>

class TestAudiencePage : public QObject
{
    Q_OBJECT

private slots:
    void pageIsSelfContained();
    void numbersFollowTheStream();
};

namespace {
PersonInfo person(int id, int gender, int age, bool attentive)
{
    PersonInfo p;
    p.id = id;
    p.gender = gender;
    p.age = age;
    p.attentive = attentive;
    p.size = 0.2F;
    p.x = 0.5F;
    p.y = 0.5F;
    return p;
}
} // namespace

void TestAudiencePage::pageIsSelfContained()
{
    HttpServerInThread server;
    const HttpReply page = HttpTestClient::get(server.port(), "/audience");
    QCOMPARE(page.status(), 200);
    QCOMPARE(page.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
    QVERIFY(page.body.contains("new EventSource(\"/events\")"));
    // Nothing is fetched from elsewhere: no scripts, styles or pictures by address.
    for (const char *outside : {"src=", "href=", "http:", "https:", "@import", "url("})
        QVERIFY2(!page.body.contains(outside), outside);
}

void TestAudiencePage::numbersFollowTheStream()
{
    auto worker = QSharedPointer<FakeAnalyticsWorker>::create();
    const auto provider = QSharedPointer<AnalyticsDataProvider>::create(worker);
    AnalyticsDataProvider::setInstance(provider);
    provider->receiveCameraHealth({CameraHealth::State::Ok, 25});
    HttpServerSettings settings;
    settings.events.pollMs = 50;
    HttpServerInThread server(0, settings);

    HeadlessBrowser browser;
    QVERIFY2(browser.open(QUrl(QStringLiteral("http://127.0.0.1:%1/audience").arg(server.port()))),
             qPrintable(browser.error()));
    const auto shown = [&browser](const char *id) {
        return browser
            .evaluate(QStringLiteral("(document.getElementById('%1') || {}).textContent").arg(QLatin1String(id)))
            .value(QStringLiteral("value"))
            .toString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(shown("camera"), QStringLiteral("ok"), 15000);
    QCOMPARE(shown("now"), QStringLiteral("0"));

    // Two come in, one of them looking; then one goes.
    worker->setPersons({person(1, 1, 2, true), person(2, 0, 1, false)}, QSize(640, 480));
    QTRY_COMPARE_WITH_TIMEOUT(shown("now"), QStringLiteral("2"), 5000);
    QCOMPARE(shown("attentive"), QStringLiteral("1"));
    QCOMPARE(shown("gender-male"), QStringLiteral("1"));
    QCOMPARE(shown("gender-female"), QStringLiteral("1"));
    QCOMPARE(shown("age-adult"), QStringLiteral("1"));
    QCOMPARE(shown("age-young"), QStringLiteral("1"));
    provider->receiveCameraHealth({CameraHealth::State::Unchanged, 24});
    QTRY_COMPARE(shown("camera"), QStringLiteral("unchanged"));

    const QByteArray png = browser.screenshot();
    const QImage shot = QImage::fromData(png, "PNG");
    QVERIFY2(!shot.isNull(), qPrintable(browser.error()));
    // The window's width; headless takes some of its height for the window's frame.
    QCOMPARE(shot.width(), 900);
    // Painted, not blank: text and the cards' colours on the page's background.
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 4)
        for (int x = 0; x < shot.width(); x += 4)
            colours.insert(shot.pixel(x, y));
    QVERIFY2(colours.size() > 20, qPrintable(QString::number(colours.size())));
    QFile file(QStringLiteral("audience.png"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());

    worker->setPersons({person(1, 1, 2, true)}, QSize(640, 480));
    QTRY_COMPARE_WITH_TIMEOUT(shown("now"), QStringLiteral("1"), 5000);
    // Today's counts keep whoever was there.
    QCOMPARE(shown("gender-female"), QStringLiteral("1"));
    AnalyticsDataProvider::setInstance({});
}

QTEST_GUILESS_MAIN(TestAudiencePage)
#include "tst_audiencepage.moc"
