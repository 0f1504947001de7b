/*
 * Widget tests for ConfigurationForm. Each form is connected to a FakeClientHost through the
 * remote-object node that `init()` creates; the host records calls as signature strings that tests
 * count. Most tests call `showForm()`, which waits until the host's configuration has reached the
 * widgets. They then drive child widgets found by object name, feed status lists through
 * `updateStatus`, and check the widgets' states and the host's call counts. Preview and detection
 * tests also listen with a FakeImageServer on the image server's local name and send it JPEG
 * frames. `cleanup()` deletes the form before releasing the node and the host.
 */
#include "common/constants.h"
#include "common/paths.h"
#include "fakeclienthost.h"
#include "fakeimageserver.h"
#include "gui/configuration/configurationform.h"
#include "gui/widgets/cameracontrol.h"
#include "gui/widgets/inlinelabelcombobox.h"
#include "gui/widgets/kestrelonpreview.h"
#include "gui/widgets/minmaxslider.h"
#include "gui/widgets/rotationcontrolwidget.h"
#include "gui/widgets/sendscreenshotsetting.h"
#include "gui/widgets/sentdatalist.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRemoteObjectNode>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using KestrelonStatus::StatusList;

namespace {
// Builds the status list in the order given, each code made with `makeStatus(code, 1)`.
StatusList statuses(const QList<int> &codes)
{
    QList<KestrelonStatus::Status> list;
    for (int code : codes)
        list.append(KestrelonStatus::makeStatus(code, 1));
    return StatusList(list);
}

// One camera with id 0 and two resolutions. Index 0 matches the 640×480 USB config set in
// `init()`; index 1, 1280×720, is what the Resolution edit selects.
JsonArrayWrapper cameras()
{
    QJsonArray res{QJsonObject{{QStringLiteral("w"), 640}, {QStringLiteral("h"), 480}},
                   QJsonObject{{QStringLiteral("w"), 1280}, {QStringLiteral("h"), 720}}};
    return JsonArrayWrapper(QJsonArray{QJsonObject{{QStringLiteral("id"), 0},
                                                   {QStringLiteral("name"), QStringLiteral("Desk camera")},
                                                   {QStringLiteral("res"), res}}});
}

// The click that opens a message box blocks in the box's own event loop, so the answer is queued
// beforehand with a zero timer. If no modal widget exists yet when the timer fires, it queues
// itself again and retries on each pass until a box appears.
void answerNextMessageBox(QMessageBox::StandardButton button)
{
    QTimer::singleShot(0, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            answerNextMessageBox(button);
            return;
        }
        box->button(button)->click();
    });
}

// One edit per row of the Apply test, passed through QFETCH as an int.
enum Edit {
    Rotation,
    FaceSize,
    CameraType,
    StreamUrl,
    Resolution,
    Screenshot,
    ScreenshotCancelled,
    BlurFaces,
    BlurPicture,
    Blf
};
} // namespace

class TestConfigurationForm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void showAsksForDataAndShowsIt();
    void widgetsWaitForTheFirstShowAndGetWhatCameBefore();
    void statusDecidesWhatCanBeUsed_data();
    void statusDecidesWhatCanBeUsed();
    void frozenShowsTheLogoInsteadOfThePicture();
    void editEnablesApplyAndApplySendsTheControls_data();
    void editEnablesApplyAndApplySendsTheControls();
    void switchesActAtOnce();
    void advancedHoldsThePublisherSentWithSave();
    void freezeAndUnfreeze_data();
    void freezeAndUnfreeze();
    void downloadOverlay_data();
    void downloadOverlay();
    void faceSizeFramesWhileSliding();
    void sentDataListsTheAuditNewestFirst();
    void showDetectionsDrawsThePersons();

private:
    void showForm();
    // Searches all descendants by object name. A missing child aborts the run with a message,
    // rather than crashing later on a null pointer.
    template<typename T>
    T *child(const char *name) const
    {
        T *found = m_form->findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }

    // All three are created in `init()` and released in `cleanup()`, so each test function and
    // data row starts from a fresh host and form.
    FakeClientHost *m_host = nullptr;
    QSharedPointer<QRemoteObjectNode> m_node;
    ConfigurationForm *m_form = nullptr;
};

