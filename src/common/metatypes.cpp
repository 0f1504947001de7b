#include "common/metatypes.h"

#include "common/analyticsconfig.h"
#include "common/camerahealth.h"
#include "common/jsonarraywrapper.h"
#include "common/kestrelonclientconfig.h"
#include "common/kestrelonstatus.h"
#include "common/mqttconfig.h"
#include "common/personinfo.h"
#include "common/screenshotdetails.h"
#include "common/usbcameraconfig.h"

void registerCommonMetaTypes()
{
    qRegisterMetaType<KestrelonStatus::Status>("KestrelonStatus::Status");
    qRegisterMetaType<KestrelonStatus::StatusList>("KestrelonStatus::StatusList");
    qRegisterMetaTypeStreamOperators<KestrelonStatus::Status>("KestrelonStatus::Status");
    qRegisterMetaTypeStreamOperators<KestrelonStatus::StatusList>("KestrelonStatus::StatusList");
    qRegisterMetaType<QList<KestrelonStatus::Status>>("QList<KestrelonStatus::Status>");
    qRegisterMetaType<USBCameraConfig>("USBCameraConfig");
    qRegisterMetaTypeStreamOperators<USBCameraConfig>("USBCameraConfig");
    qRegisterMetaType<AnalyticsConfig>("AnalyticsConfig");
    qRegisterMetaTypeStreamOperators<AnalyticsConfig>("AnalyticsConfig");
    qRegisterMetaType<JsonArrayWrapper>("JsonArrayWrapper");
    qRegisterMetaTypeStreamOperators<JsonArrayWrapper>("JsonArrayWrapper");
    qRegisterMetaType<KestrelonClientConfig>("KestrelonClientConfig");
    qRegisterMetaTypeStreamOperators<KestrelonClientConfig>("KestrelonClientConfig");
    qRegisterMetaType<MqttConfig>("MqttConfig");
    qRegisterMetaTypeStreamOperators<MqttConfig>("MqttConfig");
    qRegisterMetaType<PersonInfo>("PersonInfo");
    qRegisterMetaTypeStreamOperators<PersonInfo>("PersonInfo");
    qRegisterMetaType<QVector<PersonInfo>>("QVector<PersonInfo>");
    qRegisterMetaTypeStreamOperators<QVector<PersonInfo>>("QVector<PersonInfo>");
    qRegisterMetaType<std::vector<PersonInfo>>("std::vector<PersonInfo>");
    CameraHealth::registerMetaType();
    qRegisterMetaType<ScreenshotDetails>("ScreenshotDetails");
}
