/* Exported interface of the Kestrelon analytics library.
 *
 * Plain C: handles are opaque pointers, texts are NUL-terminated UTF-8, integers are 32-bit unless named
 * otherwise. Every function tolerates null handles and null pointers and then reports failure (0 or null).
 */
#ifndef KESTRELON_ANALYTICS_API_H
#define KESTRELON_ANALYTICS_API_H

#include <stdint.h>

#if defined(_WIN32)
#define ANALYTICS_API __declspec(dllexport)
#else
#define ANALYTICS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter keys understood by the set_param_analytics_* setters. */
enum AnalyticsParamKey {
    ANALYTICS_KEY_CAMERA_ID = 1,           /* int: V4L2 device index (camera type 1) */
    ANALYTICS_KEY_CAMERA_WIDTH = 2,        /* int */
    ANALYTICS_KEY_CAMERA_HEIGHT = 3,       /* int */
    ANALYTICS_KEY_CAMERA_TYPE = 4,         /* int: 1 USB camera, 4 stream */
    ANALYTICS_KEY_CAMERA_ROTATION = 5,     /* int: 0 none, 1 +90, 2 -90, 3 180 */
    ANALYTICS_KEY_DATA_DIR = 6,            /* str */
    ANALYTICS_KEY_OPTION7 = 7,             /* int */
    ANALYTICS_KEY_TEMP_DIR = 8,            /* str */
    ANALYTICS_KEY_SERVER_HOST = 9,         /* str */
    ANALYTICS_KEY_SERVER_PORT = 10,        /* int */
    ANALYTICS_KEY_OPTION11 = 11,           /* int */
    ANALYTICS_KEY_ANALYTICS_ID = 12,       /* int64 */
    ANALYTICS_KEY_ANALYTICS_KEY = 13,      /* str */
    ANALYTICS_KEY_ALLOW_EXTRA_DATA = 14,   /* int */
    ANALYTICS_KEY_STREAM_URL = 15,         /* str */
    ANALYTICS_KEY_MIN_FACE_SIZE = 16,      /* int: relative face size x 100 */
    ANALYTICS_KEY_MAX_FACE_SIZE = 17,      /* int: relative face size x 100 */
    ANALYTICS_KEY_VIDEO_WORKER_CONFIG = 18 /* str */
};

/* Words per person in Analytics_getPersons: id, duration (ms), age group, gender, emotion, attentive,
 * then face size, x, y as the bit patterns of 32-bit floats (relative to the frame). */
#define ANALYTICS_PERSON_WORDS 9

typedef void (*Analytics_ConnectedCallback)(void *user);
typedef void (*Analytics_DisconnectedCallback)(void *user, int code, const char *reason);
typedef void (*Analytics_MessageCallback)(void *user, const char *text);

ANALYTICS_API const char *Analytics_transport_version(void);
ANALYTICS_API const char *Analytics_version(void);
/* Closes the server link and releases the library's threads; call once before unloading. */
ANALYTICS_API void Analytics_utilize(void);

ANALYTICS_API void *create_params_analytics(void);
ANALYTICS_API int set_param_analytics_str(void *params, int key, const char *value);
ANALYTICS_API int set_param_analytics_int(void *params, int key, int value);
ANALYTICS_API int set_param_analytics_int64(void *params, int key, int64_t value);
ANALYTICS_API void delete_params_analytics(void *params);

/* Starts analytics on the scene the parameters select; null when the camera type is unknown. */
ANALYTICS_API void *new_Analytics_params(void *params);
ANALYTICS_API void delete_Analytics(void *analytics);

ANALYTICS_API int Analytics_getStatus(void *analytics, int *cameraOpened, int *width, int *height, int *facesPresent);
/* Copies the current frame scaled to width x height, rows of width * 3 bytes, blue first. format must be 1. */
ANALYTICS_API int Analytics_getImage(void *analytics, int height, int width, int format, unsigned char *buffer);
/* Writes 9 words per person while they fit into capacity words; always stores the person count. */
ANALYTICS_API int Analytics_getPersons(void *analytics, int capacity, int32_t *words, int *count);
/* Like Analytics_getImage, but copies the frame the current persons were found on, and writes every face
 * found on that very frame as Analytics_getPersons does (the face-size filter not applied), so that a host
 * can hide faces where they are in the picture. 0 while no frame has been analysed yet, or when the words
 * did not fit (the count is still stored).
 * An addition of this library beyond the contract: hosts must treat it as optional. */
ANALYTICS_API int Analytics_getAnalysedImage(void *analytics, int height, int width, int format, unsigned char *buffer,
                                             int capacity, int32_t *words, int *count);
ANALYTICS_API int Analytics_startMediaByName(void *analytics, const char *name, int duration);
/* An empty name stops every playing media. */
ANALYTICS_API int Analytics_stopMediaByName(void *analytics, const char *name);
/* Frames this analytics instance has analysed since it started (a simulated scene: steps of its clock).
 * An addition of this library beyond the contract: hosts must treat it as optional. */
ANALYTICS_API long long Analytics_framesAnalysed(void *analytics);
/* Frames the camera or stream of this instance has delivered since it started (a simulated scene: its pictures,
 * 25 a second). A host measures the frame rate with it and sees a source that stays open but delivers nothing.
 * An addition of this library beyond the contract: hosts must treat it as optional. */
ANALYTICS_API long long Analytics_framesCaptured(void *analytics);
/* 1 while the server link is up, else 0. */
ANALYTICS_API int Analytics_getConnectionStatus(void);

/* Opens ws://host:port/ on the library's own thread; the callbacks arrive on that thread. A port of -1
 * means the default port 80. A refused or lost link ends in exactly one disconnected callback. */
ANALYTICS_API int Analytics_connect_v2(void *user, Analytics_ConnectedCallback onConnected,
                                       Analytics_DisconnectedCallback onDisconnected,
                                       Analytics_MessageCallback onMessage, const char *host, int port);
/* Queues one text message; 0 when no link is up. */
ANALYTICS_API int Analytics_send_v2(const char *data, int size);
/* Drops the link. No callback of that link arrives once this returns. Harmless without a link. */
ANALYTICS_API void Analytics_close(void);

#ifdef __cplusplus
}
#endif

#endif