void TestConfigurationForm::init()
{
    m_host = new FakeClientHost;
    m_host->config.deviceName = QStringLiteral("Lobby screen");
    m_host->config.analyticsVersion = QStringLiteral("2.3.1");
    m_host->config.autostart = false;
    m_host->config.analyticsSwitchedOff = false;
    // Rotation 2 is what `showForm()` waits for. Face sizes 0.1 and 0.9 show as 10 and 90 on the
    // slider. The BLF worker config makes the BLF box checked.
    m_host->config.analyticsConfig.cameraRotation = 2;
    m_host->config.analyticsConfig.minFaceSize = 0.1F;
    m_host->config.analyticsConfig.maxFaceSize = 0.9F;
    m_host->config.analyticsConfig.usbCameraConfig = USBCameraConfig(0, 640, 480);
    m_host->config.analyticsConfig.videoWorkerConfig = ConfigurationForm::BlfWorkerConfig;
    m_host->cameras = cameras();
    m_node = m_host->connectedNode();
    // Calling `preview()` here builds the preview of this shared form; the short retry interval
    // keeps reconnection within the tests' waits.
    m_form = new ConfigurationForm(m_node.data());
    m_form->preview()->setRetryInterval(30);
}

void TestConfigurationForm::cleanup()
{
    // The form was built on the node's raw pointer, so the form is deleted first, then the node,
    // then the host behind it.
    delete m_form;
    m_form = nullptr;
    m_node.reset();
    delete m_host;
    m_host = nullptr;
}

void TestConfigurationForm::showForm()
{
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    // The device name and rotation arrive through remote calls, so both are polled instead of read
    // at once.
    QTRY_COMPARE(child<QLabel>("deviceLabel")->text(), QStringLiteral("Lobby screen"));
    QTRY_COMPARE(child<RotationControlWidget>("rotationControl")->comboBox()->currentIndex(), 2);
}

void TestConfigurationForm::showAsksForDataAndShowsIt()
{
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Kestrelon"));
    showForm();
    // At least once, since the form may ask again.
    QVERIFY(m_host->callCount(QStringLiteral("ClientConfigurationForm::notifyConfig()")) >= 1);
    QVERIFY(m_host->callCount(QStringLiteral("ClientConfigurationForm::notifyAnalyticsConfig()")) >= 1);
    QCOMPARE(child<QLabel>("versionLabel")->text(), QStringLiteral("Version: 2.3.1"));
    QVERIFY(child<QCheckBox>("analyticsStartCheckBox")->isChecked());
    QVERIFY(!child<QCheckBox>("autostartCheckBox")->isChecked());
    QVERIFY(child<QCheckBox>("blfCheckBox")->isChecked());
    QCOMPARE(child<MinMaxSlider>("faceSizeSlider")->minValue(), 10);
    QCOMPARE(child<MinMaxSlider>("faceSizeSlider")->maxValue(), 90);
    QCOMPARE(child<DescktopCameraControl>("cameraControl")->usbWidget()->cameraComboBox()->currentPlainText(),
             QStringLiteral("Desk camera"));
    // A new camera list from the client refills the camera box.
    emit m_host->configuration()->availableCameraConfigRespones(JsonArrayWrapper(QJsonArray{}));
    QTRY_COMPARE(child<DescktopCameraControl>("cameraControl")->usbWidget()->cameraComboBox()->currentPlainText(),
                 USBCameraControlWidget::NoCameraText);
    // Loading is not an edit, and the autostart setting that arrived is not sent back.
    QVERIFY(!child<QPushButton>("applyButton")->isEnabled());
    // Counted by exact signature: loading the checkbox must not call autostart(false) on the host.
    QCOMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::autostart(false)")), 0);

    QStringList texts;
    for (const QLabel *label : m_form->findChildren<QLabel *>())
        texts << label->text();
    for (const QAbstractButton *button : m_form->findChildren<QAbstractButton *>())
        texts << button->text();
    for (const QGroupBox *box : m_form->findChildren<QGroupBox *>())
        texts << box->title();
    // Each static text must appear as a label, button text or group box title somewhere in the
    // form.
    for (const char *text :
         {"Status:", "Device:", "Analytics settings", "Apply", "Analytics service on", "Autostart",
          "Face detection settings", "Use BLF method", "(better masked faces detection)", "Allow to send screenshot",
          "Blur faces in screenshots", "Sent data", "USB", "IP", "Stream URL:", "Maximum face size:"})
        QVERIFY2(texts.contains(QString::fromLatin1(text)), text);
}

