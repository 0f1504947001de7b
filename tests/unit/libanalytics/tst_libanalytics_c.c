/* Loads the analytics library the way a plain C host does (dlopen, no Qt anywhere in the process) and
 * drives every entry point, including bad input that must not crash it. */
#include "analytics_api.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Number of failed checks and missing symbols. A failed check does not stop the run, and main
   turns any non-zero count into exit status 1. */
static int failures = 0;

/* Reports the file, line and text of a false condition, then lets the test carry on so later
   checks still run. */
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Function pointers into the dlopen'ed library, filled by resolve_api. Every test calls the
   library only through `api`, so test_stream_without_vision_module can repoint it at a second copy
   and restore it afterwards. */
static struct library_api
{
    const char *(*transport_version)(void);
    const char *(*version)(void);
    void (*utilize)(void);
    void *(*create_params)(void);
    int (*set_str)(void *, int, const char *);
    int (*set_int)(void *, int, int);
    int (*set_int64)(void *, int, int64_t);
    void (*delete_params)(void *);
    void *(*new_analytics)(void *);
    void (*delete_analytics)(void *);
    int (*get_status)(void *, int *, int *, int *, int *);
    int (*get_image)(void *, int, int, int, unsigned char *);
    int (*get_persons)(void *, int, int32_t *, int *);
    int (*start_media)(void *, const char *, int);
    int (*stop_media)(void *, const char *);
    int (*connection_status)(void);
    int (*connect)(void *, Analytics_ConnectedCallback, Analytics_DisconnectedCallback, Analytics_MessageCallback,
                   const char *, int);
    int (*send)(const char *, int);
    void (*close)(void);
} api;

/* A missing export is reported, counted as a failure and returned as null. */
static void *resolve(void *lib, const char *name)
{
    /* dlsym takes the exported name as it stands; the field names in library_api differ from these
       names, so the mapping below is the only link between them. */
    void *symbol = dlsym(lib, name);
    if (!symbol) {
        fprintf(stderr, "missing symbol %s\n", name);
        ++failures;
    }
    return symbol;
}

/* dlsym yields a void pointer while the fields are function pointers. Writing through a void**
   stores the address without a direct object-to-function pointer cast. */
#define RESOLVE(field, name) *(void **)(&api.field) = resolve(lib, name)

/* Overwrites every field, so calling it on another handle switches the whole table to that
   library. */
static void resolve_api(void *lib)
{
    RESOLVE(transport_version, "Analytics_transport_version");
    RESOLVE(version, "Analytics_version");
    RESOLVE(utilize, "Analytics_utilize");
    RESOLVE(create_params, "create_params_analytics");
    RESOLVE(set_str, "set_param_analytics_str");
    RESOLVE(set_int, "set_param_analytics_int");
    RESOLVE(set_int64, "set_param_analytics_int64");
    RESOLVE(delete_params, "delete_params_analytics");
    RESOLVE(new_analytics, "new_Analytics_params");
    RESOLVE(delete_analytics, "delete_Analytics");
    RESOLVE(get_status, "Analytics_getStatus");
    RESOLVE(get_image, "Analytics_getImage");
    RESOLVE(get_persons, "Analytics_getPersons");
    RESOLVE(start_media, "Analytics_startMediaByName");
    RESOLVE(stop_media, "Analytics_stopMediaByName");
    RESOLVE(connection_status, "Analytics_getConnectionStatus");
    RESOLVE(connect, "Analytics_connect_v2");
    RESOLVE(send, "Analytics_send_v2");
    RESOLVE(close, "Analytics_close");
}

/* Sets the camera type and stream URL, builds a handle and frees the parameters at once. The
   handle may be null when the library rejects the parameters, as test_bad_input shows for camera
   type 2. */
static void *start_sim(const char *url)
{
    void *params = api.create_params();
    CHECK(params != NULL);
    CHECK(api.set_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4) != 0);
    CHECK(api.set_str(params, ANALYTICS_KEY_STREAM_URL, url) != 0);
    void *analytics = api.new_analytics(params);
    api.delete_params(params); /* the handle keeps what it needs */
    return analytics;
}

