/*
 * Tests the registration form, the status widget, the full-screen form and resource icons, each
 * against a fake client host's connected node. The registration test compares the labels' whole
 * rich text, with the font size read back by fontSize and reformatted, and checks that every size
 * doubles when the height does. Status lists come from makeStatus, one entry per code in order.
 * The full-screen test checks the form's geometry and which keys and clicks emit its exit signal;
 * the icon test compares drawn pixmaps with the resource image.
 */
#include "common/metatypes.h"
#include "fakeclienthost.h"
#include "gui/forms/fullscreenform.h"
#include "gui/forms/registrationform.h"
#include "gui/resources/guiresources.h"
#include "gui/widgets/changescreensizebutton.h"
#include "gui/widgets/kestrelonpreview.h"
#include "gui/widgets/statuswidget.h"

#include <QLabel>
#include <QRegularExpression>
#include <QRemoteObjectNode>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using KestrelonStatus::makeStatus;

namespace {
// The font-size of the first span or paragraph style of a rich text, in points.
double fontSize(const QString &richText)
{
    // Captures the number after the first "font-size:", e.g. "font-size:12.5pt" gives 12.5. The
    // result is -1 when there is no match, which doubled() rejects because it requires a positive
    // small size.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("font-size:\\s*([0-9.eE+-]+)pt")).match(richText);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

// Font sizes are written with six significant digits, so a doubled size may differ in the last one.
bool doubled(double small, double big) { return small > 0 && qAbs(big - 2 * small) <= 2e-5 * big; }

KestrelonStatus::StatusList statusList(const QList<int> &codes)
{
    // Each code becomes a status via makeStatus(code, 1), in the given order.
    QList<KestrelonStatus::Status> list;
    for (int code : codes)
        list.append(makeStatus(code, 1));
    return list;
}
} // namespace

// The registration screen, the status line and the full-screen form.
class TestForms : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before any test so the types passed through the remote node are registered.
    void initTestCase() { registerCommonMetaTypes(); }
    void registrationTextsFollowHeight();
    void pinShownOnlyWhileConnected();
    void statusColours_data();
    void statusColours();
    void refreshAsksToReconnect();
    void fullScreenFormLeaves();
    void resourceIconIsTheImageAtEachSize();
};