void TestConfigurationForm::statusDecidesWhatCanBeUsed_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<bool>("analyticsBox");
    QTest::addColumn<bool>("rest");

    // `analyticsBox` is the expected enabled state of the analytics switch, and `rest` that of
    // every other control and of the preview's need for pictures. As the rows show, a switched-off
    // or library-not-loaded status keeps the switch usable but not the rest.
    QTest::newRow("running") << QList<int>{12, 11, 18} << true << true;
    QTest::newRow("frozen") << QList<int>{12, 3} << false << false;
    QTest::newRow("removed") << QList<int>{4} << false << false;
    QTest::newRow("unlinked") << QList<int>{5} << false << false;
    QTest::newRow("not paid") << QList<int>{6} << false << false;
    QTest::newRow("does not exist") << QList<int>{7} << false << false;
    QTest::newRow("frozen and switched off") << QList<int>{3, 15} << false << false;
    QTest::newRow("switched off") << QList<int>{12, 15} << true << false;
    QTest::newRow("library not loaded") << QList<int>{12, 16} << true << false;
}

void TestConfigurationForm::widgetsWaitForTheFirstShowAndGetWhatCameBefore()
{
    // A form of its own: init() asks the shared one for its preview, which builds it.
    ConfigurationForm form(m_node.data());
    // Lets queued work run, to show that building waits for `show()` and not merely for the event
    // loop.
    QCoreApplication::processEvents();
    QVERIFY(!form.isBuilt());
    // Only the preview is there (it waits for its replica, which is no thing to do in the middle of a show).
    QVERIFY(form.findChild<KestrelonPreview *>(QStringLiteral("preview")));
    QVERIFY(!form.findChild<QLabel *>(QStringLiteral("deviceLabel")));

    KestrelonClientConfig cfg;
    cfg.deviceName = QStringLiteral("Entrance");
    cfg.analyticsSwitchedOff = false;
    // These calls come before the widgets exist. They are kept and replayed in order at `show()`,
    // so the configuration, then frozen, then unfreeze end with everything enabled.
    form.updateConfig(cfg);
    form.updateStatus(statuses({12, 3}));
    // Applied in the order they came: with the analytics box checked by the configuration, unfreezing after
    // the frozen status makes everything usable again.
    form.unfreeze();
    QVERIFY(!form.isBuilt());

    form.show();
    QVERIFY(form.isBuilt());
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("deviceLabel"))->text(), QStringLiteral("Entrance"));
    QVERIFY(form.findChild<QCheckBox *>(QStringLiteral("analyticsStartCheckBox"))->isChecked());
    QVERIFY(form.findChild<QCheckBox *>(QStringLiteral("autostartCheckBox"))->isEnabled());
    QVERIFY(form.findChild<QWidget *>(QStringLiteral("cameraControl"))->isEnabled());

    // One that stays hidden builds itself rather than keep every status the client sends.
    ConfigurationForm hidden(m_node.data());
    // Hidden, with MaxPendingCalls status updates queued, the form builds itself instead of
    // keeping more.
    for (int i = 0; i < ConfigurationForm::MaxPendingCalls; ++i)
        hidden.updateStatus(statuses({12, 11}));
    QVERIFY(hidden.isBuilt());
}

void TestConfigurationForm::statusDecidesWhatCanBeUsed()
{
    QFETCH(QList<int>, codes);
    QFETCH(bool, analyticsBox);
    QFETCH(bool, rest);

    showForm();
    // An unapplied edit, so Apply would be up if the interface allowed it.
    child<RotationControlWidget>("rotationControl")->comboBox()->setCurrentIndex(1);
    m_form->updateStatus(statuses(codes));

    QCOMPARE(child<QCheckBox>("analyticsStartCheckBox")->isEnabled(), analyticsBox);
    for (const char *name : {"autostartCheckBox", "cameraControl", "rotationControl", "faceSizeSlider",
                             "sendScreenshotSetting", "blfCheckBox", "applyButton"})
        QVERIFY2(m_form->findChild<QWidget *>(QString::fromLatin1(name))->isEnabled() == rest, name);
    QCOMPARE(m_form->preview()->isPreviewNeeded(), rest);

    // Back to normal: everything usable again, the edit still waiting for Apply.
    m_form->updateStatus(statuses({12, 11}));
    QVERIFY(child<QPushButton>("applyButton")->isEnabled());
    QVERIFY(child<QCheckBox>("autostartCheckBox")->isEnabled());
    QVERIFY(m_form->preview()->isPreviewNeeded());
}

