/*
 * Exercises the analytics form's input controls: the linked minimum/maximum slider, the rotation
 * and USB camera combo boxes, the inline-labelled combo box, the screenshot consent checkbox and
 * the USB/IP camera switch. Each test builds its own widget, loads an AnalyticsConfig through
 * loadConfig, drives the widget by setters, simulated clicks or emitted signals, then reads the
 * result back through storeConfig. A QSignalSpy on the changed signal separates user edits from
 * loading. Tests share no state. Only the helpers at the top are reused: they build camera lists
 * and answer modal message boxes.
 */
#include "gui/widgets/cameracontrol.h"
#include "gui/widgets/inlinelabelcombobox.h"
#include "gui/widgets/minmaxslider.h"
#include "gui/widgets/rotationcontrolwidget.h"
#include "gui/widgets/sendscreenshotsetting.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>

namespace {
// Builds one camera entry with the keys id, name and res, where res holds one {w, h} object per
// size; for example camera(0, "Front", {{640, 480}}) gives
// {"id":0,"name":"Front","res":[{"w":640,"h":480}]}.
QJsonObject camera(int id, const QString &name, const QList<QSize> &sizes)
{
    QJsonArray res;
    for (const QSize &size : sizes)
        res.append(QJsonObject{{QStringLiteral("w"), size.width()}, {QStringLiteral("h"), size.height()}});
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("res"), res}};
}

// Camera ids 0 and 1, two resolutions each, in this order; the USB tests compare against exactly
// these names and sizes.
JsonArrayWrapper twoCameras()
{
    return JsonArrayWrapper(QJsonArray{camera(0, QStringLiteral("Front"), {{640, 480}, {1280, 720}}),
                                       camera(1, QStringLiteral("Side"), {{800, 600}, {1920, 1080}})});
}

// Collects plainText for every row, so list comparisons see the bare entries rather than whatever
// text the closed box shows on its current row.
QStringList plainEntries(const InlineLabelComboBox *box)
{
    QStringList entries;
    for (int i = 0; i < box->count(); ++i)
        entries << box->plainText(i);
    return entries;
}

// Answers the next modal message box with the given button once it is up.
void answerNextMessageBox(QMessageBox::StandardButton button, QString *title, QString *text)
{
    // A zero-delay timer runs once the event loop turns, which first happens inside the modal loop
    // started by the click that follows the call. If no modal box is up yet, the lambda arms
    // itself again. The captured pointers must outlive the box, because the answer is written
    // through them.
    QTimer::singleShot(0, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            answerNextMessageBox(button, title, text);
            return;
        }
        *title = box->windowTitle();
        *text = box->text();
        // Clicking the standard button closes the box and ends its modal loop, so the click in the
        // test returns.
        box->button(button)->click();
    });
}
} // namespace

// QtTest runs each private slot in turn, feeding every row of its matching _data slot to it.
class TestControls : public QObject
{
    Q_OBJECT

private slots:
    void sliderRules_data();
    void sliderRules();
    void sliderTrackClick_data();
    void sliderTrackClick();
    void sliderFaceSizesAreFractionsOfTheRange();
    void sliderGapIsTruncated_data();
    void sliderGapIsTruncated();
    void rotationEntriesAreTheCodes();
    void inlineLabelOnlyWhileClosed();
    void screenshotConsent_data();
    void screenshotConsent();
    void usbCameraLists();
    void usbCameraWithoutCamerasKeepsTheStoredChoice();
    void cameraTypeSwitch();
};