/* Null handles, a foreign pointer and bad keys or values must each yield 0 or null, never a crash. */
static void test_bad_input(void)
{
    int a = 7, w = 7, h = 7, b = 7, count = 7;
    int32_t words[9];
    unsigned char pixel[3];
    CHECK(api.get_status(NULL, &a, &w, &h, &b) == 0);
    CHECK(api.get_image(NULL, 1, 1, 1, pixel) == 0);
    CHECK(api.get_persons(NULL, 9, words, &count) == 0);
    CHECK(api.start_media(NULL, "x", 5) == 0);
    CHECK(api.stop_media(NULL, "x") == 0);
    CHECK(api.set_int(NULL, 4, 4) == 0);
    CHECK(api.set_str(NULL, 15, "sim://") == 0);
    CHECK(api.set_int64(NULL, 12, 1) == 0);
    CHECK(api.new_analytics(NULL) == NULL);
    api.delete_analytics(NULL);
    api.delete_params(NULL);
    /* a pointer the library never handed out */
    CHECK(api.get_status(&a, &a, &w, &h, &b) == 0);
    /* Deleting a pointer the library never handed out must be ignored too. */
    api.delete_analytics(&a);

    void *params = api.create_params();
    /* Key 99 is refused, while a null string for key 15 is still accepted. */
    CHECK(api.set_int(params, 99, 1) == 0);
    CHECK(api.set_str(params, 15, NULL) != 0);
    CHECK(api.set_int(params, ANALYTICS_KEY_CAMERA_TYPE, 2) != 0);
    CHECK(api.new_analytics(params) == NULL); /* unknown camera type */
    api.delete_params(params);

    /* A null text is refused even before any link exists. */
    CHECK(api.send(NULL, 3) == 0);
    CHECK(api.send("{}", 2) == 0); /* no link */
    api.close();                   /* harmless without a link */
}

/* The reserved .invalid domain never resolves, so the stream stays closed. The handle still
   exists, status still answers with opened 0 and a 640x480 size, and images are refused. */
static void test_unknown_stream(void)
{
    void *analytics = start_sim("rtsp://camera.invalid/stream");
    CHECK(analytics != NULL);
    /* Starting values differ from the expected ones (opened 1, b 1, count -1), so each check
       proves the library wrote the output. */
    int opened = 1, w = 0, h = 0, b = 1, count = -1;
    CHECK(api.get_status(analytics, &opened, &w, &h, &b) != 0);
    CHECK(opened == 0);
    CHECK(w == 640 && h == 480);
    CHECK(api.get_persons(analytics, 0, NULL, &count) != 0);
    CHECK(count == 0);
    /* 640*480*3 = 921600 bytes, one BGR frame of the reported size. */
    unsigned char *frame = malloc(640 * 480 * 3);
    CHECK(api.get_image(analytics, 480, 640, 1, frame) == 0);
    free(frame);
    api.delete_analytics(analytics);
}

/* Whether a line of the file holds `text`. */
static int file_contains(const char *path, const char *text)
{
    /* A missing file gives 0. fgets reads at most 4095 characters per call. */
    FILE *file = fopen(path, "r");
    char line[4096];
    int found = 0;
    while (file && !found && fgets(line, sizeof line, file))
        found = strstr(line, text) != NULL;
    if (file)
        fclose(file);
    return found;
}

/* Whether a file whose path holds `name` is mapped into this process. */
static int mapped(const char *name) { return file_contains("/proc/self/maps", name); }

/* A copy of the library in a folder of its own, without the vision module beside it: a stream cannot open, and
 * the log says why. */