void TestConfigurationForm::frozenShowsTheLogoInsteadOfThePicture()
{
    FakeImageServer images;
    // The preview connects to this local server as a client to receive frames.
    QVERIFY(images.listen(Paths::localServerName(Constants::imageServerName)));
    m_host->statuses = statuses({12, 11});
    showForm();
    // The client tells the preview that the camera works.
    emit m_host->preview()->startPreview();
    m_form->updateStatus(m_host->statuses);
    QTRY_VERIFY(images.hasClient());
    // A small solid frame is enough to make the preview replace its logo.
    QImage wire(64, 48, QImage::Format_RGB888);
    wire.fill(Qt::darkCyan);
    images.send(FakeImageServer::frame(FakeImageServer::jpeg(wire)));
    QTRY_VERIFY(!m_form->preview()->isShowingLogo());

    // A frozen status swaps in the logo at once, without waiting.
    m_form->updateStatus(statuses({12, 3}));
    QVERIFY(m_form->preview()->isShowingLogo());
    QVERIFY(!m_form->preview()->isPreviewing());

    // Hidden windows stop the picture too; shown again with the camera working, it comes back.
    m_form->updateStatus(statuses({12, 11}));
    // A second connection shows that the preview reconnected after the frozen status ended.
    QTRY_COMPARE(images.connections(), 2);
    m_form->hide();
    QVERIFY(!m_form->preview()->isPreviewNeeded());
    QVERIFY(m_form->preview()->isShowingLogo());
}

void TestConfigurationForm::editEnablesApplyAndApplySendsTheControls_data()
{
    QTest::addColumn<int>("edit");
    QTest::addColumn<bool>("enablesApply");

    QTest::newRow("rotation") << int(Rotation) << true;
    QTest::newRow("face sizes") << int(FaceSize) << true;
    QTest::newRow("camera type") << int(CameraType) << true;
    QTest::newRow("stream address") << int(StreamUrl) << true;
    QTest::newRow("resolution") << int(Resolution) << true;
    QTest::newRow("screenshot consent given") << int(Screenshot) << true;
    QTest::newRow("screenshot consent refused") << int(ScreenshotCancelled) << false;
    QTest::newRow("blurring turned off") << int(BlurFaces) << true;
    QTest::newRow("whole picture blurred") << int(BlurPicture) << true;
    QTest::newRow("BLF method") << int(Blf) << true;
}

void TestConfigurationForm::editEnablesApplyAndApplySendsTheControls()
{
    QFETCH(int, edit);
    QFETCH(bool, enablesApply);

    showForm();
    m_form->updateStatus(statuses({12, 11}));
    auto *apply = child<QPushButton>("applyButton");
    QVERIFY(!apply->isEnabled());
    auto *camera = child<DescktopCameraControl>("cameraControl");
    auto *slider = child<MinMaxSlider>("faceSizeSlider");
    // Starts from the configuration the host sent. Each case changes only the fields it edits, and
    // the whole config is compared as JSON after Apply.
    AnalyticsConfig expected = m_host->config.analyticsConfig;

    switch (Edit(edit)) {
    case Rotation:
        child<RotationControlWidget>("rotationControl")->comboBox()->setCurrentIndex(3);
        expected.cameraRotation = 3;
        break;
    case FaceSize:
        slider->maxSlider()->setValue(30);
        slider->minSlider()->setValue(25);
        // Slider values are percentages of the face size: 25 is stored as 0.25.
        expected.minFaceSize = 0.25F;
        expected.maxFaceSize = 0.35F;
        break;
    case CameraType:
        camera->ipButton()->click();
        expected.cameraType = AnalyticsConfig::IpCamera;
        break;
    case StreamUrl:
        camera->ipButton()->click();
        // Typed key by key, so the edit sees real user input.
        QTest::keyClicks(camera->ipWidget()->urlEdit(), QStringLiteral("rtsp://10.0.0.5/live"));
        expected.cameraType = AnalyticsConfig::IpCamera;
        expected.streamUrl = QStringLiteral("rtsp://10.0.0.5/live");
        break;
    case Resolution: {
        InlineLabelComboBox *resolutions = camera->usbWidget()->resolutionComboBox();
        resolutions->setCurrentIndex(1);
        // A programmatic `setCurrentIndex` does not emit QComboBox's activated signal, so it is
        // emitted by hand to act like a user choice.
        emit resolutions->activated(1);
        expected.usbCameraConfig = USBCameraConfig(0, 1280, 720);
        break;
    }
    case Screenshot:
    case ScreenshotCancelled:
        // Queued before the click, which blocks in the consent dialog. Cancel leaves the box
        // unchecked, nothing changes, and Apply stays disabled.
        answerNextMessageBox(edit == Screenshot ? QMessageBox::Ok : QMessageBox::Cancel);
        child<SendScreenshotSetting>("sendScreenshotSetting")->checkBox()->click();
        expected.allowSendExtraData = edit == Screenshot;
        QCOMPARE(child<SendScreenshotSetting>("sendScreenshotSetting")->checkBox()->isChecked(), edit == Screenshot);
        break;
    case BlurFaces:
        QVERIFY(child<QCheckBox>("blurFacesCheckBox")->isChecked());
        child<QCheckBox>("blurFacesCheckBox")->click();
        expected.blurFaces = false;
        break;
    case BlurPicture:
        QVERIFY(!child<QCheckBox>("blurPictureCheckBox")->isChecked());
        child<QCheckBox>("blurPictureCheckBox")->click();
        expected.blurPicture = true;
        break;
    case Blf:
        child<QCheckBox>("blfCheckBox")->click();
        // Unticking BLF empties the video worker config.
        expected.videoWorkerConfig.clear();
        break;
    }
    QCOMPARE(apply->isEnabled(), enablesApply);
    if (!enablesApply)
        return;

    // The client's settings change elsewhere (the autostart answer) while the edit waits for Apply: kept.
    KestrelonClientConfig elsewhere = m_host->config;
    elsewhere.autostart = true;
    // A configuration update that arrives while an edit is pending updates the autostart box but
    // must not discard the edit or disable Apply.
    emit m_host->configuration()->configChanged(elsewhere);
    QTRY_VERIFY(child<QCheckBox>("autostartCheckBox")->isChecked());
    QVERIFY(apply->isEnabled());

    QSignalSpy applied(m_form, &ConfigurationForm::analyticsConfigResponse);
    // Apply disables itself, makes exactly one analyticsConfig call to the host, and emits
    // analyticsConfigResponse once. The config the host received must match `expected`.
    apply->click();
    QVERIFY(!apply->isEnabled());
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::analyticsConfig()")), 1);
    const AnalyticsConfig sent = m_host->configuration()->received;
    QCOMPARE(sent.toJson(), expected.toJson());
    QCOMPARE(applied.count(), 1);
}