// Moves one handle of a 0..100 slider with gap 10 and checks where both end up.
void TestControls::sliderRules_data()
{
    QTest::addColumn<int>("startMin");
    QTest::addColumn<int>("startMax");
    QTest::addColumn<bool>("moveMin");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("endMin");
    QTest::addColumn<int>("endMax");

    // With gap 10 the handles must stay at least 10 apart: with the maximum at 80, a minimum of 40
    // is far enough away and nothing else moves.
    QTest::newRow("min moves freely") << 10 << 80 << true << 40 << 40 << 80;
    // Minimum at 45 forces the maximum to at least 45 + 10 = 55.
    QTest::newRow("min pushes max up") << 10 << 50 << true << 45 << 45 << 55;
    // Asking for 97 cannot work, because the maximum cannot pass 100, so the minimum is clamped at
    // 100 - 10 = 90.
    QTest::newRow("min stops a gap below the top") << 10 << 50 << true << 97 << 90 << 100;
    QTest::newRow("min at exactly the gap") << 10 << 50 << true << 40 << 40 << 50;
    QTest::newRow("max moves freely") << 10 << 80 << false << 60 << 10 << 60;
    // Maximum at 45 forces the minimum down to 45 - 10 = 35.
    QTest::newRow("max pushes min down") << 40 << 80 << false << 45 << 35 << 45;
    // The minimum cannot go below 0, so the maximum is held at 0 + 10 = 10 instead of 3.
    QTest::newRow("max stops a gap above the bottom") << 40 << 80 << false << 3 << 0 << 10;
    QTest::newRow("max at exactly the gap") << 40 << 80 << false << 50 << 40 << 50;
}

void TestControls::sliderRules()
{
    QFETCH(int, startMin);
    QFETCH(int, startMax);
    QFETCH(bool, moveMin);
    QFETCH(int, to);
    QFETCH(int, endMin);
    QFETCH(int, endMax);

    // Range 0..100 with a gap fraction of 0.1 gives a gap of 10, as the sliderGapIsTruncated rows
    // confirm.
    MinMaxSlider slider(0, 100, 0.1);
    AnalyticsConfig config;
    // Face sizes are fractions of the range, so 10 becomes 0.10 and loads as value 10.
    config.minFaceSize = float(startMin) / 100.0F;
    config.maxFaceSize = float(startMax) / 100.0F;
    slider.loadConfig(config);
    QCOMPARE(slider.minValue(), startMin);
    QCOMPARE(slider.maxValue(), startMax);

    QSignalSpy changed(&slider, &AnalyticsControlWidget::changed);
    (moveMin ? slider.minSlider() : slider.maxSlider())->setValue(to);
    QCOMPARE(slider.minValue(), endMin);
    QCOMPARE(slider.maxValue(), endMax);
    // At least one change, because pushing the other handle can emit again.
    QVERIFY(changed.count() >= 1);
}

void TestControls::sliderTrackClick_data()
{
    QTest::addColumn<bool>("onMin");
    QTest::addColumn<double>("where");
    QTest::addColumn<int>("startMin");
    QTest::addColumn<int>("startMax");

    QTest::newRow("min jumps right") << true << 0.62 << 0 << 100;
    QTest::newRow("min jump pushes max") << true << 0.7 << 0 << 50;
    QTest::newRow("max jumps left") << false << 0.33 << 0 << 100;
    QTest::newRow("max jump pushes min") << false << 0.2 << 40 << 100;
}

void TestControls::sliderTrackClick()
{
    QFETCH(bool, onMin);
    QFETCH(double, where);
    QFETCH(int, startMin);
    QFETCH(int, startMax);

    MinMaxSlider slider(0, 100, 0.1);
    // Shown at a fixed size so each inner slider has a real pixel width for the click position to
    // map onto.
    slider.resize(500, 80);
    slider.show();
    QVERIFY(QTest::qWaitForWindowExposed(&slider));
    AnalyticsConfig config;
    config.minFaceSize = float(startMin) / 100.0F;
    config.maxFaceSize = float(startMax) / 100.0F;
    slider.loadConfig(config);

    QSlider *clicked = onMin ? slider.minSlider() : slider.maxSlider();
    // For example, if the slider were 500 pixels wide, 0.62 gives x = 310 and expected = int(100.0
    // / 500 * 310) = 62, so the click sets the value directly at that position.
    const int x = int(clicked->width() * where);
    // Range over width times the click position, truncated.
    const int expected = int(100.0 / clicked->width() * x);
    QSignalSpy changed(&slider, &AnalyticsControlWidget::changed);
    QSignalSpy stopped(&slider, &MinMaxSlider::editingStopped);
    QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(x, clicked->height() / 2));

    QCOMPARE(clicked->value(), expected);
    // The other handle keeps the gap: in "min jump pushes max" the click lands near 70, so the
    // maximum of 50 moves up to about 80.
    if (onMin)
        QCOMPARE(slider.maxValue(), qMax(startMax, expected + 10));
    else
        QCOMPARE(slider.minValue(), qMin(startMin, expected - 10));
    QVERIFY(changed.count() >= 1);
    // One click ends exactly one edit.
    QCOMPARE(stopped.count(), 1);
}