static void test_stream_without_vision_module(const char *library)
{
    /* mkdtemp fills in the XXXXXX in place, so folder then names the created directory. */
    char folder[] = "/tmp/kt-vision-XXXXXX";
    char copy[4096];
    CHECK(mkdtemp(folder) != NULL);
    snprintf(copy, sizeof copy, "%s/libanalytics_shared.so", folder);
    FILE *from = fopen(library, "rb");
    FILE *to = fopen(copy, "wb");
    CHECK(from != NULL && to != NULL);
    char buffer[65536];
    size_t n;
    /* Copies the library byte for byte in 64 KiB chunks. */
    while (from && to && (n = fread(buffer, 1, sizeof buffer, from)) > 0)
        CHECK(fwrite(buffer, 1, n, to) == n);
    if (from)
        fclose(from);
    if (to)
        fclose(to);

    void *lib = dlopen(copy, RTLD_NOW | RTLD_LOCAL);
    CHECK(lib != NULL);
    if (lib) {
        /* Keeps the original table so it can be restored once the copy is closed; every later test
           runs against the first library again. */
        const struct library_api loaded = api;
        resolve_api(lib);
        void *analytics = start_sim("file:///nowhere/video.avi");
        int opened = 1, w = 0, h = 0, b = 1;
        CHECK(analytics != NULL && api.get_status(analytics, &opened, &w, &h, &b) != 0);
        CHECK(opened == 0);
        api.delete_analytics(analytics);
        /* Releases what the copy holds before dlclose, which must then report success. */
        api.utilize();
        CHECK(dlclose(lib) == 0);
        api = loaded;
        /* The path is relative, so the log is looked for in the current directory. */
        CHECK(file_contains("analytics.log", "the vision module could not be loaded"));
    }
    unlink(copy);
    rmdir(folder);
}

static void test_sim(void)
{
    /* persons=3 and size=320x240 set the count and frame size that the checks below expect. */
    void *analytics = start_sim("sim://persons=3&seed=7&step=100&size=320x240");
    CHECK(analytics != NULL);
    int opened = 0, w = 0, h = 0, b = 0;
    CHECK(api.get_status(analytics, &opened, &w, &h, &b) != 0);
    CHECK(opened == 1 && w == 320 && h == 240 && b == 1);

    /* capacity 0: the count only, nothing written */
    int32_t words[19];
    int count = -1;
    /* Fills the buffer with a sentinel so every word the library writes can be seen. */
    for (int i = 0; i < 19; ++i)
        words[i] = -12345;
    /* Capacity 0 fails yet still sets count to 3, so a caller can size its buffer from it. */
    CHECK(api.get_persons(analytics, 0, words, &count) == 0);
    CHECK(count == 3);
    CHECK(words[0] == -12345);
    /* room for one person and a bit: one record, no word past it */
    CHECK(api.get_persons(analytics, 10, words, &count) == 0);
    CHECK(count == 3);
    CHECK(words[0] > 0 && words[9] == -12345);

    int32_t all[27];
    /* 27 = 3 persons * 9 words, exactly enough, so the call succeeds. */
    CHECK(api.get_persons(analytics, 27, all, &count) != 0);
    CHECK(count == 3);

    /* 230400 image bytes plus 16 guard bytes set to 0xAB. The guard bytes must survive, showing
       the library writes no more than rows*cols*3. */
    unsigned char *frame = calloc(320 * 240 * 3 + 16, 1);
    memset(frame + 320 * 240 * 3, 0xAB, 16);
    CHECK(api.get_image(analytics, 240, 320, 1, frame) != 0);
    CHECK(frame[320 * 240 * 3] == 0xAB && frame[320 * 240 * 3 + 15] == 0xAB);
    CHECK(api.get_image(analytics, 240, 320, 3, frame) == 0); /* only BGR is known */
    /* Zero rows and a null buffer are both refused. */
    CHECK(api.get_image(analytics, 0, 320, 1, frame) == 0);
    CHECK(api.get_image(analytics, 240, 320, 1, NULL) == 0);
    free(frame);

    /* An empty or null name cannot start media. Stopping "intro" works once and fails the second
       time; stopping with an empty name succeeds. */
    CHECK(api.start_media(analytics, "intro", 30) != 0);
    CHECK(api.start_media(analytics, "", 30) == 0);
    CHECK(api.start_media(analytics, NULL, 30) == 0);
    CHECK(api.stop_media(analytics, "intro") != 0);
    CHECK(api.stop_media(analytics, "intro") == 0);
    CHECK(api.stop_media(analytics, "") != 0);
    api.delete_analytics(analytics);
}

/* Shared between the test thread and the library's callback thread, and guarded by mutex. cond is
   signalled after each disconnect, and thread records which thread delivered it. */
struct link_result
{
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int disconnected;
    int code;
    char reason[256];
    pthread_t thread;
};