void TestForms::registrationTextsFollowHeight()
{
    FakeClientHost host;
    // Set on the fake host's configuration; the form must fetch it and show it after a connected
    // status.
    host.config.PIN = QStringLiteral("K7W2QX");
    RegistrationForm form(host.connectedNode());
    form.resize(800, 450);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // ConnectionOk is the condition that lets the PIN show, as pinShownOnlyWhileConnected also
    // checks.
    form.updateStatus(statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::UnknownError}));
    QTRY_VERIFY(form.pinLabel()->text().contains(QStringLiteral("K7W2QX")));

    // The header, instruction and privacy labels share this size at 800x450, and it must lie
    // between 4 and 20 pt.
    const double nine = fontSize(form.instructionLabel()->text());
    QVERIFY(nine > 4 && nine < 20);
    // Formatted to six significant digits, as the form writes it, so the whole HTML can be
    // compared.
    const QString n = QString::number(nine, 'g', 6);
    QCOMPARE(form.instructionLabel()->text(),
             QStringLiteral("<html><head/><body><p align=\"center\" style=\"font-weight:600; font-size:") + n +
                 QStringLiteral("pt; color:#ffffff;\"><br />REGISTER A FREE ACCOUNT AT <a "
                                "href=\"https://portal.kestrelon.example/\"><span style=\"text-decoration: "
                                "underline; color:#AADBFF;\">PORTAL.KESTRELON.EXAMPLE</span></a><br />ALREADY "
                                "REGISTERED, LOGIN TO YOUR KESTRELON ACCOUNT AND<br />CLICK ADD DEVICE BUTTON TO "
                                "CONFIGURE YOUR DEVICE.<br /></p></body></html>"));
    QCOMPARE(form.headerLabel()->text(),
             QStringLiteral("<html><head/><body><p align=\"center\"><span style=\" font-size:") + n +
                 QStringLiteral("pt; font-weight:600; color:#ffffff;\">DEVICE PIN</span></p></body></html>"));
    QCOMPARE(form.privacyLabel()->text(),
             QStringLiteral("<html><head/><body><p align=\"center\"><a "
                            "href=\"https://portal.kestrelon.example/privacy\"><span style=\"font-size:") +
                 n +
                 QStringLiteral("pt; font-weight:600; text-decoration: underline; color:#7FA3BB\">PRIVACY "
                                "POLICY</span></a></p></body></html>"));
    QCOMPARE(form.pinLabel()->text(),
             QStringLiteral("<html><head/><body><p align=\"center\"><span style=\"font-size:") +
                 QString::number(13 * double(form.scaleFactor()), 'g', 6) +
                 QStringLiteral("pt; font-weight:600; color:#ffffff;\">K7W2QX</span></p></body></html>"));

    // Twice the height, twice every font size; the PIN is asked for again at the new size.
    const double pin = fontSize(form.pinLabel()->text());
    form.resize(1600, 900);
    // QTRY because the PIN label is refilled only after the new PIN request is answered.
    QTRY_VERIFY(doubled(pin, fontSize(form.pinLabel()->text())));
    QVERIFY(doubled(nine, fontSize(form.instructionLabel()->text())));
    QVERIFY(doubled(nine, fontSize(form.headerLabel()->text())));
    QVERIFY(doubled(nine, fontSize(form.privacyLabel()->text())));

    // The dark band over the lower third of the background.
    const QImage shot = form.grab().toImage();
    // Sampled at x = 5, at half height and at five sixths of the height, which is inside the lower
    // third.
    const QColor upper = shot.pixelColor(5, shot.height() / 2);
    const QColor band = shot.pixelColor(5, shot.height() * 5 / 6);
    QVERIFY2(band.lightness() < upper.lightness(), qPrintable(band.name() + QLatin1Char(' ') + upper.name()));
}

void TestForms::pinShownOnlyWhileConnected()
{
    // No PIN is set on this host; the test checks only the header text and the PIN label's
    // visibility.
    FakeClientHost host;
    RegistrationForm form(host.connectedNode());
    form.resize(800, 450);
    form.show();
    form.updateStatus(statusList({KestrelonStatus::NoConnection}));
    QVERIFY(form.headerLabel()->text().contains(QStringLiteral(">DEVICE STATUS<")));
    // isVisibleTo checks visibility relative to the form, whether or not the window is exposed
    // yet.
    QVERIFY(!form.pinLabel()->isVisibleTo(&form));
    form.updateStatus(statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::UnknownError}));
    QVERIFY(form.headerLabel()->text().contains(QStringLiteral(">DEVICE PIN<")));
    QVERIFY(form.pinLabel()->isVisibleTo(&form));
    // Connecting hides the PIN again, as NoConnection did.
    form.updateStatus(statusList({KestrelonStatus::Connecting}));
    QVERIFY(!form.pinLabel()->isVisibleTo(&form));
}

void TestForms::statusColours_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("colour");
    // Both strings are spliced verbatim into the expected HTML, including the semicolon that only
    // the green one has.
    QTest::newRow("error in red") << int(KestrelonStatus::NoConnection) << QStringLiteral("color:#e83a3a");
    QTest::newRow("fine in green") << int(KestrelonStatus::CameraOk) << QStringLiteral("color:#00c914;");
}