void TestControls::sliderFaceSizesAreFractionsOfTheRange()
{
    MinMaxSlider slider(0, 100, 0.1);
    QSignalSpy changed(&slider, &AnalyticsControlWidget::changed);
    AnalyticsConfig config;
    config.minFaceSize = 0.3F;
    config.maxFaceSize = 0.7F;
    slider.loadConfig(config);
    // Loading a config is not a user edit, so it emits nothing.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(slider.minValue(), 30);
    QCOMPARE(slider.maxValue(), 70);

    slider.minSlider()->setValue(25);
    slider.maxSlider()->setValue(80);
    AnalyticsConfig stored;
    slider.storeConfig(stored);
    // storeConfig turns values back into fractions of the range: 25 of 100 gives 0.25.
    QCOMPARE(stored.minFaceSize, 0.25F);
    QCOMPARE(stored.maxFaceSize, 0.8F);
}

void TestControls::sliderGapIsTruncated_data()
{
    QTest::addColumn<int>("rangeMin");
    QTest::addColumn<int>("rangeMax");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("gap");

    // The gap is the range times the fraction, truncated: 100 * 0.1 = 10.
    QTest::newRow("form's slider") << 0 << 100 << 0.1 << 10;
    // 15 * 0.1 = 1.5 truncates to 1.
    QTest::newRow("fraction of a step") << 0 << 15 << 0.1 << 1;
    // 9 * 0.1 = 0.9 truncates to 0, so the handles may meet.
    QTest::newRow("below one step") << 0 << 9 << 0.1 << 0;
    // Only the span counts, not the offset: (70 - 20) * 0.25 = 12.5 truncates to 12.
    QTest::newRow("offset range") << 20 << 70 << 0.25 << 12;
}

void TestControls::sliderGapIsTruncated()
{
    QFETCH(int, rangeMin);
    QFETCH(int, rangeMax);
    QFETCH(double, fraction);
    QFETCH(int, gap);
    QCOMPARE(MinMaxSlider(rangeMin, rangeMax, fraction).gap(), gap);
}

void TestControls::rotationEntriesAreTheCodes()
{
    RotationControlWidget rotation;
    // Combo index equals rotation code, 0 to 3, in this order.
    QCOMPARE(plainEntries(rotation.comboBox()), (QStringList{QStringLiteral("Normal"), QStringLiteral("+90"),
                                                             QStringLiteral("-90"), QStringLiteral("+180")}));
    QSignalSpy changed(&rotation, &AnalyticsControlWidget::changed);
    for (int code = 0; code < 4; ++code) {
        AnalyticsConfig config;
        config.cameraRotation = code;
        rotation.loadConfig(config);
        QCOMPARE(rotation.comboBox()->currentIndex(), code);
        AnalyticsConfig stored;
        // Preset to -1 so the comparison proves that storeConfig wrote the field.
        stored.cameraRotation = -1;
        rotation.storeConfig(stored);
        QCOMPARE(stored.cameraRotation, code);
    }
    // Loading four configs changed the index four times, yet emitted nothing.
    QCOMPARE(changed.count(), 0);

    rotation.comboBox()->setCurrentIndex(1);
    // A direct index change after loading counts as an edit and emits once.
    QCOMPARE(changed.count(), 1);
}