static void on_connected(void *user) { (void)user; }

/* Copies reason into the struct, truncated to 255 characters; a null reason becomes empty. */
static void on_disconnected(void *user, int code, const char *reason)
{
    struct link_result *r = user;
    pthread_mutex_lock(&r->mutex);
    ++r->disconnected;
    r->code = code;
    snprintf(r->reason, sizeof r->reason, "%s", reason ? reason : "");
    r->thread = pthread_self();
    pthread_cond_signal(&r->cond);
    pthread_mutex_unlock(&r->mutex);
}

static void on_message(void *user, const char *text)
{
    (void)user;
    (void)text;
}

/* Binding to port 0 lets the kernel pick a free loopback port. The port is read back and the
   socket closed, so nothing listens there and a connect is refused. */
static int closed_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (struct sockaddr *)&addr, &len);
    close(fd);
    return ntohs(addr.sin_port);
}

/* connect must accept the request (non-zero) and report the failure later, through
   on_disconnected. */
static void test_refused_link(const char *host, int port)
{
    struct link_result r;
    memset(&r, 0, sizeof r);
    pthread_mutex_init(&r.mutex, NULL);
    pthread_cond_init(&r.cond, NULL);

    CHECK(api.connect(&r, on_connected, on_disconnected, on_message, host, port) != 0);
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute deadline on CLOCK_REALTIME by default, hence now
       plus 10 s. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&r.mutex);
    /* The loop ends once the callback has counted, or when the wait times out or fails. It also
       covers spurious wakeups. */
    while (r.disconnected == 0 && pthread_cond_timedwait(&r.cond, &r.mutex, &deadline) == 0) {
    }
    pthread_mutex_unlock(&r.mutex);
    CHECK(r.disconnected == 1);
    CHECK(r.code != 0);
    CHECK(strlen(r.reason) > 0);
    /* The callback must come from another thread, not from inside connect on the caller's stack. */
    CHECK(!pthread_equal(r.thread, pthread_self()));
    CHECK(api.connection_status() == 0);
    /* The 100 ms pause gives a second, late disconnect time to show up. */
    usleep(100 * 1000);
    CHECK(r.disconnected == 1); /* exactly one */
    api.close();
    pthread_cond_destroy(&r.cond);
    pthread_mutex_destroy(&r.mutex);
}

int main(int argc, char **argv)
{
    /* The library path is argv[1] when given, otherwise KESTRELON_BUILD_DIR/lib, or ./lib when
       that variable is unset. */
    char path[4096];
    if (argc > 1) {
        snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        const char *build = getenv("KESTRELON_BUILD_DIR");
        snprintf(path, sizeof path, "%s/lib/libanalytics_shared.so", build ? build : ".");
    }
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    resolve_api(lib);
    /* Stops before any test when a symbol is missing, since calling through a null pointer would
       crash. */
    if (failures)
        return 1;

    CHECK(strlen(api.version()) > 0);
    CHECK(strlen(api.transport_version()) > 0);
    /* The vision module and the vision library come only with the first real source. */
    CHECK(!mapped("libanalytics_vision") && !mapped("libopencv_core"));
    test_bad_input();
    test_sim();
    /* Bad input and sim streams alone must not load either library. */
    CHECK(!mapped("libanalytics_vision") && !mapped("libopencv_core"));
    test_unknown_stream();
    /* After the rtsp source in test_unknown_stream, both libraries are mapped. */
    CHECK(mapped("libanalytics_vision") && mapped("libopencv_core"));
    test_stream_without_vision_module(path);
    /* A loopback port with no listener is refused. */
    test_refused_link("127.0.0.1", closed_port());
    test_refused_link("", 80); /* no host */
    test_refused_link(NULL, 80);
    test_refused_link("127.0.0.1", 0); /* no such port */
    test_refused_link("127.0.0.1", 70000);

    /* dlclose must succeed after the release. */
    api.utilize();
    api.utilize(); /* a second release is harmless */
    CHECK(dlclose(lib) == 0);
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    else
        printf("all checks passed\n");
    /* Exit status 1 when any check or symbol lookup failed. */
    return failures ? 1 : 0;
}