void TestForms::statusColours()
{
    QFETCH(int, code);
    QFETCH(QString, colour);
    // A parent that is never shown; the test reads only the label text.
    QWidget parent;
    StatusWidget widget(StatusWidget::White, &parent);
    const KestrelonStatus::Status status = makeStatus(code, 1);
    widget.showStatus(status);
    QCOMPARE(widget.textLabel()->text(), QStringLiteral("<html><head/><body><p align=\"center\"><span style=\"") +
                                             colour + QStringLiteral("\">") + status.text +
                                             QStringLiteral("</span></p></body></html>"));
    // Capitalizing applies at the next showStatus, so the status is shown again.
    widget.setCapitalize(true);
    widget.showStatus(status);
    QVERIFY(widget.textLabel()->text().contains(status.text.toUpper()));
    // The widget keeps the last shown status, with its code intact.
    QCOMPARE(widget.lastStatus().code, code);
}

void TestForms::refreshAsksToReconnect()
{
    FakeClientHost host;
    RegistrationForm form(host.connectedNode());
    form.show();
    QSignalSpy reconnect(&form, &RegistrationForm::reconnectClicked);
    // The refresh label belongs to the form's status widget; a left click on it must emit
    // reconnectClicked once.
    QLabel *refresh = form.statusWidget()->refreshLabel();
    QCOMPARE(refresh->toolTip(), QStringLiteral("Retry"));
    QVERIFY(!refresh->pixmap(Qt::ReturnByValue).isNull());
    QTest::mouseClick(refresh, Qt::LeftButton);
    QCOMPARE(reconnect.count(), 1);
}

// Checks the default name, title and 640x480 size before show, then that the preview fills the
// whole form and is wanted while the form is shown.
void TestForms::fullScreenFormLeaves()
{
    FakeClientHost host;
    FullScreenForm form(host.connectedNode());
    QCOMPARE(form.objectName(), QStringLiteral("FullScreenForm"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(form.size(), QSize(640, 480));
    QCOMPARE(form.preview()->objectName(), QStringLiteral("fullscreenPreview"));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.preview()->geometry(), form.rect());
    QVERIFY(form.preview()->isPreviewNeeded());
    // The exit button sits in the corner where the configuration form's enter button is.
    QVERIFY(form.preview()->rect().contains(form.exitButton()->geometry()));
    // The bottom edge of the exit button lies below half the form's height, i.e. in the lower
    // half.
    QVERIFY(form.exitButton()->geometry().bottomRight().y() > form.height() / 2);

    QSignalSpy exits(&form, &FullScreenForm::exitFullScreenClicked);
    QTest::keyClick(&form, Qt::Key_Escape);
    QCOMPARE(exits.count(), 1);
    QTest::mouseClick(form.exitButton(), Qt::LeftButton);
    QCOMPARE(exits.count(), 2);
    // Keys other than Escape do not emit the signal.
    QTest::keyClick(&form, Qt::Key_A);
    QCOMPARE(exits.count(), 2);
    form.hide();
    // Hiding the form stops it needing the preview.
    QVERIFY(!form.preview()->isPreviewNeeded());
}

void TestForms::resourceIconIsTheImageAtEachSize()
{
    const QIcon icon = GuiResources::icon(QStringLiteral(":/icon"));
    QVERIFY(!icon.isNull());
    for (const QSize size : {QSize(16, 16), QSize(48, 48)}) {
        // Converted to premultiplied ARGB32 so QImage equality compares pixels rather than failing
        // on a format difference.
        const QImage shown = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(shown.size(), size);
        QCOMPARE(shown, GuiResources::image(QStringLiteral(":/icon"), size));
    }
    // A disabled icon is drawn as the style greys it, not as the normal one.
    QVERIFY(icon.pixmap(QSize(48, 48), QIcon::Disabled).toImage() != icon.pixmap(QSize(48, 48)).toImage());
    // Without the image there is nothing to show.
    QVERIFY(GuiResources::icon(QStringLiteral(":/no-such-image")).pixmap(QSize(16, 16)).isNull());
}

QTEST_MAIN(TestForms)
#include "tst_forms.moc"