void TestControls::inlineLabelOnlyWhileClosed()
{
    InlineLabelComboBox box(QStringLiteral("Rotation"));
    box.addItems({QStringLiteral("Normal"), QStringLiteral("+90")});
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // While closed, the box shows its current entry behind the label.
    QCOMPARE(box.currentText(), QStringLiteral("Rotation: Normal"));
    box.setCurrentIndex(1);
    // Only the current row carries the label; the other rows stay plain.
    QCOMPARE(box.itemText(0), QStringLiteral("Normal"));
    QCOMPARE(box.currentText(), QStringLiteral("Rotation: +90"));
    QCOMPARE(box.currentPlainText(), QStringLiteral("+90"));

    // While the popup is open, the current row drops its label so the list reads cleanly;
    // hidePopup puts it back.
    box.showPopup();
    QCOMPARE(box.itemText(1), QStringLiteral("+90"));
    box.hidePopup();
    QCOMPARE(box.itemText(1), QStringLiteral("Rotation: +90"));
}

void TestControls::screenshotConsent_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("checked");

    QTest::newRow("OK keeps the box checked") << int(QMessageBox::Ok) << true;
    QTest::newRow("Cancel unchecks it") << int(QMessageBox::Cancel) << false;
}

void TestControls::screenshotConsent()
{
    QFETCH(int, answer);
    QFETCH(bool, checked);

    SendScreenshotSetting setting;
    setting.show();
    QVERIFY(QTest::qWaitForWindowExposed(&setting));
    QCOMPARE(setting.checkBox()->text(), QStringLiteral("Allow to send screenshot"));
    QSignalSpy changed(&setting, &AnalyticsControlWidget::changed);

    QString title;
    QString text;
    // Armed before the click, because the click blocks in the consent box's modal loop until it is
    // answered.
    answerNextMessageBox(QMessageBox::StandardButton(answer), &title, &text);
    setting.checkBox()->click();

    QCOMPARE(title, QStringLiteral("Please note"));
    QCOMPARE(text, SendScreenshotSetting::NoticeText);
    QVERIFY(text.endsWith(QStringLiteral("By pressing \"OK\" you accept these conditions.")));
    QCOMPARE(setting.checkBox()->isChecked(), checked);
    // Cancel puts the box back unchecked without reporting a change; OK reports exactly one.
    QCOMPARE(changed.count(), checked ? 1 : 0);
    AnalyticsConfig stored;
    setting.storeConfig(stored);
    QCOMPARE(stored.allowSendExtraData, checked);

    // Unchecking needs no consent, and loading a stored consent asks nothing.
    if (checked) {
        setting.checkBox()->click();
        QVERIFY(!setting.checkBox()->isChecked());
    }
    AnalyticsConfig allowed;
    allowed.allowSendExtraData = true;
    setting.loadConfig(allowed);
    QVERIFY(setting.checkBox()->isChecked());
    QVERIFY(!QApplication::activeModalWidget());
}