void TestConfigurationForm::switchesActAtOnce()
{
    showForm();
    m_form->updateStatus(statuses({12, 11}));
    QSignalSpy started(m_form, &ConfigurationForm::startAnalytics);
    QSignalSpy stopped(m_form, &ConfigurationForm::stopAnalytics);
    auto *analytics = child<QCheckBox>("analyticsStartCheckBox");

    // The analytics switch acts without Apply. Turning it off calls the host, emits stopAnalytics
    // and disables the camera control, while the switch itself stays usable for turning back on.
    analytics->click();
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::analyticsSwitchedOff()")), 1);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(analytics->isEnabled());
    QVERIFY(!child<QWidget>("cameraControl")->isEnabled());
    analytics->click();
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::analyticsSwitchedOn()")), 1);
    QCOMPARE(started.count(), 1);
    QVERIFY(child<QWidget>("cameraControl")->isEnabled());

    auto *autostart = child<QCheckBox>("autostartCheckBox");
    autostart->click();
    // Each autostart click sends its new value at once: true, then false.
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::autostart(true)")), 1);
    autostart->click();
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::autostart(false)")), 1);

    // The local API's access: shown as stored, sent as soon as the user changes it.
    KestrelonClientConfig stored = m_host->config;
    stored.localApiAddress = QStringLiteral("loopback");
    stored.localApiOrigins = QStringLiteral("http://player.local");
    // Stored values fill the combo and the edit but are not sent back, so the count for the same
    // values stays 0.
    emit m_host->configuration()->configChanged(stored);
    auto *address = child<QComboBox>("localApiAddressComboBox");
    auto *origins = child<QLineEdit>("localApiOriginsEdit");
    QTRY_COMPARE(address->currentData().toString(), QStringLiteral("loopback"));
    QCOMPARE(origins->text(), QStringLiteral("http://player.local"));
    QCOMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::localApi(loopback, http://player.local)")), 0);
    // Changing the address sends both fields together.
    address->setCurrentIndex(address->findData(QStringLiteral("any")));
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::localApi(any, http://player.local)")), 1);
    origins->setText(QStringLiteral("*"));
    // `setText` does not emit editingFinished, so it is emitted by hand. The origins are sent only
    // when editing finishes.
    emit origins->editingFinished();
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::localApi(any, *)")), 1);
    // Neither switch is an analytics setting.
    QVERIFY(!child<QPushButton>("applyButton")->isEnabled());
}

void TestConfigurationForm::advancedHoldsThePublisherSentWithSave()
{
    showForm();
    auto *settings = child<QWidget>("mqttSettings");
    // The publisher settings stay hidden until the advanced button is clicked.
    QVERIFY(!settings->isVisible());
    child<QToolButton>("advancedButton")->click();
    QVERIFY(settings->isVisible());

    // Shown as stored, the password hidden; nothing is sent until Save.
    KestrelonClientConfig stored = m_host->config;
    stored.mqtt.url = QStringLiteral("mqtt://broker.lan:1883");
    stored.mqtt.user = QStringLiteral("fleet");
    stored.mqtt.password = QStringLiteral("hidden-here");
    emit m_host->configuration()->configChanged(stored);
    auto *url = child<QLineEdit>("mqttUrlEdit");
    QTRY_COMPARE(url->text(), stored.mqtt.url);
    QCOMPARE(child<QLineEdit>("mqttPasswordEdit")->echoMode(), QLineEdit::Password);
    auto *save = child<QPushButton>("mqttSaveButton");
    QVERIFY(!save->isEnabled());

    child<QCheckBox>("mqttEnabledCheckBox")->click();
    // Appends "0" to the stored URL, making the port 18830 as checked below.
    QTest::keyClicks(url, QStringLiteral("0"));
    QTest::keyClicks(child<QLineEdit>("mqttCaFileEdit"), QStringLiteral("/etc/ca.pem"));
    child<QSpinBox>("mqttKeepAliveSpinBox")->setValue(10);
    QVERIFY(save->isEnabled());
    // A settings update from elsewhere leaves the edit alone.
    emit m_host->configuration()->configChanged(stored);
    QTest::qWait(50);
    QCOMPARE(url->text(), QStringLiteral("mqtt://broker.lan:18830"));

    save->click();
    // Save sends the whole publisher config once, then disables itself. Apply stays disabled
    // throughout.
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientConfigurationForm::mqtt(mqtt://broker.lan:18830)")), 1);
    MqttConfig expected = stored.mqtt;
    expected.enabled = true;
    expected.url = QStringLiteral("mqtt://broker.lan:18830");
    expected.caFile = QStringLiteral("/etc/ca.pem");
    expected.keepAliveS = 10;
    QCOMPARE(m_host->configuration()->receivedMqtt.toJson(), expected.toJson());
    QVERIFY(!save->isEnabled());
    // Not an analytics setting.
    QVERIFY(!child<QPushButton>("applyButton")->isEnabled());
}

void TestConfigurationForm::freezeAndUnfreeze_data()
{
    QTest::addColumn<bool>("analyticsOn");

    QTest::newRow("analytics on") << true;
    QTest::newRow("analytics off") << false;
}

void TestConfigurationForm::freezeAndUnfreeze()
{
    QFETCH(bool, analyticsOn);

    // Each row starts with analytics on or off through the host's configuration.
    m_host->config.analyticsSwitchedOff = !analyticsOn;
    showForm();
    QTRY_COMPARE(child<QCheckBox>("analyticsStartCheckBox")->isChecked(), analyticsOn);
    // Called by name, so freeze and unfreeze must be invokable. Same-thread invocation runs at
    // once, which lets the checks follow without waiting.
    QMetaObject::invokeMethod(m_form, "freeze");
    QVERIFY(!child<QCheckBox>("analyticsStartCheckBox")->isEnabled());
    QVERIFY(!child<QWidget>("cameraControl")->isEnabled());
    QMetaObject::invokeMethod(m_form, "unfreeze");
    QVERIFY(child<QCheckBox>("analyticsStartCheckBox")->isEnabled());
    // After unfreezing, the camera control and autostart follow the analytics switch again.
    QCOMPARE(child<QWidget>("cameraControl")->isEnabled(), analyticsOn);
    QCOMPARE(child<QWidget>("autostartCheckBox")->isEnabled(), analyticsOn);
}

void TestConfigurationForm::downloadOverlay_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // Progress is shown with two decimals in Mb and Mb/s: 1.5, 12.25 and 0.75 become the first
    // row's text.
    QTest::newRow("downloading") << 9 << QStringLiteral("1.50Mb / 12.25Mb (0.75Mb/s)");
    QTest::newRow("installing") << 8 << QStringLiteral("Installing updates");
    QTest::newRow("restarting") << 20 << QStringLiteral("Restarting the application");
}

void TestConfigurationForm::downloadOverlay()
{
    QFETCH(int, code);
    QFETCH(QString, text);

    showForm();
    m_form->updateStatus(statuses({12, 11}));
    QVERIFY(m_form->preview()->isPreviewNeeded());
    emit m_host->configuration()->downloadProgress(1.5F, 12.25F, 0.75F);
    QTRY_COMPARE(m_form->downloadProgressText(), QStringLiteral("1.50Mb / 12.25Mb (0.75Mb/s)"));

    // Adding the row's code to a running status covers the preview with the overlay and stops its
    // need for pictures.
    m_form->updateStatus(statuses({12, 11, code}));
    QVERIFY(m_form->isOverlayShown());
    QCOMPARE(m_form->preview()->overlayText(), text);
    QVERIFY(!m_form->preview()->isPreviewNeeded());
    if (code == 9) {
        // Redrawn on its timer: new progress shows without a new status.
        emit m_host->configuration()->downloadProgress(3.0F, 12.25F, 1.0F);
        QTRY_COMPARE(m_form->preview()->overlayText(), QStringLiteral("3.00Mb / 12.25Mb (1.00Mb/s)"));
    }

    // Dropping the code removes the overlay and restores the preview's need.
    m_form->updateStatus(statuses({12, 11}));
    QVERIFY(!m_form->isOverlayShown());
    QVERIFY(m_form->preview()->isPreviewNeeded());
}

void TestConfigurationForm::faceSizeFramesWhileSliding()
{
    showForm();
    m_form->updateStatus(statuses({12, 11}));
    auto *slider = child<MinMaxSlider>("faceSizeSlider");
    // Holding the slider down makes the preview draw the face-size frames; releasing it removes
    // them.
    slider->minSlider()->setSliderDown(true);
    slider->minSlider()->setValue(30);
    QVERIFY(m_form->preview()->hasFaceSizeFrames());
    slider->minSlider()->setSliderDown(false);
    QVERIFY(!m_form->preview()->hasFaceSizeFrames());
}

void TestConfigurationForm::sentDataListsTheAuditNewestFirst()
{
    // Two audit entries, newest first. The first carries picture details, and the second a refusal
    // reason shown in parentheses.
    m_host->configuration()->sentData = QByteArray(R"([
        {"time": "2026-12-13T10:15:00.000Z", "command": "Image", "id": 7, "bytes": 81920, "result": "sent",
         "picture": {"width": 640, "height": 480, "faces": 2, "blurred": true}},
        {"time": "2026-12-12T09:00:00.000Z", "command": "Image", "id": 6, "bytes": 120, "result": "refused",
         "reason": "Device is frozen"}])");
    showForm();
    QVERIFY(m_host->callCount(QStringLiteral("ClientConfigurationForm::notifySentData()")) >= 1);
    auto *list = child<SentDataList>("sentDataList");
    QTRY_COMPARE(list->count(), 2);
    const QString newest = list->item(0)->text();
    for (const char *part : {"Image #7: sent", "640×480, 2 faces blurred"})
        QVERIFY2(newest.contains(QString::fromUtf8(part)), qPrintable(newest));
    QVERIFY2(list->item(1)->text().contains(QStringLiteral("Image #6: refused")), qPrintable(list->item(1)->text()));
    QVERIFY(list->item(1)->text().contains(QStringLiteral("(Device is frozen)")));
    // An older day's entry carries its date; today's only the time.
    QVERIFY(list->item(1)->text().startsWith(QStringLiteral("2026-12-1")));
    const QDateTime today = QDateTime::fromString(QStringLiteral("2026-12-13T10:15:00.000Z"), Qt::ISODateWithMs);
    // Describing an entry against a "now" taken from its own time must leave out the date prefix.
    QVERIFY(!SentDataList::describe(QJsonObject{{"time", "2026-12-13T10:15:00.000Z"}}, today.toLocalTime())
                 .startsWith(QStringLiteral("2026")));

    // A new record from the client replaces the list.
    emit m_host->configuration()->sentDataResponse("[]");
    QTRY_COMPARE(list->item(0)->text(), SentDataList::EmptyText);
}

void TestConfigurationForm::showDetectionsDrawsThePersons()
{
    FakeImageServer images;
    QVERIFY(images.listen(Paths::localServerName(Constants::imageServerName)));
    // The expected labels below show how these fields read. The -1 values of the second person
    // read as "undefined", and its unset fields as "neutral, not attentive".
    PersonInfo looking;
    looking.id = 3;
    looking.age = 2;
    looking.gender = 1;
    looking.emotion = 1;
    looking.attentive = true;
    looking.size = 0.4F;
    looking.x = 0.3F;
    looking.y = 0.5F;
    PersonInfo turned;
    turned.id = 8;
    turned.age = -1;
    turned.gender = -1;
    turned.size = 0.25F;
    turned.x = 0.75F;
    turned.y = 0.4F;
    m_host->preview()->persons = {looking, turned};
    m_host->statuses = statuses({12, 11});
    KestrelonPreview *preview = m_form->preview();
    // Polls every 20 ms, so each request and each change of persons is seen within the QTRY
    // timeouts.
    preview->setDetectionsInterval(20);
    showForm();
    emit m_host->preview()->startPreview();
    m_form->updateStatus(m_host->statuses);
    QTRY_VERIFY(images.hasClient());
    QImage wire(320, 240, QImage::Format_RGB888);
    wire.fill(Qt::black);
    images.send(FakeImageServer::frame(FakeImageServer::jpeg(wire)));
    QTRY_VERIFY(!preview->isShowingLogo());

    auto *box = child<QCheckBox>("showDetectionsCheckBox");
    QCOMPARE(box->text(), QStringLiteral("Show detections"));
    QVERIFY(!box->isChecked());
    // While the box is unticked, no detections may be requested.
    QTest::qWait(60);
    QCOMPARE(m_host->callCount(QStringLiteral("ClientPreview::notifyDetections()")), 0);

    box->click();
    QTRY_COMPARE(preview->detections().size(), 2);
    QCOMPARE(preview->detections().at(0).id, 3);
    QCOMPARE(preview->detections().at(1).size, 0.25F);
    QCOMPARE(ImageView::detectionLabel(looking), QStringLiteral("#3 male, adult\nhappy, attentive"));
    QCOMPARE(ImageView::detectionLabel(turned), QStringLiteral("#8 undefined, undefined\nneutral, not attentive"));
    // The asking goes on, so persons who come and go show.
    const int asked = m_host->callCount(QStringLiteral("ClientPreview::notifyDetections()"));
    QTRY_VERIFY(m_host->callCount(QStringLiteral("ClientPreview::notifyDetections()")) > asked);
    m_host->preview()->persons = {looking};
    QTRY_COMPARE(preview->detections().size(), 1);

    // The box is painted where the face is: the left edge of the attentive person's box in green.
    const QImage shot = preview->viewport()->grab().toImage();
    const QRect face =
        preview->mapFromScene(ImageView::detectionBox(looking, preview->sceneRect().size())).boundingRect();
    bool green = false;
    for (int dx = -2; dx <= 2; ++dx) {
        const QColor c = shot.pixelColor(face.left() + dx, face.center().y());
        green = green || (c.green() > 150 && c.red() < 80 && c.blue() < 80);
    }
    QVERIFY2(green, qPrintable(shot.pixelColor(face.left(), face.center().y()).name()));

    // A stopped picture takes its boxes with it and asks no more; so does unticking the box.
    m_form->updateStatus(statuses({12, 3}));
    QVERIFY(preview->detections().isEmpty());
    QTest::qWait(30);
    const int stopped = m_host->callCount(QStringLiteral("ClientPreview::notifyDetections()"));
    QTest::qWait(100);
    QCOMPARE(m_host->callCount(QStringLiteral("ClientPreview::notifyDetections()")), stopped);
    m_form->updateStatus(statuses({12, 11}));
    // Reconnecting may take several retries, hence the longer timeout. A fresh frame is sent
    // before detections can show again.
    QTRY_COMPARE_WITH_TIMEOUT(images.connections(), 2, 5000);
    images.send(FakeImageServer::frame(FakeImageServer::jpeg(wire)));
    QTRY_COMPARE(preview->detections().size(), 1);
    // Unticking clears the boxes immediately and stops the requests, checked the same way as
    // above.
    box->click();
    QVERIFY(preview->detections().isEmpty());
    QTest::qWait(30);
    const int unticked = m_host->callCount(QStringLiteral("ClientPreview::notifyDetections()"));
    QTest::qWait(100);
    QCOMPARE(m_host->callCount(QStringLiteral("ClientPreview::notifyDetections()")), unticked);
}

QTEST_MAIN(TestConfigurationForm)
#include "tst_configurationform.moc"