void TestControls::usbCameraLists()
{
    USBCameraControlWidget usb;
    // Before any camera list arrives, each combo holds a single placeholder entry.
    QCOMPARE(plainEntries(usb.cameraComboBox()), QStringList{USBCameraControlWidget::NoCameraText});
    QCOMPARE(plainEntries(usb.resolutionComboBox()), QStringList{USBCameraControlWidget::NoResolutionText});

    QSignalSpy changed(&usb, &AnalyticsControlWidget::changed);
    AnalyticsConfig config;
    config.usbCameraConfig = USBCameraConfig(1, 1920, 1080);
    // The stored choice is loaded before the list exists. When setAvailableCameras arrives, camera
    // id 1 and 1920x1080 are selected without emitting changed.
    usb.loadConfig(config);
    usb.setAvailableCameras(twoCameras());
    QCOMPARE(plainEntries(usb.cameraComboBox()), (QStringList{QStringLiteral("Front"), QStringLiteral("Side")}));
    QCOMPARE(usb.cameraComboBox()->currentPlainText(), QStringLiteral("Side"));
    QCOMPARE(plainEntries(usb.resolutionComboBox()),
             (QStringList{QStringLiteral("800x600"), QStringLiteral("1920x1080")}));
    QCOMPARE(usb.resolutionComboBox()->currentPlainText(), QStringLiteral("1920x1080"));
    QCOMPARE(changed.count(), 0);

    // The user picks the other camera: its resolutions replace the list and the edit counts.
    usb.cameraComboBox()->setCurrentIndex(0);
    // setCurrentIndex does not emit activated, so the test emits it to stand for the user's pick,
    // which is what the widget reacts to.
    emit usb.cameraComboBox()->activated(0);
    QCOMPARE(plainEntries(usb.resolutionComboBox()),
             (QStringList{QStringLiteral("640x480"), QStringLiteral("1280x720")}));
    usb.resolutionComboBox()->setCurrentIndex(1);
    emit usb.resolutionComboBox()->activated(1);
    // One change per activated signal: camera, then resolution.
    QCOMPARE(changed.count(), 2);
    AnalyticsConfig stored;
    usb.storeConfig(stored);
    QCOMPARE(stored.usbCameraConfig, USBCameraConfig(0, 1280, 720));

    // A refreshed list keeps the user's choice.
    usb.setAvailableCameras(twoCameras());
    // The same list arriving again reselects the user's camera and resolution, not the loaded id
    // 1.
    QCOMPARE(usb.cameraComboBox()->currentPlainText(), QStringLiteral("Front"));
    QCOMPARE(usb.resolutionComboBox()->currentPlainText(), QStringLiteral("1280x720"));
}

void TestControls::usbCameraWithoutCamerasKeepsTheStoredChoice()
{
    USBCameraControlWidget usb;
    AnalyticsConfig config;
    config.usbCameraConfig = USBCameraConfig(2, 1280, 720);
    usb.loadConfig(config);
    // With an empty list nothing can be selected, yet storeConfig still reports the loaded camera
    // 2 and its size.
    usb.setAvailableCameras(JsonArrayWrapper(QJsonArray{}));
    AnalyticsConfig stored;
    usb.storeConfig(stored);
    QCOMPARE(stored.usbCameraConfig, USBCameraConfig(2, 1280, 720));
}

void TestControls::cameraTypeSwitch()
{
    // Shown so the isVisible checks below are meaningful, since a widget whose window is hidden is
    // never visible.
    DescktopCameraControl control;
    control.show();
    QVERIFY(QTest::qWaitForWindowExposed(&control));
    QCOMPARE(control.usbButton()->text(), QStringLiteral("USB"));
    QCOMPARE(control.ipButton()->text(), QStringLiteral("IP"));

    AnalyticsConfig config;
    config.cameraType = AnalyticsConfig::IpCamera;
    config.streamUrl = QStringLiteral("rtsp://cam/1");
    control.loadConfig(config);
    QVERIFY(control.ipButton()->isChecked());
    QVERIFY(control.ipWidget()->isVisible());
    QVERIFY(!control.usbWidget()->isVisible());
    QCOMPARE(control.ipWidget()->urlEdit()->text(), QStringLiteral("rtsp://cam/1"));

    QSignalSpy changed(&control, &AnalyticsControlWidget::changed);
    // Clicking the button that is already checked is no change.
    control.ipButton()->click();
    QCOMPARE(changed.count(), 0);
    control.usbButton()->click();
    QCOMPARE(changed.count(), 1);
    QVERIFY(control.usbWidget()->isVisible());
    AnalyticsConfig stored;
    control.storeConfig(stored);
    QCOMPARE(stored.cameraType, int(AnalyticsConfig::UsbCamera));
    // The address typed for the other type is kept, not lost by switching.
    QCOMPARE(stored.streamUrl, QStringLiteral("rtsp://cam/1"));

    control.ipButton()->click();
    QTest::keyClicks(control.ipWidget()->urlEdit(), QStringLiteral("x"));
    // Three changes: the switch to USB, the switch back to IP and the one typed character.
    QCOMPARE(changed.count(), 3);
    control.storeConfig(stored);
    QCOMPARE(stored.cameraType, int(AnalyticsConfig::IpCamera));
    QCOMPARE(stored.streamUrl, QStringLiteral("rtsp://cam/1x"));
}

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
