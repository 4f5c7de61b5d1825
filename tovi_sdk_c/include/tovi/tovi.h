/*
 * tovi SDK: the C interface.
 *
 * What this header offers: the status codes with the calling thread's
 * last-error text and the device error-code descriptions, the library's set-up
 * and flush calls, the release functions of what the library hands out, scan
 * and connect, generic device calls, subscriptions on callback threads,
 * publishers, global topics, the C records of typed messages with their
 * decoders, SDK users and user-data bundles, and hand retargeting sessions.
 * None of them needs tovi_init first.
 *
 * On Windows the DLL pins itself as it loads: it stays mapped until the
 * process ends, and FreeLibrary returns TRUE and only lets go of the caller's
 * reference. So LoadLibrary and FreeLibrary are safe from any thread, whatever
 * was called in between, also from a worker thread that ends right after its
 * FreeLibrary, and as often as a host likes: a later LoadLibrary gets the same
 * module and holds nothing more. What the library started stays in place
 * after a FreeLibrary: its threads, connected devices and open subscriptions,
 * callbacks into the host included, and a later LoadLibrary finds that state
 * (a device still connected there refuses a connect under another name with
 * TOVI_ERR_UNSUPPORTED, "device ... is already connected as ..."). Close and
 * disconnect what you opened before FreeLibrary.
 *
 * A host may leave by returning from main or calling exit with devices
 * connected, subscriptions open and recordings running (a recording is then
 * finished: see tovi_topic_recorder_start), and may call the library from
 * its own atexit handlers. A handler runs before the library's own exit
 * handlers when it was registered after the library's first use (tovi_init,
 * a connect, a recording's start), and every call works there. One
 * registered before (before tovi_init) runs after them, once the library's
 * threads have stopped: calls that need none of them work (tovi_shutdown, a
 * failing call with its tovi_last_error text), and one that needs them
 * (tovi_dev_disconnect) fails within 0.5 s with TOVI_ERR_INTERNAL,
 * "<function>: ...: the process is exiting: ...". A child of fork without
 * exec has none of the library's threads, so the library's calls are not
 * for it; its exit (or _exit, or an exec) stops, finishes and waits for
 * nothing of its parent's, and ends at once.
 *
 * Paths and texts passed in are UTF-8, on Windows too. The argv of a plain
 * main and getenv hold the ANSI code page's bytes instead: a character
 * outside that code page arrives as '?', which no Windows file name may hold
 * (a call given such a path fails, e.g. TOVI_ERR_INTERNAL with "Invalid
 * argument (os error 22)"), and one inside it as bytes that are not its UTF-8.
 * Take the UTF-16 texts (wmain, _wgetenv, or GetCommandLineW with
 * CommandLineToArgvW) and convert them with WideCharToMultiByte(CP_UTF8, ...),
 * or give the host's .exe the UTF-8 active-code-page manifest
 * (<activeCodePage>UTF-8</activeCodePage>, Windows 10 1903 or later), with
 * which argv and getenv are UTF-8.
 *
 * The files under "~" (~/.tovi/...) are under the home directory: the
 * environment variable USERPROFILE, else HOME (each used only when it holds
 * an absolute path), else the system's record of the user (the profile folder
 * on Windows, the password database elsewhere). So on Windows USERPROFILE
 * comes before HOME; on Linux, too, where it is seldom set.
 *
 * Every fallible function returns a ToviStatus (0 is success). Text that the
 * library returns stays owned by the library unless a function says otherwise.
 */
#ifndef TOVI_TOVI_H
#define TOVI_TOVI_H

#include <stddef.h>
#include <stdint.h>

/* TOVI_BUILDING_LIBRARY is defined only while the library itself is built. */
#if defined(_WIN32)
#  if defined(TOVI_BUILDING_LIBRARY)
#    define TOVI_API __declspec(dllexport)
#  else
#    define TOVI_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TOVI_API __attribute__((visibility("default")))
#else
#  define TOVI_API
#endif

#ifdef __cplusplus
#  define TOVI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#  define TOVI_ALIGNOF(type) alignof(type)
#else
#  define TOVI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#  define TOVI_ALIGNOF(type) _Alignof(type)
#endif
/* Pins a record's layout: its size, or a field's offset. */
#define TOVI_ASSERT_SIZE(type, size) TOVI_STATIC_ASSERT(sizeof(type) == (size), #type " is " #size " bytes")
#define TOVI_ASSERT_OFFSET(type, field, off) \
  TOVI_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " is at " #off)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ----
 * Every fallible function returns a ToviStatus: 0 is success, failures are
 * negative. On failure the calling thread's last-error text says why
 * (tovi_last_error). A successful call leaves that text as it was. */
typedef enum ToviStatus {
  TOVI_OK = 0,
  TOVI_ERR_INVALID_ARG = -1,      /* NULL or unusable argument, malformed code */
  TOVI_ERR_NOT_INITIALIZED = -2,  /* defined, never returned */
  TOVI_ERR_NOT_FOUND = -3,
  TOVI_ERR_TIMEOUT = -4,
  TOVI_ERR_PROTOCOL = -5,
  TOVI_ERR_DISCONNECTED = -6,
  TOVI_ERR_BUFFER_TOO_SMALL = -7,
  TOVI_ERR_UNSUPPORTED = -8,
  TOVI_ERR_CANCELLED = -9,
  TOVI_ERR_INVALID_DATA = -10,
  TOVI_ERR_ALGORITHM = -11,
  TOVI_ERR_NODE_OFFLINE = -12,
  TOVI_ERR_IO = -13,
  TOVI_ERR_SESSION_EXISTS = -14,
  TOVI_ERR_AMBIGUOUS_TARGET = -15,
  TOVI_ERR_BUSY = -16,
  TOVI_ERR_STORAGE = -17,
  TOVI_ERR_INTERNAL = -99
} ToviStatus;

/* The calling thread's last-error text, or NULL when this thread has not
 * failed yet. Owned by the library; valid until the next failure on this
 * thread or until the thread ends. Never fails. */
TOVI_API const char* tovi_last_error(void);

/* ---- Device error codes ----
 * A device reports faults as codes "AA-BB-CCCC" (family, component id, code;
 * also written "AABB-CCCC", either with an "E-" prefix). tovi_describe_error
 * looks the code up in the built-in catalogues: family 11 is the glove, 01 the
 * second-generation hand; the component id takes no part in the lookup.
 *
 * Every text is NUL-terminated UTF-8; a text that does not fit its array is
 * left out (all zero), never cut. */
typedef struct ToviErrorDescription {
  uint16_t code;          /* the CCCC of the code */
  uint8_t is_test;        /* 1 for a code that exists only for tests */
  char name[64];          /* e.g. "EmfConfidenceLow" */
  char level[24];         /* "Warning", "Error", "DeferredStop", "ImmediateStop", "Fatal" */
  char clear_policy[24];  /* "AutoClear", "ManualClear", "NonClearable" */
  char title[160];
  char description[320];
  char action[256];       /* the recommended action */
} ToviErrorDescription;
TOVI_ASSERT_SIZE(ToviErrorDescription, 852);
TOVI_STATIC_ASSERT(TOVI_ALIGNOF(ToviErrorDescription) == 2, "ToviErrorDescription is 2-aligned");
TOVI_ASSERT_OFFSET(ToviErrorDescription, name, 3);
TOVI_ASSERT_OFFSET(ToviErrorDescription, level, 67);
TOVI_ASSERT_OFFSET(ToviErrorDescription, clear_policy, 91);
TOVI_ASSERT_OFFSET(ToviErrorDescription, title, 115);
TOVI_ASSERT_OFFSET(ToviErrorDescription, description, 275);
TOVI_ASSERT_OFFSET(ToviErrorDescription, action, 595);

/* Zeroes *out, then fills it. TOVI_ERR_INVALID_ARG for a NULL or malformed
 * code, TOVI_ERR_NOT_FOUND for a code no catalogue holds (also code 0, "no
 * active error"); *out then stays all zero. */
TOVI_API ToviStatus tovi_describe_error(const char* code, ToviErrorDescription* out);

/* ---- Library set-up ----
 * No call needs these first; tovi_init adds the SDK log files and telemetry.
 * The history of device error codes is kept without it: each connected glove,
 * and each second-generation hand that reports error codes, has its
 * error-code lines (the attach, every code that becomes active or clears)
 * appended to ~/.tovi/logs/error_codes.log, created with its folder, each
 * line under the lock file error_codes.log.lock beside it. The file is shared
 * by the user's programs and moves to error_codes.log.1 at 50 MiB. */

/* Starts the SDK logger, telemetry and the device manager once per process;
 * later calls, from any thread, change nothing. level: NULL for 3 (info), else
 * 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace; larger values are 5.
 * The SDK log goes to standard error and to ~/.tovi/logs/sdk_<YYYY-MM-DD>.log,
 * one file per local date, the 7 newest kept. A day's file holds at most
 * 32 MiB (33554432 bytes) of what the library writes: the lines of the day
 * past that are left out of the file (not of standard error), the first of
 * them is marked by a warning "SDK log file reached its daily bound of
 * 33554432 bytes: ...", and a warning "SDK log file daily bound of 33554432
 * bytes: <n> line(s) left out from <time> to <time>" tells the count so far,
 * at most every 5 minutes while lines are left out, on tovi_shutdown and
 * before the next day's file opens. Processes that write one day's file at
 * once keep the bound together, each marking and counting its own lines.
 * Telemetry stays off when the environment variable TOVI_TELEMETRY_DISABLE is
 * "1" or "true" (any letter case). Always TOVI_OK. */
TOVI_API ToviStatus tovi_init(const uint32_t* level);

/* Writes out the log lines and error-history lines queued so far, waiting at
 * most about 1 s for each of the two writers. Stops nothing: logging, devices
 * and subscriptions go on. Any number of calls, with or without tovi_init. */
TOVI_API void tovi_shutdown(void);

/* ---- What the library hands out, and its release ----
 * Library-owned memory goes back only through these functions (never the
 * host's free). All of them accept NULL and zero counts. */

/* Device type codes. */
#define TOVI_DEVICE_TYPE_UNKNOWN 0
#define TOVI_DEVICE_TYPE_GLOVE 1
#define TOVI_DEVICE_TYPE_HAND_2 2
#define TOVI_DEVICE_TYPE_HAND 3
/* Transport codes. */
#define TOVI_TRANSPORT_UDP 0
#define TOVI_TRANSPORT_USB 1
#define TOVI_TRANSPORT_ZENOH 2
/* Handedness in output records, besides TOVI_HANDEDNESS_LEFT and _RIGHT. */
#define TOVI_HANDEDNESS_UNKNOWN 2

/* One device found by a scan (byte-aligned). */
typedef struct ToviDiscovered {
  char serial_number[64];
  char device_type_name[32];
  uint8_t device_type; /* TOVI_DEVICE_TYPE_* */
  uint8_t transport;   /* TOVI_TRANSPORT_* */
  char address[64];    /* where it was found; "zenoh://<serial>" for a Zenoh scan */
} ToviDiscovered;
TOVI_ASSERT_SIZE(ToviDiscovered, 162);
TOVI_ASSERT_OFFSET(ToviDiscovered, device_type_name, 64);
TOVI_ASSERT_OFFSET(ToviDiscovered, device_type, 96);
TOVI_ASSERT_OFFSET(ToviDiscovered, transport, 97);
TOVI_ASSERT_OFFSET(ToviDiscovered, address, 98);

/* ToviDiscovered with the hand side and firmware version (byte-aligned). */
typedef struct ToviDiscoveredDevice {
  char serial_number[64];
  char device_type_name[32];
  uint8_t device_type;
  uint8_t transport;
  char address[64];
  uint8_t handedness;        /* TOVI_HANDEDNESS_LEFT, _RIGHT or _UNKNOWN */
  char firmware_version[32]; /* "major.minor.patch", or empty */
} ToviDiscoveredDevice;
TOVI_ASSERT_SIZE(ToviDiscoveredDevice, 195);
TOVI_ASSERT_OFFSET(ToviDiscoveredDevice, address, 98);
TOVI_ASSERT_OFFSET(ToviDiscoveredDevice, handedness, 162);
TOVI_ASSERT_OFFSET(ToviDiscoveredDevice, firmware_version, 163);

/* Target kinds of a ToviConnectTarget. */
#define TOVI_TARGET_KIND_SN 0
#define TOVI_TARGET_KIND_ADDR 1
#define TOVI_TARGET_KIND_HANDEDNESS 2

/* Which device to connect to; read only.
 * KIND_ADDR: "host:port" or "[v6 address]:port", the port a number from 1 to
 * 65535 in decimal digits; any other port (empty, 0, 65536, "+80", " 80")
 * is TOVI_ERR_UNSUPPORTED naming it ("... requires a port from 1 to 65535
 * ... got port \"99999\" in \"127.0.0.1:99999\""), before any traffic. A
 * "[v6 address]:port" is reached over IPv6 ("[::1]:7000"); an IPv6 address
 * without brackets has no port ("::1:7000" is TOVI_ERR_UNSUPPORTED, "...
 * requires a port ..."). A host name is reached over IPv4 when it names an
 * IPv4 address, else over IPv6.
 * KIND_HANDEDNESS looks only among the devices a Zenoh scan sees (shared by
 * another process, or speaking Zenoh; no link discovery), and takes a device's
 * hand from the fourth character of its serial number: 'J' left, 'K' right. A
 * device whose serial has neither there is found by no handedness, and since
 * that scan reports no device type (0), a device_type other than
 * TOVI_DEVICE_TYPE_UNKNOWN finds none. */
typedef struct ToviConnectTarget {
  uint8_t kind;               /* TOVI_TARGET_KIND_* */
  const char* value;          /* serial number or address; NULL for KIND_HANDEDNESS */
  uint8_t handedness;         /* KIND_HANDEDNESS only */
  const uint8_t* device_type; /* KIND_HANDEDNESS only: NULL for any type */
} ToviConnectTarget;
TOVI_ASSERT_SIZE(ToviConnectTarget, 32);
TOVI_ASSERT_OFFSET(ToviConnectTarget, value, 8);
TOVI_ASSERT_OFFSET(ToviConnectTarget, handedness, 16);
TOVI_ASSERT_OFFSET(ToviConnectTarget, device_type, 24);

/* A device parameter: its path (owned by the array; NULL when the path holds
 * a NUL byte) and its rights. An array an export hands out itself (scan
 * results, these lists, global topics, users) comes with count 0 when it is
 * empty and a pointer that is not NULL and must not be read; its free function
 * does nothing for count 0. An array inside a record (typed records,
 * summaries) is NULL when it is empty. */
typedef struct ToviParamInfo {
  char* path;
  uint8_t can_get; /* 1 when the resource may be read */
  uint8_t can_set; /* 1 when it may be written */
} ToviParamInfo;
TOVI_ASSERT_SIZE(ToviParamInfo, 16);

/* A topic: its path (as in ToviParamInfo), scope 0 device topic, 1 global. */
typedef struct ToviTopicInfo {
  char* path;
  uint8_t scope;
} ToviTopicInfo;
TOVI_ASSERT_SIZE(ToviTopicInfo, 16);

/* A byte buffer of len bytes. */
TOVI_API void tovi_buffer_free(uint8_t* data, size_t len);
TOVI_API void tovi_discovered_free(ToviDiscovered* array, size_t count);
TOVI_API void tovi_discovered_device_free(ToviDiscoveredDevice* array, size_t count);
/* The array and every path in it. */
TOVI_API void tovi_topic_array_free(ToviTopicInfo* array, size_t count);
TOVI_API void tovi_param_array_free(ToviParamInfo* array, size_t count);

/* ---- Typed message records ----
 * A typed subscription hands its callback one record per message:
 *   void callback(uint8_t event, const ToviImuData* msg, void* user_data);
 * event is a ToviSubEvent; msg is set only for TOVI_SUB_EVENT_DATA. A record,
 * its arrays and texts live only during the call: copy what you keep.
 * Texts are fixed arrays cut at a UTF-8 character boundary, NUL-terminated
 * and zero to the end. An array is a pointer and a count; an empty one is
 * NULL with count 0. */

/* The first argument of every subscription callback. */
typedef uint8_t ToviSubEvent;
#define TOVI_SUB_EVENT_DATA 0   /* a message */
#define TOVI_SUB_EVENT_LAGGED 1 /* messages were skipped; tovi_last_error says how many */
#define TOVI_SUB_EVENT_CLOSED 2 /* the stream ended; the last event */
#define TOVI_SUB_EVENT_ERROR 3  /* a message that could not be read, or a failed stream */

typedef struct ToviFrameHeader {
  uint32_t seq;
  uint64_t timestamp_us;
  char frame_id[32];
} ToviFrameHeader;
TOVI_ASSERT_SIZE(ToviFrameHeader, 48);
TOVI_ASSERT_OFFSET(ToviFrameHeader, timestamp_us, 8);
TOVI_ASSERT_OFFSET(ToviFrameHeader, frame_id, 16);

typedef struct ToviVec3f { float x, y, z; } ToviVec3f;
typedef struct ToviQuatf { float x, y, z, w; } ToviQuatf;
typedef struct ToviVec3d { double x, y, z; } ToviVec3d;
typedef struct ToviQuatd { double x, y, z, w; } ToviQuatd;

typedef struct ToviPose {
  ToviVec3f position;
  ToviQuatf orientation;
} ToviPose;
TOVI_ASSERT_SIZE(ToviPose, 28);

typedef struct ToviImuData {
  ToviFrameHeader header;
  ToviQuatd orientation;
  double orientation_covariance[9];
  ToviVec3d angular_velocity;
  double angular_velocity_covariance[9];
  ToviVec3d linear_acceleration;
  double linear_acceleration_covariance[9];
} ToviImuData;
TOVI_ASSERT_SIZE(ToviImuData, 344);
TOVI_ASSERT_OFFSET(ToviImuData, orientation, 48);
TOVI_ASSERT_OFFSET(ToviImuData, orientation_covariance, 80);
TOVI_ASSERT_OFFSET(ToviImuData, angular_velocity, 152);
TOVI_ASSERT_OFFSET(ToviImuData, angular_velocity_covariance, 176);
TOVI_ASSERT_OFFSET(ToviImuData, linear_acceleration, 248);
TOVI_ASSERT_OFFSET(ToviImuData, linear_acceleration_covariance, 272);

typedef struct ToviPointField {
  char name[32];
  uint32_t offset;
  uint8_t type;
} ToviPointField;
TOVI_ASSERT_SIZE(ToviPointField, 40);

typedef struct ToviPointCloud {
  ToviFrameHeader header;
  char frame_id[64]; /* the cloud's own frame, besides the header's */
  uint32_t point_stride;
  ToviPointField* fields;
  size_t fields_count;
  uint8_t* data;
  size_t data_len;
} ToviPointCloud;
TOVI_ASSERT_SIZE(ToviPointCloud, 152);
TOVI_ASSERT_OFFSET(ToviPointCloud, frame_id, 48);
TOVI_ASSERT_OFFSET(ToviPointCloud, point_stride, 112);
TOVI_ASSERT_OFFSET(ToviPointCloud, fields, 120);
TOVI_ASSERT_OFFSET(ToviPointCloud, data, 136);
TOVI_ASSERT_OFFSET(ToviPointCloud, data_len, 144);

typedef struct ToviSkeletonJoint {
  char name[32];
  ToviPose pose;
  float confidence;
} ToviSkeletonJoint;
TOVI_ASSERT_SIZE(ToviSkeletonJoint, 64);
TOVI_ASSERT_OFFSET(ToviSkeletonJoint, pose, 32);
TOVI_ASSERT_OFFSET(ToviSkeletonJoint, confidence, 60);

typedef struct ToviHandSkeleton {
  ToviFrameHeader header;
  ToviSkeletonJoint* joints;
  size_t joints_count;
} ToviHandSkeleton;
TOVI_ASSERT_SIZE(ToviHandSkeleton, 64);

/* The tactile frame, binary and residual records share one layout. */
typedef struct ToviTactileFrame {
  ToviFrameHeader header;
  float* data;
  size_t data_count;
} ToviTactileFrame;
TOVI_ASSERT_SIZE(ToviTactileFrame, 64);
TOVI_ASSERT_OFFSET(ToviTactileFrame, data, 48);
typedef ToviTactileFrame ToviTactileBinary;
typedef ToviTactileFrame ToviTactileResidual;

typedef struct ToviTactileZones {
  ToviFrameHeader header;
  float* palm;
  size_t palm_count;
  float* thumb;
  size_t thumb_count;
  float* index;
  size_t index_count;
  float* middle;
  size_t middle_count;
  float* ring;
  size_t ring_count;
  float* pinky;
  size_t pinky_count;
} ToviTactileZones;
TOVI_ASSERT_SIZE(ToviTactileZones, 144);
TOVI_ASSERT_OFFSET(ToviTactileZones, thumb, 64);
TOVI_ASSERT_OFFSET(ToviTactileZones, pinky_count, 136);

typedef struct ToviEmfPose {
  ToviPose pose;
  float confidence;
} ToviEmfPose;
TOVI_ASSERT_SIZE(ToviEmfPose, 32);
TOVI_ASSERT_OFFSET(ToviEmfPose, confidence, 28);

typedef struct ToviEmfPoseArray {
  ToviFrameHeader header;
  ToviEmfPose* poses;
  size_t poses_count;
} ToviEmfPoseArray;
TOVI_ASSERT_SIZE(ToviEmfPoseArray, 64);

typedef struct ToviFingertipPose {
  ToviPose pose;
  float confidence;
} ToviFingertipPose;
TOVI_ASSERT_SIZE(ToviFingertipPose, 32);

typedef struct ToviFingertipPoses {
  ToviFrameHeader header;
  ToviFingertipPose* poses;
  size_t poses_count;
} ToviFingertipPoses;
TOVI_ASSERT_SIZE(ToviFingertipPoses, 64);
TOVI_ASSERT_OFFSET(ToviFingertipPoses, poses, 48);
TOVI_ASSERT_OFFSET(ToviFingertipPoses, poses_count, 56);

/* Releases the pose array of a record the library filled for the host and
 * sets it to NULL and 0; the record itself stays the caller's. */
TOVI_API void tovi_fingertip_poses_free(ToviFingertipPoses* poses);

typedef struct ToviFrameTransform {
  uint64_t timestamp_us;
  char parent_frame_id[32];
  char child_frame_id[32];
  ToviVec3f translation;
  ToviQuatf rotation;
} ToviFrameTransform;
TOVI_ASSERT_SIZE(ToviFrameTransform, 104);
TOVI_ASSERT_OFFSET(ToviFrameTransform, child_frame_id, 40);
TOVI_ASSERT_OFFSET(ToviFrameTransform, translation, 72);
TOVI_ASSERT_OFFSET(ToviFrameTransform, rotation, 84);

/* Frames of reference; no header. */
typedef struct ToviFrameTransforms {
  ToviFrameTransform* transforms;
  size_t transforms_count;
} ToviFrameTransforms;
TOVI_ASSERT_SIZE(ToviFrameTransforms, 16);

typedef struct ToviDiagnosticsCode {
  uint16_t code;
  char full_code[16];
  char name[48];
  uint8_t active;
  char display_level[8];
  uint64_t reserved; /* 0 */
} ToviDiagnosticsCode;
TOVI_ASSERT_SIZE(ToviDiagnosticsCode, 88);
TOVI_ASSERT_OFFSET(ToviDiagnosticsCode, name, 18);
TOVI_ASSERT_OFFSET(ToviDiagnosticsCode, active, 66);
TOVI_ASSERT_OFFSET(ToviDiagnosticsCode, display_level, 67);
TOVI_ASSERT_OFFSET(ToviDiagnosticsCode, reserved, 80);

typedef struct ToviDiagnosticsValue {
  char name[32];
  char unit[8];
  char statistic[16];
  uint8_t valid;
  double value;
  uint64_t reserved; /* 0 */
} ToviDiagnosticsValue;
TOVI_ASSERT_SIZE(ToviDiagnosticsValue, 80);
TOVI_ASSERT_OFFSET(ToviDiagnosticsValue, valid, 56);
TOVI_ASSERT_OFFSET(ToviDiagnosticsValue, value, 64);

typedef struct ToviDiagnosticsEntry {
  uint8_t id;
  char name[32];
  char kind[16];
  char state[16];
  char level[8];
  char message[128];
  char action[256];
  ToviDiagnosticsCode* codes;
  size_t codes_count;
  ToviDiagnosticsValue* values;
  size_t values_count;
  uint8_t sample_valid;
  uint64_t sample_timestamp_us;
  uint64_t reserved; /* 0 */
} ToviDiagnosticsEntry;
TOVI_ASSERT_SIZE(ToviDiagnosticsEntry, 520);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, kind, 33);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, state, 49);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, level, 65);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, message, 73);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, action, 201);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, codes, 464);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, values, 480);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, sample_valid, 496);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, sample_timestamp_us, 504);
TOVI_ASSERT_OFFSET(ToviDiagnosticsEntry, reserved, 512);

typedef struct ToviDiagnosticsFrame {
  ToviFrameHeader header;
  char serial_number[32];
  char level[8];
  ToviDiagnosticsEntry* components;
  size_t components_count;
  ToviDiagnosticsCode* before_power_off;
  size_t before_power_off_count;
} ToviDiagnosticsFrame;
TOVI_ASSERT_SIZE(ToviDiagnosticsFrame, 120);
TOVI_ASSERT_OFFSET(ToviDiagnosticsFrame, level, 80);
TOVI_ASSERT_OFFSET(ToviDiagnosticsFrame, components, 88);
TOVI_ASSERT_OFFSET(ToviDiagnosticsFrame, before_power_off, 104);

typedef struct ToviFingerJointAngles {
  double angles[5];
  double confidence;
} ToviFingerJointAngles;
TOVI_ASSERT_SIZE(ToviFingerJointAngles, 48);

typedef struct ToviHandJointAngles {
  ToviFrameHeader header;
  ToviFingerJointAngles* fingers;
  size_t fingers_count;
} ToviHandJointAngles;
TOVI_ASSERT_SIZE(ToviHandJointAngles, 64);

typedef struct ToviHandJointStates {
  ToviFrameHeader header;
  double* position;
  size_t position_count;
  double* velocity;
  size_t velocity_count;
  double* effort;
  size_t effort_count;
} ToviHandJointStates;
TOVI_ASSERT_SIZE(ToviHandJointStates, 96);
TOVI_ASSERT_OFFSET(ToviHandJointStates, velocity, 64);
TOVI_ASSERT_OFFSET(ToviHandJointStates, effort, 80);

typedef struct ToviJointStateEntry {
  uint8_t nid;
  float position;
  float velocity;
  float effort;
} ToviJointStateEntry;
TOVI_ASSERT_SIZE(ToviJointStateEntry, 16);

typedef struct ToviJointStateFrame {
  ToviFrameHeader header;
  uint8_t num_joints; /* as sent, not derived from joints_count */
  ToviJointStateEntry* joints;
  size_t joints_count;
} ToviJointStateFrame;
TOVI_ASSERT_SIZE(ToviJointStateFrame, 72);
TOVI_ASSERT_OFFSET(ToviJointStateFrame, num_joints, 48);
TOVI_ASSERT_OFFSET(ToviJointStateFrame, joints, 56);

/* No header. */
typedef struct ToviTactileGloveFrame {
  uint8_t handedness;
  uint32_t sequence;
  uint32_t timestamp_ms;
  float* pressure;
  size_t pressure_count;
} ToviTactileGloveFrame;
TOVI_ASSERT_SIZE(ToviTactileGloveFrame, 32);
TOVI_ASSERT_OFFSET(ToviTactileGloveFrame, sequence, 4);
TOVI_ASSERT_OFFSET(ToviTactileGloveFrame, pressure, 16);

typedef struct ToviTactileGloveStatus {
  uint8_t state;
  uint32_t last_frame_age_ms;
} ToviTactileGloveStatus;
TOVI_ASSERT_SIZE(ToviTactileGloveStatus, 8);

typedef struct ToviFingertipSensorData {
  ToviFrameHeader header;
  uint32_t info_digest;
  uint8_t* data;
  size_t data_len;
} ToviFingertipSensorData;
TOVI_ASSERT_SIZE(ToviFingertipSensorData, 72);
TOVI_ASSERT_OFFSET(ToviFingertipSensorData, data, 56);

typedef struct ToviJointDiagnosticsEntry {
  uint8_t nid;
  uint32_t status_word;
  float current;
  float vbus_v_fb;
  float mcu_temp_c_fb;
  uint16_t error_code_current;
  uint8_t comm_response_rate_pct;
  uint32_t comm_timeout_total;
} ToviJointDiagnosticsEntry;
TOVI_ASSERT_SIZE(ToviJointDiagnosticsEntry, 28);
TOVI_ASSERT_OFFSET(ToviJointDiagnosticsEntry, error_code_current, 20);
TOVI_ASSERT_OFFSET(ToviJointDiagnosticsEntry, comm_response_rate_pct, 22);
TOVI_ASSERT_OFFSET(ToviJointDiagnosticsEntry, comm_timeout_total, 24);

typedef struct ToviHand2CommSummary {
  uint16_t age_ms;
  uint8_t tactile_online_mask;
  uint32_t e2e_received;
  uint32_t e2e_lost;
  uint16_t e2e_reordered;
  uint16_t e2e_duplicates;
  uint16_t e2e_window_loss_x100;
  uint32_t rpc_total;
  uint16_t rpc_retries;
  uint16_t rpc_timeouts;
  uint16_t comm_get_failures;
  uint8_t tactile_response_rate_pct[5];
  uint32_t tactile_timeout_total[5];
  uint32_t sdk_dropped;
} ToviHand2CommSummary;
TOVI_ASSERT_SIZE(ToviHand2CommSummary, 60);
TOVI_ASSERT_OFFSET(ToviHand2CommSummary, e2e_received, 4);
TOVI_ASSERT_OFFSET(ToviHand2CommSummary, e2e_window_loss_x100, 16);
TOVI_ASSERT_OFFSET(ToviHand2CommSummary, rpc_total, 20);
TOVI_ASSERT_OFFSET(ToviHand2CommSummary, comm_get_failures, 28);
TOVI_ASSERT_OFFSET(ToviHand2CommSummary, tactile_response_rate_pct, 30);
TOVI_ASSERT_OFFSET(ToviHand2CommSummary, tactile_timeout_total, 36);
TOVI_ASSERT_OFFSET(ToviHand2CommSummary, sdk_dropped, 56);

typedef struct ToviJointDiagnosticsFrame {
  ToviFrameHeader header;
  uint8_t num_joints;
  ToviJointDiagnosticsEntry* joints;
  size_t joints_count;
  ToviHand2CommSummary comm;
} ToviJointDiagnosticsFrame;
TOVI_ASSERT_SIZE(ToviJointDiagnosticsFrame, 136);
TOVI_ASSERT_OFFSET(ToviJointDiagnosticsFrame, joints, 56);
TOVI_ASSERT_OFFSET(ToviJointDiagnosticsFrame, comm, 72);

typedef struct ToviHwVersion {
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
} ToviHwVersion;
TOVI_ASSERT_SIZE(ToviHwVersion, 3);

/* Typed callbacks, one per record. */
#define TOVI_TYPED_CALLBACK(record) typedef void (*record##Callback)(uint8_t event, const record* msg, void* user_data)
TOVI_TYPED_CALLBACK(ToviImuData);
TOVI_TYPED_CALLBACK(ToviPointCloud);
TOVI_TYPED_CALLBACK(ToviHandSkeleton);
TOVI_TYPED_CALLBACK(ToviTactileFrame);
TOVI_TYPED_CALLBACK(ToviTactileZones);
TOVI_TYPED_CALLBACK(ToviEmfPoseArray);
TOVI_TYPED_CALLBACK(ToviTactileBinary);
TOVI_TYPED_CALLBACK(ToviFingertipPoses);
TOVI_TYPED_CALLBACK(ToviFrameTransforms);
TOVI_TYPED_CALLBACK(ToviTactileResidual);
TOVI_TYPED_CALLBACK(ToviDiagnosticsFrame);
TOVI_TYPED_CALLBACK(ToviHandJointAngles);
TOVI_TYPED_CALLBACK(ToviHandJointStates);
TOVI_TYPED_CALLBACK(ToviJointStateFrame);
TOVI_TYPED_CALLBACK(ToviTactileGloveFrame);
TOVI_TYPED_CALLBACK(ToviTactileGloveStatus);
TOVI_TYPED_CALLBACK(ToviFingertipSensorData);
TOVI_TYPED_CALLBACK(ToviJointDiagnosticsFrame);

/* Decoders behind the typed subscriptions, for hosts that receive raw
 * payloads: event other than DATA is passed on with msg NULL; a payload is
 * decoded (postcard), handed to the callback as its record and released when
 * the callback returns. A payload that does not decode gives one
 * TOVI_SUB_EVENT_ERROR with msg NULL and the reason in tovi_last_error. */
TOVI_API void __tovi_decode_imu_data(uint8_t event, const uint8_t* data, size_t len, ToviImuDataCallback callback,
                                     void* user_data);
TOVI_API void __tovi_decode_point_cloud(uint8_t event, const uint8_t* data, size_t len, ToviPointCloudCallback callback,
                                        void* user_data);
TOVI_API void __tovi_decode_hand_skeleton(uint8_t event, const uint8_t* data, size_t len, ToviHandSkeletonCallback callback,
                                          void* user_data);
TOVI_API void __tovi_decode_tactile_frame(uint8_t event, const uint8_t* data, size_t len, ToviTactileFrameCallback callback,
                                          void* user_data);
TOVI_API void __tovi_decode_tactile_zones(uint8_t event, const uint8_t* data, size_t len, ToviTactileZonesCallback callback,
                                          void* user_data);
TOVI_API void __tovi_decode_emf_pose_array(uint8_t event, const uint8_t* data, size_t len, ToviEmfPoseArrayCallback callback,
                                           void* user_data);
TOVI_API void __tovi_decode_tactile_binary(uint8_t event, const uint8_t* data, size_t len, ToviTactileBinaryCallback callback,
                                           void* user_data);
TOVI_API void __tovi_decode_fingertip_poses(uint8_t event, const uint8_t* data, size_t len, ToviFingertipPosesCallback callback,
                                            void* user_data);
TOVI_API void __tovi_decode_frame_transforms(uint8_t event, const uint8_t* data, size_t len, ToviFrameTransformsCallback callback,
                                             void* user_data);
TOVI_API void __tovi_decode_tactile_residual(uint8_t event, const uint8_t* data, size_t len, ToviTactileResidualCallback callback,
                                             void* user_data);
TOVI_API void __tovi_decode_diagnostics_frame(uint8_t event, const uint8_t* data, size_t len, ToviDiagnosticsFrameCallback callback,
                                              void* user_data);
TOVI_API void __tovi_decode_hand_joint_angles(uint8_t event, const uint8_t* data, size_t len, ToviHandJointAnglesCallback callback,
                                              void* user_data);
TOVI_API void __tovi_decode_hand_joint_states(uint8_t event, const uint8_t* data, size_t len, ToviHandJointStatesCallback callback,
                                              void* user_data);
TOVI_API void __tovi_decode_joint_state_frame(uint8_t event, const uint8_t* data, size_t len, ToviJointStateFrameCallback callback,
                                              void* user_data);
TOVI_API void __tovi_decode_tactile_glove_frame(uint8_t event, const uint8_t* data, size_t len, ToviTactileGloveFrameCallback callback,
                                                void* user_data);
TOVI_API void __tovi_decode_tactile_glove_status(uint8_t event, const uint8_t* data, size_t len, ToviTactileGloveStatusCallback callback,
                                                 void* user_data);
TOVI_API void __tovi_decode_fingertip_sensor_data(uint8_t event, const uint8_t* data, size_t len, ToviFingertipSensorDataCallback callback,
                                                  void* user_data);
TOVI_API void __tovi_decode_joint_diagnostics_frame(uint8_t event, const uint8_t* data, size_t len, ToviJointDiagnosticsFrameCallback callback,
                                                    void* user_data);

/* Decodes a hardware-version payload; *out is written only on success
 * (TOVI_ERR_INVALID_ARG for NULL out or NULL bytes with len > 0,
 * TOVI_ERR_PROTOCOL for a payload that does not decode). */
TOVI_API ToviStatus __tovi_decode_hw_version(const uint8_t* bytes, size_t len, ToviHwVersion* out);

/* ---- SDK users and user-data bundles ----
 * Users live under ~/.tovi/sdk (the home directory as the opening notes
 * say: USERPROFILE before HOME); without a registry there is only the
 * default user (empty user_id, display name "Default"). Registry failures are
 * TOVI_ERR_INTERNAL with "Internal error: ..."; a missing archive is
 * TOVI_ERR_NOT_FOUND, a malformed or unsafe one TOVI_ERR_INVALID_DATA. */

/* One user. The texts are the library's until tovi_user_info_free. */
typedef struct ToviUserInfo {
  char* user_id;      /* "" for the default user */
  char* display_name;
  char* description;  /* NULL when none */
  char* external_id;  /* NULL when none */
  uint8_t is_default;
  char* created_at;   /* RFC 3339, UTC */
  char* updated_at;
} ToviUserInfo;
TOVI_ASSERT_SIZE(ToviUserInfo, 56);
TOVI_ASSERT_OFFSET(ToviUserInfo, is_default, 32);
TOVI_ASSERT_OFFSET(ToviUserInfo, created_at, 40);
TOVI_ASSERT_OFFSET(ToviUserInfo, updated_at, 48);

/* A change to a user, read only during the call. Each optional text is kept
 * (NULL, flag 0), set (text, flag 0) or removed (NULL, flag nonzero); a text
 * with its flag set is refused. display_name: NULL keeps it. */
typedef struct ToviUserUpdate {
  const char* display_name;
  const char* description;
  const char* external_id;
  uint8_t clear_description;
  uint8_t clear_external_id;
} ToviUserUpdate;
TOVI_ASSERT_SIZE(ToviUserUpdate, 32);
TOVI_ASSERT_OFFSET(ToviUserUpdate, clear_description, 24);
TOVI_ASSERT_OFFSET(ToviUserUpdate, clear_external_id, 25);

/* Outputs are written only on success; a record's earlier texts are not
 * released (free them first). description and external_id may be NULL. The
 * new user does not become current. display_name, description and
 * external_id hold at most 4096 bytes each (trimmed of white space); a longer
 * one is TOVI_ERR_INVALID_ARG ("... is <n> bytes, more than the 4096 a user
 * text may hold") and nothing is written. */
TOVI_API ToviStatus tovi_create_user(const char* display_name, const char* description, const char* external_id,
                                     ToviUserInfo* out_user);
TOVI_API ToviStatus tovi_current_user(ToviUserInfo* out_user);
/* Every user, in registry order; release with tovi_user_info_array_free. */
TOVI_API ToviStatus tovi_list_users(ToviUserInfo** out_users, size_t* out_count);
/* Makes the user current (rebinding the parameters of connected devices). A
 * user stored with a text that holds a NUL byte (by an older library, or by
 * hand) fails as tovi_current_user would ("tovi user field '<field>' contains
 * NUL byte") and nothing is switched. */
TOVI_API ToviStatus tovi_switch_user(const char* user_id, ToviUserInfo* out_user);
TOVI_API ToviStatus tovi_switch_to_default_user(ToviUserInfo* out_user);
/* Each text set keeps the 4096-byte bound of tovi_create_user. */
TOVI_API ToviStatus tovi_update_user(const char* user_id, const ToviUserUpdate* update, ToviUserInfo* out_user);
/* Deleting the current user leaves the default user current. */
TOVI_API ToviStatus tovi_delete_user(const char* user_id);
/* Releases the record's texts and sets them to NULL; the record is the caller's. */
TOVI_API void tovi_user_info_free(ToviUserInfo* info);
/* Releases an array from tovi_list_users, texts included. */
TOVI_API void tovi_user_info_array_free(ToviUserInfo* users, size_t count);

/* Writes the user's data to a ZIP archive; output_path must end in ".zip".
 * A user stored with what an import would refuse (a display name over 4096
 * bytes or holding a NUL byte, a newest complete tactile run whose name is
 * over 213 bytes) is refused with the import's reason ("user \"<id>\" cannot
 * be exported as stored: ...") and no archive is written. */
TOVI_API ToviStatus tovi_user_data_export(const char* user_id, const char* output_path);
/* Checks the archive whole, then installs it (creating its owner if needed).
 * An owner's display name over 4096 bytes (trimmed) or holding a NUL byte,
 * and a tactile run name over 213 bytes (the run is installed through a
 * directory ".<run>.partial.<32 hex digits>", within 255 bytes), are
 * TOVI_ERR_INVALID_DATA.
 * A new owner whose name another user has is stored as "<name> (<last 8 of
 * its id>)" (or with "-2", "-3", ... inside the brackets), the name cut at a
 * character boundary so that the whole keeps 4096 bytes. */
TOVI_API ToviStatus tovi_user_data_import(const char* archive_path);
/* Checks the archive as an import would, installing nothing: it refuses what
 * an import refuses, with the same status and text. */
TOVI_API ToviStatus tovi_user_data_preview(const char* archive_path);

/* ---- Hand retargeting ----
 * Turns frames of 21 hand keypoints (MediaPipe hand landmark order: wrist,
 * then thumb, index, middle, ring and little finger, each base to tip;
 * metres, any frame) into the 20 joint positions (radians) of a robot hand.
 * Everything it needs is built into the library. */
#define TOVI_RETARGET_HAND_MODEL_HAND 0   /* first-generation hand */
#define TOVI_RETARGET_HAND_MODEL_HAND_2 1 /* second-generation hand */
#define TOVI_HANDEDNESS_LEFT 0
#define TOVI_HANDEDNESS_RIGHT 1
#define TOVI_RETARGET_KEYPOINT_VALUES 63
#define TOVI_RETARGET_JOINT_COUNT 20

typedef struct ToviRetargetSession ToviRetargetSession;

/* hand_model: TOVI_RETARGET_HAND_MODEL_HAND or TOVI_RETARGET_HAND_MODEL_HAND_2;
 * handedness: TOVI_HANDEDNESS_LEFT or TOVI_HANDEDNESS_RIGHT.
 * Writes NULL to *out_session first, the new session on success. */
TOVI_API ToviStatus tovi_retarget_session_create(int hand_model, int handedness, ToviRetargetSession** out_session);

/* keypoints: 63 floats (21 points x, y, z); qpos_out: room for 20 floats,
 * written only on success, finger by finger (thumb first), palm outwards.
 *
 * A session smooths across its steps: each step starts the optimiser from the
 * previous step's solution and passes the result through a low-pass filter
 * (with the built-in settings each output moves a fifth of the way from the
 * previous output towards the new solution). Feed the frames of one hand to
 * one session, in order; even for a still hand the angles settle over some
 * tens of steps. The first step after create or reset starts cold and is
 * returned unfiltered, so a fresh session per frame gives unsettled angles on
 * every frame.
 *
 * Refused frames (TOVI_ERR_ALGORITHM; the session is unchanged), checked on
 * the 63 values as given before anything else: a NaN or infinite value
 * ("... invalid keypoints: contains NaN or Inf"), or every value at most 1e-8
 * in magnitude ("... invalid keypoints: all zeros"). A frame whose points lie
 * too close together to give a palm frame or finger directions is refused
 * after preparation ("... contains NaN or Inf", "... no valid source direction
 * edges"). Steps and resets of one session are serialised; sessions share
 * nothing. */
TOVI_API ToviStatus tovi_retarget_session_step(ToviRetargetSession* session, const float* keypoints, float* qpos_out);

/* Clears the warm start and the output filter: the next step is like the first. */
TOVI_API ToviStatus tovi_retarget_session_reset(ToviRetargetSession* session);

/* Destroys the session; NULL does nothing. No other call on it may be running. */
TOVI_API void tovi_retarget_session_free(ToviRetargetSession* session);

/* ---- Scan, connect and devices ----
 * A ToviDevice handle holds one reference to a connected device; release it
 * with tovi_dev_release (that does not disconnect the device). Every call
 * blocks its caller until the device or the scan has answered. */
typedef struct ToviDevice ToviDevice;

/* How tovi_connect talks to the device; read only. Fill it with
 * tovi_connect_options_default, or pass NULL for the same defaults.
 * zenoh_fallback 1 (the default) shares the device over Zenoh with the
 * user's other programs, and falls back to Zenoh when the direct way fails.
 * The fallback is for serial-number and handedness targets only: a connect by
 * address goes to that address alone, so one to a device that another process
 * holds gets the device's own answer (from a device that serves one session:
 * TOVI_ERR_INTERNAL, "... Session limit exceeded"); by its serial number the
 * same device is reached through that process's share. A direct connect that succeeds also serves the device over
 * Zenoh: the first one opens the process's Zenoh session (two tovi-zenoh
 * workers, and on Linux a thread for each established TCP link, at most 4; it
 * scouts by multicast, kept to one interface by TOVI_ZENOH_SCOUTING_INTERFACE)
 * and the bridge runtime (tovi-bridge threads: two workers and their pool for
 * device reads), which stay to the process's end. 0: no fallback, and the
 * device is not shared. A serial-number or handedness target is still looked
 * up by a scan that asks over Zenoh too (it opens the process's Zenoh
 * session), and a device that scan finds there (one another process shares,
 * or one that speaks Zenoh) is reached over Zenoh, with 0 as with 1. Only a
 * connect by address to a port other than 7447 stays off Zenoh. */
typedef struct ToviConnectOptions {
  uint32_t request_timeout_ms;         /* per attempt; above 65535 counts as 65535 (default 1000) */
  uint32_t max_retries;                /* after the first attempt; at most 65535 (default 3) */
  uint8_t zenoh_fallback;              /* 1: share over Zenoh, and fall back to it (default 1) */
  uint64_t auto_time_sync_interval_ms; /* at least 100 when auto_time_sync is 1 (default 30000) */
  uint8_t auto_time_sync;              /* 1 on, 0 off (default 1) */
} ToviConnectOptions;
TOVI_ASSERT_SIZE(ToviConnectOptions, 32);
TOVI_ASSERT_OFFSET(ToviConnectOptions, zenoh_fallback, 8);
TOVI_ASSERT_OFFSET(ToviConnectOptions, auto_time_sync_interval_ms, 16);
TOVI_ASSERT_OFFSET(ToviConnectOptions, auto_time_sync, 24);

/* Every device found on every transport; free the array with
 * tovi_discovered_free(array, count). No device is Ok with count 0. */
TOVI_API ToviStatus tovi_scan(ToviDiscovered** out_array, size_t* out_count);
/* The same for one device type (NULL: any; 0..3 TOVI_DEVICE_TYPE_*), with
 * handedness and firmware version; free with tovi_discovered_device_free. */
TOVI_API ToviStatus tovi_scan_devices(const uint8_t* device_type, ToviDiscoveredDevice** out_array, size_t* out_count);
/* Connects to the target under the device name alias_or_null, which must not
 * be NULL despite its name (TOVI_ERR_INVALID_ARG, "tovi_connect: alias_or_null
 * must not be NULL"), holds no '/' or '.', and has no limit on its length: the
 * name is this process's own, and the device is shared over Zenoh under its
 * serial number (keys "tovi/<serial>/..."), whatever the name. options NULL:
 * the defaults. *out_dev is written only on Ok. A device name or time-sync
 * interval the manager refuses is TOVI_ERR_INTERNAL with its text ("Invalid
 * device name ...", "Invalid configuration: ...").
 * A connect by address to a device this process holds (the same port and IP,
 * in any of the IP's texts, or the same host name) asks the device nothing:
 * under a name that is connected (to it or to another device) it fails with
 * TOVI_ERR_INTERNAL "... Alias '<name>' already in use by a connected
 * device", under a free name with TOVI_ERR_UNSUPPORTED "device ... is
 * already connected as '<name>'" (the name that holds it).
 * How long it blocks: a serial number nobody has is TOVI_ERR_NOT_FOUND after
 * the scans and, with zenoh_fallback 1, the Zenoh attempt's 15 s. While the
 * same serial's earlier connection, under another name, is still being torn
 * down, it waits up to 30 s for that and then gives TOVI_ERR_TIMEOUT
 * ("Operation timeout: device ... is still being cleaned up ..."). */
TOVI_API ToviStatus tovi_connect(const ToviConnectTarget* target, const char* alias_or_null,
                                 const ToviConnectOptions* options, ToviDevice** out_dev);
/* Connects to the only device a scan finds; *out_dev is NULL on failure. A
 * refused device name is TOVI_ERR_INVALID_ARG here. */
TOVI_API ToviStatus tovi_auto_connect(const char* device_name, ToviDevice** out_dev);
/* Writes the defaults into *options and returns options. */
TOVI_API ToviConnectOptions* tovi_connect_options_default(ToviConnectOptions* options);

/* Text getters: with len 0 they return the text's length in bytes (buf may
 * be NULL); otherwise they copy at most len - 1 bytes, cut back to a UTF-8
 * character boundary, add a NUL and return the bytes copied; -1 on failure. */
TOVI_API int32_t tovi_dev_device_name(const ToviDevice* device, char* buf, size_t len);
TOVI_API int32_t tovi_dev_serial_number(const ToviDevice* device, char* buf, size_t len);
/* "0x" and the model word as four hex digits; empty without device information. */
TOVI_API int32_t tovi_dev_model(const ToviDevice* device, char* buf, size_t len);
TOVI_API ToviStatus tovi_dev_device_type(const ToviDevice* device, uint8_t* out_type);
/* TOVI_HANDEDNESS_LEFT, _RIGHT or _UNKNOWN. */
TOVI_API ToviStatus tovi_dev_handedness(const ToviDevice* device, int32_t* out);
/* TOVI_TRANSPORT_*; 0 also for a NULL device (tovi_last_error tells). */
TOVI_API uint8_t tovi_dev_transport(const ToviDevice* device);
TOVI_API uint8_t tovi_dev_is_connected(const ToviDevice* device);
/* The resource's value bytes as the device sends them, in the resource's
 * payload encoding (mostly postcard: an integer as a varint, a text as its
 * byte length, a varint, then its UTF-8 bytes); free with
 * tovi_buffer_free(*out_buf, *out_len). This header decodes none of these
 * plain values: its decoders are those of the typed records and of the
 * hardware version. */
TOVI_API ToviStatus tovi_dev_get(const ToviDevice* device, const char* path, uint8_t** out_buf, size_t* out_len);
TOVI_API ToviStatus tovi_dev_set(const ToviDevice* device, const char* path, const uint8_t* buf, size_t len);
/* Triggers the resource's action. */
TOVI_API ToviStatus tovi_dev_execute(const ToviDevice* device, const char* path);
/* Readable or writable parameters; free with tovi_param_array_free. */
TOVI_API ToviStatus tovi_dev_list_params(const ToviDevice* device, ToviParamInfo** out, size_t* out_count);
/* The device's own topics (scope 0); free with tovi_topic_array_free. */
TOVI_API ToviStatus tovi_dev_list_topics(const ToviDevice* device, ToviTopicInfo** out, size_t* out_count);
/* Disconnects the device; the handle stays valid until tovi_dev_release. */
TOVI_API ToviStatus tovi_dev_disconnect(const ToviDevice* device);
/* Releases the handle; NULL does nothing. It does not disconnect: a released
 * handle of a connected device leaves the device connected and its name taken
 * for the rest of the process (until its link is lost). Connecting as that
 * name again fails with TOVI_ERR_INTERNAL "... Alias '<name>' already in use by
 * a connected device", the device under another name with
 * TOVI_ERR_UNSUPPORTED "... is already connected as '<name>'", and no export
 * reaches or disconnects it. Call tovi_dev_disconnect before tovi_dev_release. */
TOVI_API void tovi_dev_release(ToviDevice* device);

/* ---- Subscriptions ----
 * Each subscription has its own thread, which calls the callback: DATA with
 * the payload (valid during the call), LAGGED with the number of skipped
 * messages in lagged, and one CLOSED or ERROR as the last event. For every
 * kind of topic (a device's own, a derived one, a global one) the LAGGED
 * counts add up to the messages of the topic that the subscription missed:
 * those its own thread fell behind on, and those lost before its channel (a
 * device stream's reader, a derived topic's computation or a global topic's
 * merge fell behind; a message a derived topic's computation did not get, or
 * passed over for a newer one, counts as one of its own: a gap in the header
 * seq of the topic's messages), told before the next message. A loss before
 * the channel may be told a few messages before the gap it stands for (the
 * messages ahead of the gap were still on their way), never after it; the
 * counts add up all the same. reserved is 0. During LAGGED, CLOSED and
 * ERROR tovi_last_error (on that thread) says why ("subscription stream
 * disconnected" when the stream ended), except for the CLOSED that
 * tovi_sub_close brings: that one leaves the thread's last error as it was
 * (NULL, or the text of an earlier failure on that thread, such as a typed
 * record's decode error). The first DATA may come before tovi_sub_open has
 * returned. */
typedef struct ToviSubscription ToviSubscription;
typedef void (*ToviRawCallback)(uint8_t event, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                                void* user_data);
/* A topic of the device (real or derived), or with device NULL (or for a
 * global path) a global topic such as "tf". */
TOVI_API ToviStatus tovi_sub_open(const ToviDevice* device, const char* path, ToviRawCallback callback,
                                  void* user_data, ToviSubscription** out_sub);
/* Stops the thread and waits for it (not when called from the subscription's
 * own callback); no callback runs after it returns, so a close from the
 * subscription's own callback is followed by no Closed event. NULL does nothing. */
TOVI_API void tovi_sub_close(ToviSubscription* sub);
/* Asks the device for rate_hz (0: native); the applied rate goes to
 * *out_granted (may be NULL). Global topics: TOVI_ERR_UNSUPPORTED. */
TOVI_API ToviStatus tovi_sub_set_rate(ToviSubscription* sub, uint16_t rate_hz, uint16_t* out_granted);

/* ---- Publishers ---- */
typedef struct ToviPublisher ToviPublisher;
/* A raw publisher on a device topic with the PUB right. */
TOVI_API ToviStatus tovi_pub_open(const ToviDevice* device, const char* topic, ToviPublisher** out_pub);
/* Sends the bytes as one message and waits until it is sent. */
TOVI_API ToviStatus tovi_pub_send(ToviPublisher* pub, const uint8_t* buf, size_t len);
/* NULL does nothing. */
TOVI_API void tovi_pub_close(ToviPublisher* pub);

/* ---- Global topics ---- */
/* Global topics that a connected device provides, each once (scope 1);
 * free with tovi_topic_array_free. */
TOVI_API ToviStatus tovi_list_global_topics(ToviTopicInfo** out, size_t* out_count);
/* The frames of reference merged across devices ("tf", "tf_static"); close
 * with tovi_sub_close. The devices merged are those connected when the
 * topic's subscriptions began (one opened while none was open): a device
 * connected later comes in only once all of them are closed and a new one is
 * opened. */
TOVI_API ToviStatus tovi_subscribe_tf(ToviFrameTransformsCallback callback, void* user_data, ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_subscribe_tf_static(ToviFrameTransformsCallback callback, void* user_data,
                                             ToviSubscription** out_sub);

/* ---- Glove: typed subscriptions ----
 * One fixed topic of a connected glove each, delivered as its record:
 * emf_poses "emf_poses", hand_joint_angles "hand_joint_angles",
 * hand_skeleton "hand_skeleton", imu_data_<part> "imu_data/<part>" (the
 * filtered orientation), imu_<part> "imu_raw/<part>", tactile "tactile",
 * tactile_binary "tactile_binary", tactile_point_cloud "tactile_point_cloud",
 * tactile_residual "tactile_residual", tactile_zones "tactile_zones",
 * tip_poses "tip_poses". Arguments are checked
 * out_sub, callback, device; a topic the device does not have gives
 * TOVI_ERR_NOT_FOUND from tovi_sub_open. Close with tovi_sub_close. */
TOVI_API ToviStatus tovi_glove_subscribe_emf_poses(ToviDevice* device, ToviEmfPoseArrayCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_hand_joint_angles(ToviDevice* device, ToviHandJointAnglesCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_hand_skeleton(ToviDevice* device, ToviHandSkeletonCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_data_index(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_data_middle(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_data_palm(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_data_pinky(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_data_ring(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_data_thumb(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_index(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_middle(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_palm(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_pinky(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_ring(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_imu_thumb(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_tactile(ToviDevice* device, ToviTactileFrameCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_tactile_binary(ToviDevice* device, ToviTactileBinaryCallback callback, void* user_data,
                                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_tactile_point_cloud(ToviDevice* device, ToviPointCloudCallback callback,
                                                            void* user_data, ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_tactile_residual(ToviDevice* device, ToviTactileResidualCallback callback,
                                                         void* user_data, ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_tactile_zones(ToviDevice* device, ToviTactileZonesCallback callback, void* user_data,
                                       ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_glove_subscribe_tip_poses(ToviDevice* device, ToviFingertipPosesCallback callback, void* user_data,
                                       ToviSubscription** out_sub);

/* The hands' typed subscriptions: each one fixed topic of a second-generation (hand_2) or
 * first-generation (hand) hand, decoded into its record; as the glove's above. */
TOVI_API ToviStatus tovi_hand_2_subscribe_diagnostics(ToviDevice* device, ToviDiagnosticsFrameCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_fingertip_index_data(ToviDevice* device, ToviFingertipSensorDataCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_fingertip_middle_data(ToviDevice* device, ToviFingertipSensorDataCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_fingertip_pinky_data(ToviDevice* device, ToviFingertipSensorDataCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_fingertip_ring_data(ToviDevice* device, ToviFingertipSensorDataCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_fingertip_thumb_data(ToviDevice* device, ToviFingertipSensorDataCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_imu(ToviDevice* device, ToviImuDataCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_joint_diagnostics(ToviDevice* device, ToviJointDiagnosticsFrameCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_2_subscribe_joint_states(ToviDevice* device, ToviJointStateFrameCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_subscribe_joint_states(ToviDevice* device, ToviHandJointStatesCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_subscribe_tactile_pressure_frame(ToviDevice* device, ToviTactileGloveFrameCallback callback, void* user_data,
    ToviSubscription** out_sub);
TOVI_API ToviStatus tovi_hand_subscribe_tactile_status(ToviDevice* device, ToviTactileGloveStatusCallback callback, void* user_data,
    ToviSubscription** out_sub);

/* ---- Glove: offline pipeline ----
 * The glove's hand solver and IMU filters run on data the host supplies,
 * with no device. hand_side is TOVI_HANDEDNESS_LEFT or _RIGHT; urdf_path
 * (NULL: the current user's hand model, else the built-in one) names a
 * regular file. The URDF source is 0 for the given file, 1 for the user's
 * model and 2 for the built-in one. The three pose computations of one EMF
 * frame (exactly 5 poses) share one solve. A result's array is the caller's
 * to release with tovi_hand_joint_angles_free, tovi_hand_skeleton_free or
 * tovi_fingertip_poses_free; a computation does not free what *out held. */
typedef struct ToviGloveOfflinePipeline ToviGloveOfflinePipeline;
TOVI_API ToviStatus tovi_glove_offline_create(const char* serial_number, int32_t hand_side, const char* urdf_path,
                                              ToviGloveOfflinePipeline** out_pipeline);
TOVI_API void tovi_glove_offline_free(ToviGloveOfflinePipeline* pipeline);
TOVI_API ToviStatus tovi_glove_offline_handedness(ToviGloveOfflinePipeline* pipeline, int32_t* out);
TOVI_API ToviStatus tovi_glove_offline_urdf_source(ToviGloveOfflinePipeline* pipeline, int32_t* out);
TOVI_API ToviStatus tovi_glove_offline_serial_number(ToviGloveOfflinePipeline* pipeline, char* buf, size_t len,
                                                     size_t* out_needed);
/* The empty text for the built-in model. */
TOVI_API ToviStatus tovi_glove_offline_urdf_source_path(ToviGloveOfflinePipeline* pipeline, char* buf, size_t len,
                                                        size_t* out_needed);
TOVI_API ToviStatus tovi_glove_offline_compute_hand_joint_angles(ToviGloveOfflinePipeline* pipeline,
                                                                 const ToviEmfPoseArray* input, ToviHandJointAngles* out);
TOVI_API ToviStatus tovi_glove_offline_compute_hand_skeleton(ToviGloveOfflinePipeline* pipeline,
                                                             const ToviEmfPoseArray* input, ToviHandSkeleton* out);
TOVI_API ToviStatus tovi_glove_offline_compute_tip_poses(ToviGloveOfflinePipeline* pipeline,
                                                         const ToviEmfPoseArray* input, ToviFingertipPoses* out);
/* Each part has its own filter; feed a part's samples in time order. */
TOVI_API ToviStatus tovi_glove_offline_compute_imu_data_palm(ToviGloveOfflinePipeline* pipeline, const ToviImuData* in,
                                                          ToviImuData* out);
TOVI_API ToviStatus tovi_glove_offline_compute_imu_data_thumb(ToviGloveOfflinePipeline* pipeline, const ToviImuData* in,
                                                          ToviImuData* out);
TOVI_API ToviStatus tovi_glove_offline_compute_imu_data_index(ToviGloveOfflinePipeline* pipeline, const ToviImuData* in,
                                                          ToviImuData* out);
TOVI_API ToviStatus tovi_glove_offline_compute_imu_data_middle(ToviGloveOfflinePipeline* pipeline, const ToviImuData* in,
                                                          ToviImuData* out);
TOVI_API ToviStatus tovi_glove_offline_compute_imu_data_ring(ToviGloveOfflinePipeline* pipeline, const ToviImuData* in,
                                                          ToviImuData* out);
TOVI_API ToviStatus tovi_glove_offline_compute_imu_data_pinky(ToviGloveOfflinePipeline* pipeline, const ToviImuData* in,
                                                          ToviImuData* out);
/* Release the array of a computed record and set it to NULL and 0; the
 * header stays. NULL does nothing; safe to call twice. */
TOVI_API void tovi_hand_joint_angles_free(ToviHandJointAngles* angles);
TOVI_API void tovi_hand_skeleton_free(ToviHandSkeleton* skeleton);

/* ---- Glove: device ----
 * Identity and network settings read or write one device resource through
 * tovi_dev_get / tovi_dev_set / tovi_dev_execute, so a NULL device is
 * reported in their words ("tovi_dev_get: NULL device") and any device kind
 * is accepted; a device without the resource gives TOVI_ERR_NOT_FOUND. A text
 * read writes length + 1 to out_needed (when given) once the text was
 * decoded; it needs buf_len > length (else TOVI_ERR_BUFFER_TOO_SMALL, buf
 * untouched) and zero-fills buf after the NUL. An undecodable value is
 * TOVI_ERR_PROTOCOL "<export>: decode: ...". */
TOVI_API ToviStatus tovi_glove_get_sn(ToviDevice* device, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_glove_get_version(ToviDevice* device, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_glove_get_ip(ToviDevice* device, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_glove_get_hand_side(ToviDevice* device, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_glove_get_hw_version(ToviDevice* device, ToviHwVersion* out);
TOVI_API ToviStatus tovi_glove_get_port(ToviDevice* device, uint16_t* out);
/* The address text is checked (NULL, UTF-8) before the device; the device
 * judges whether it is an address. */
TOVI_API ToviStatus tovi_glove_set_ip(ToviDevice* device, const char* ip);
TOVI_API ToviStatus tovi_glove_set_port(ToviDevice* device, uint16_t port);
/* The parameter "calibration.hand_model_path": the device's resource when it
 * declares one, else the current user's store (TOVI_ERR_NOT_FOUND when
 * unset). The read leaves buf after the NUL as it was. The write refuses the
 * default user (TOVI_ERR_UNSUPPORTED), an empty path and anything but a
 * readable regular UTF-8 file. */
TOVI_API ToviStatus tovi_glove_get_hand_model_path(ToviDevice* device, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_glove_set_hand_model_path(ToviDevice* device, const char* path);
/* The binary-contact sensitivity "algorithms.tactile_binary.sensitivity"
 * (default 1.0): positive and finite when written; read as the pipeline
 * applies it, in single precision clamped to [0.5, 3.0] (a value beyond the
 * single-precision range reads 1.0). One place holds it: the device when it
 * declares "algorithms/tactile_binary/sensitivity", both for writing and
 * reading (a read there needs the connection too), else the user's store,
 * which reads also on a disconnected device. A write needs a connected
 * device. */
TOVI_API ToviStatus tovi_glove_get_tactile_binary_sensitivity(ToviDevice* device, double* out_sensitivity);
TOVI_API ToviStatus tovi_glove_set_tactile_binary_sensitivity(ToviDevice* device, double sensitivity);

/* One clock synchronisation: the offset now applied to the device (the
 * previous one corrected by this exchange), the probe's round trip and the
 * host's wall clock at its reply, all in microseconds. */
typedef struct ToviTimeSyncResult {
  int64_t offset_us;
  uint64_t rtt_us;
  uint64_t host_time_us; /* since the UNIX epoch */
} ToviTimeSyncResult;
TOVI_ASSERT_SIZE(ToviTimeSyncResult, 24);
TOVI_ASSERT_OFFSET(ToviTimeSyncResult, rtt_us, 8);
TOVI_ASSERT_OFFSET(ToviTimeSyncResult, host_time_us, 16);
/* device is checked before out; *out is written only on success. */
TOVI_API ToviStatus tovi_glove_sync_time(ToviDevice* device, ToviTimeSyncResult* out);
/* The device action "reboot", through tovi_dev_execute. */
TOVI_API ToviStatus tovi_glove_reboot(ToviDevice* device);
TOVI_API ToviStatus tovi_hand_2_reboot(ToviDevice* device);
/* The hardware version holds only plain values: nothing to release. */
TOVI_API void tovi_hw_version_free(ToviHwVersion* version);

/* ---- Glove: calibration ----
 * The hand calibration "calibrate" runs on a worker thread of its own
 * ("tovi-glove-calibration"); start returns a session at once. Take the
 * result with wait (blocking) or try_finish (polling), once; a second take
 * gives TOVI_ERR_INVALID_ARG "calibration result already consumed". cancel
 * may be called at any time, also from the progress callback, and takes
 * effect even before the run has begun. session_free cancels, waits for a
 * progress callback in progress on another thread and returns; no callback
 * runs after it has returned. From inside the session's own callback wait,
 * try_finish and session_free are refused (the session stays usable).
 * Run failures: "calibrate timed out" TOVI_ERR_TIMEOUT, a cancelled run
 * TOVI_ERR_CANCELLED, an unreadable result "Internal error: ..."
 * TOVI_ERR_INTERNAL. tovi_glove_calibrate is start, wait and free in one. */
typedef struct ToviGloveCalibrationOptions {
  uint8_t skip_constraints; /* non-zero: the procedure skips its pose constraint checks */
  double timeout_s;         /* finite and > 0; counted from the worker's start; default 900 */
} ToviGloveCalibrationOptions;
TOVI_ASSERT_SIZE(ToviGloveCalibrationOptions, 16);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationOptions, timeout_s, 8);

/* The states of a calibration step. */
#define TOVI_GLOVE_CALIBRATION_STATE_UNKNOWN 0
#define TOVI_GLOVE_CALIBRATION_STATE_WAITING_MOVEMENT 1
#define TOVI_GLOVE_CALIBRATION_STATE_WAITING_STABLE 2
#define TOVI_GLOVE_CALIBRATION_STATE_COLLECTING 3
#define TOVI_GLOVE_CALIBRATION_STATE_DONE 4

/* One diagnostic metric of a progress message. has_X is 1 when the metric
 * holds the key, whatever its value; X is filled only when the value has the
 * right type (text or number), else NULL or 0. */
typedef struct ToviGloveCalibrationMetric {
  uint8_t has_label;
  const char* label;
  uint8_t has_finger;
  const char* finger;
  uint8_t has_finger_b;
  const char* finger_b;
  uint8_t has_value;
  double value;
  uint8_t has_min;
  double min;
  uint8_t has_max;
  double max;
  uint8_t has_error;
  double error;
  uint8_t has_unit;
  const char* unit;
  uint8_t has_hint;
  const char* hint;
} ToviGloveCalibrationMetric;
TOVI_ASSERT_SIZE(ToviGloveCalibrationMetric, 144);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationMetric, value, 56);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationMetric, hint, 136);

/* One progress message, valid only during the callback. Each has_X is 1 when
 * the message carried X (else X is 0 or NULL). progress is the completion of
 * the current step, 0 to 1. hints are the hints of the metrics whose error
 * is above 0.0001. */
typedef struct ToviGloveCalibrationProgress {
  uint8_t has_step_index;
  uint32_t step_index;
  uint8_t has_step_total;
  uint32_t step_total;
  uint8_t has_step_name;
  const char* step_name;
  uint8_t state; /* TOVI_GLOVE_CALIBRATION_STATE_* */
  double progress;
  uint8_t has_hold_elapsed;
  double hold_elapsed;
  uint8_t has_hold_target;
  double hold_target;
  uint8_t has_collect_elapsed;
  double collect_elapsed;
  uint8_t has_collect_target;
  double collect_target;
  uint8_t has_frames_collected;
  uint32_t frames_collected;
  uint8_t has_variance_ok;
  uint8_t variance_ok;
  uint8_t has_constraints_ok;
  uint8_t constraints_ok;
  uint8_t has_variance;
  double variance;
  uint8_t has_variance_target;
  double variance_target;
  const ToviGloveCalibrationMetric* metrics;
  size_t metrics_count;
  const char* const* hints;
  size_t hints_count;
} ToviGloveCalibrationProgress;
TOVI_ASSERT_SIZE(ToviGloveCalibrationProgress, 184);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationProgress, step_name, 24);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationProgress, progress, 40);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationProgress, frames_collected, 116);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationProgress, variance, 128);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationProgress, metrics, 152);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationProgress, hints_count, 176);

typedef void (*ToviGloveCalibrationProgressCallback)(const ToviGloveCalibrationProgress* progress, void* user_data);

typedef struct ToviGloveCalibrationPoseFrames {
  char* pose_name;
  uint32_t frames;
} ToviGloveCalibrationPoseFrames;
TOVI_ASSERT_SIZE(ToviGloveCalibrationPoseFrames, 16);

/* A finished calibration; its texts and array are the library's until
 * tovi_glove_calibration_result_free. frames_per_pose is ascending by pose
 * name (NULL when empty). */
typedef struct ToviGloveCalibrationResult {
  uint32_t poses_collected;
  ToviGloveCalibrationPoseFrames* frames_per_pose;
  size_t frames_per_pose_count;
  int32_t handedness; /* TOVI_HANDEDNESS_LEFT or _RIGHT */
  char* calibrated_urdf;
  ToviUserInfo sdk_user; /* the user the calibration was stored for */
} ToviGloveCalibrationResult;
TOVI_ASSERT_SIZE(ToviGloveCalibrationResult, 96);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationResult, frames_per_pose, 8);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationResult, handedness, 24);
TOVI_ASSERT_OFFSET(ToviGloveCalibrationResult, sdk_user, 40);

typedef struct ToviGloveCalibrationSession ToviGloveCalibrationSession;

TOVI_API ToviStatus tovi_glove_calibration_options_default(ToviGloveCalibrationOptions* out_options);
/* options NULL: the defaults. *out_session is set to NULL first. */
TOVI_API ToviStatus tovi_glove_calibration_start(ToviDevice* device, const ToviGloveCalibrationOptions* options,
                                                 ToviGloveCalibrationProgressCallback callback, void* user_data,
                                                 ToviGloveCalibrationSession** out_session);
TOVI_API ToviStatus tovi_glove_calibration_wait(ToviGloveCalibrationSession* session,
                                                ToviGloveCalibrationResult* out_result);
/* *out_finished 0: still running (result untouched, TOVI_OK); 1: the run's
 * outcome was taken and the status is its conversion's. */
TOVI_API ToviStatus tovi_glove_calibration_try_finish(ToviGloveCalibrationSession* session, uint8_t* out_finished,
                                                      ToviGloveCalibrationResult* out_result);
TOVI_API ToviStatus tovi_glove_calibration_cancel(ToviGloveCalibrationSession* session);
TOVI_API void tovi_glove_calibration_session_free(ToviGloveCalibrationSession* session);
TOVI_API ToviStatus tovi_glove_calibrate(ToviDevice* device, const ToviGloveCalibrationOptions* options,
                                         ToviGloveCalibrationProgressCallback callback, void* user_data,
                                         ToviGloveCalibrationResult* out_result);
/* Releases what the result owns and sets its pointers to NULL; NULL does
 * nothing; a second call frees nothing more. */
TOVI_API void tovi_glove_calibration_result_free(ToviGloveCalibrationResult* result);

/* ---- Glove: tactile calibration ----
 * Runs "calibrate_tactile" (pose review, collection, training, verification
 * and installation) and blocks until it ends. *out is zeroed first and
 * filled only on TOVI_OK; release it with tovi_tactile_calibration_summary_free.
 * A procedure that succeeds is TOVI_OK with its summary even when it ended
 * after timeout_s (the model may be installed by then); a failed run that
 * ended after the limit is TOVI_ERR_TIMEOUT. When the limit passes, the run
 * is asked to stop and the call waits for it. on_progress returning non-zero
 * stops the run (TOVI_ERR_CANCELLED); on_pose_review returns 0 accept, 1
 * retry, anything else abort (TOVI_ERR_CANCELLED). No callback runs after
 * the call has returned; records are valid only during their callback. */
typedef struct ToviTactileCalibrationOptions {
  float seconds_per_pose; /* > 0 and finite */
  uint32_t epochs;        /* >= 1 */
  uint8_t install;        /* 1: install the trained model */
  uint8_t has_sensitivity; /* sensitivity is passed only when exactly 1 */
  double sensitivity;     /* > 0 and finite when passed; needs install */
  double timeout_s;       /* > 0 and finite */
} ToviTactileCalibrationOptions;
TOVI_ASSERT_SIZE(ToviTactileCalibrationOptions, 32);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationOptions, has_sensitivity, 9);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationOptions, sensitivity, 16);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationOptions, timeout_s, 24);

/* Progress states: collect 0, pose_ok 1, check 2, train 3, install 4,
 * verify 5, done 6, anything else 255. */
typedef struct ToviTactileCalibrationProgress {
  int32_t state;
  const char* state_text; /* NULL when absent */
  uint32_t step_index;
  uint32_t step_total;
  const char* step_name;  /* NULL when absent */
  float collect_elapsed;
  float collect_target;
  uint32_t frames_collected;
  uint32_t epoch;
  uint32_t epoch_total;
  float best_val;
} ToviTactileCalibrationProgress;
TOVI_ASSERT_SIZE(ToviTactileCalibrationProgress, 56);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationProgress, state_text, 8);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationProgress, step_name, 24);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationProgress, best_val, 52);

/* A pose review: kind 0 "pose_ready" (before collecting), 1 "pose_review"
 * (after), 255 other. warnings is NULL when there are none. */
typedef struct ToviTactilePoseReview {
  int32_t kind;
  uint32_t step_index;
  uint32_t step_total;
  const char* step_name;
  float seconds_per_pose;
  uint32_t paired_frames;
  const char* const* warnings;
  uint64_t warnings_len;
} ToviTactilePoseReview;
TOVI_ASSERT_SIZE(ToviTactilePoseReview, 48);
TOVI_ASSERT_OFFSET(ToviTactilePoseReview, step_name, 16);
TOVI_ASSERT_OFFSET(ToviTactilePoseReview, warnings, 32);

typedef struct ToviTactileCalibrationCallbacks {
  int32_t (*on_progress)(const ToviTactileCalibrationProgress* progress, void* user_data);
  void* progress_user_data;
  int32_t (*on_pose_review)(const ToviTactilePoseReview* review, void* user_data);
  void* pose_review_user_data;
} ToviTactileCalibrationCallbacks;
TOVI_ASSERT_SIZE(ToviTactileCalibrationCallbacks, 32);

typedef struct ToviTactilePoseFrames {
  char* pose; /* NULL when the name holds a NUL byte */
  uint32_t frames;
} ToviTactilePoseFrames;
TOVI_ASSERT_SIZE(ToviTactilePoseFrames, 16);

typedef struct ToviTactileCalibrationSummary {
  uint64_t poses_collected;
  ToviTactilePoseFrames* frames_per_pose; /* ascending by name; NULL when none */
  uint64_t frames_per_pose_len;
  uint32_t epochs;
  float best_val_loss;
  uint64_t alive_taxels;
  float dead_pct; /* 0 to 100 */
  uint8_t installed;
  char* model_dir; /* NULL when not given */
  uint8_t has_verified_alive_taxels;
  uint64_t verified_alive_taxels;
} ToviTactileCalibrationSummary;
TOVI_ASSERT_SIZE(ToviTactileCalibrationSummary, 72);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationSummary, epochs, 24);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationSummary, alive_taxels, 32);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationSummary, installed, 44);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationSummary, model_dir, 48);
TOVI_ASSERT_OFFSET(ToviTactileCalibrationSummary, verified_alive_taxels, 64);

TOVI_API ToviStatus tovi_glove_calibrate_tactile_blocking(ToviDevice* device, const ToviTactileCalibrationOptions* options,
                                                          const ToviTactileCalibrationCallbacks* callbacks,
                                                          ToviTactileCalibrationSummary* out);
/* Releases what the summary owns and sets it to NULL / 0; NULL does nothing;
 * a second call frees nothing more. */
TOVI_API void tovi_tactile_calibration_summary_free(ToviTactileCalibrationSummary* summary);

/* ---- Second-generation hand: joints ----
 * 20 joints, index 0..19: finger index / 4 (0 thumb, 1 index, 2 middle, 3
 * ring, 4 pinky), segment index % 4 + 1, bus node id index + index / 4 + 1.
 * A mask points to exactly 20 bytes, one per joint index; a non-zero byte
 * selects the joint. A NULL mask means all joints: one hand-level request,
 * or (feed-forward constant, position table) one request per joint. A masked
 * command stops at the first failing joint and returns its error; joints
 * before it stay commanded. Disable is the exception: it tries every selected
 * joint, so that no motor is left on, and returns the first failure. An
 * all-zero mask sends nothing. Device calls block the calling thread until
 * the hand has answered. */

typedef struct ToviJointStatus {
  uint8_t state;      /* bits 0-1 */
  uint8_t state_is_2; /* 1 when state is 2 */
  uint8_t bit4;
  uint8_t bit5;
  uint8_t bit6;
} ToviJointStatus;
TOVI_ASSERT_SIZE(ToviJointStatus, 5);
TOVI_ASSERT_OFFSET(ToviJointStatus, bit6, 4);

/* One joint of a joint command; a send takes 20 in joint index order. */
typedef struct ToviJointCommand {
  float position;
  float velocity;
  float effort;
} ToviJointCommand;
TOVI_ASSERT_SIZE(ToviJointCommand, 12);
TOVI_ASSERT_OFFSET(ToviJointCommand, velocity, 4);
TOVI_ASSERT_OFFSET(ToviJointCommand, effort, 8);

typedef struct ToviJointCommandPublisher ToviJointCommandPublisher;

/* "thumb" .. "pinky" for index 0..4; out_needed (may be NULL) gets the
 * length + 1 even when buf is NULL or too small (TOVI_ERR_BUFFER_TOO_SMALL,
 * buf untouched). */
TOVI_API ToviStatus tovi_hand_2_finger_name(uint8_t index, char* buf, size_t buf_len, size_t* out_needed);
/* "thumb_S1" .. "pinky_S4" for index 0..19; buffer as above. */
TOVI_API ToviStatus tovi_hand_2_joint_label(uint8_t index, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_hand_2_joint_index_to_nid(uint8_t joint_index, uint8_t* out);
/* Node ids 1-4, 6-9, 11-14, 16-19, 21-24 are joints. */
TOVI_API ToviStatus tovi_hand_2_nid_to_joint_index(uint8_t nid, uint8_t* out);
TOVI_API ToviStatus tovi_hand_2_decode_joint_status(uint8_t status, ToviJointStatus* out);

TOVI_API ToviStatus tovi_hand_2_set_origin(const ToviDevice* device, const uint8_t* mask);
TOVI_API ToviStatus tovi_hand_2_clear_origin(const ToviDevice* device, const uint8_t* mask);
TOVI_API ToviStatus tovi_hand_2_clear_fault(const ToviDevice* device, const uint8_t* mask);
TOVI_API ToviStatus tovi_hand_2_enable(const ToviDevice* device, const uint8_t* mask);
/* Also records the instant of the disable (with a mask: when it selects a
 * joint); a control mode change waits 15 ms after it. */
TOVI_API ToviStatus tovi_hand_2_disable(const ToviDevice* device, const uint8_t* mask);
/* feed_forward_mode 0..3. */
TOVI_API ToviStatus tovi_hand_2_set_constant(const ToviDevice* device, uint32_t feed_forward_mode, const uint8_t* mask);
TOVI_API ToviStatus tovi_hand_2_set_position_table(const ToviDevice* device, uint8_t table, const uint8_t* mask);
TOVI_API ToviStatus tovi_hand_2_emergency_stop(const ToviDevice* device);
/* Calibrates the five fingertips in order thumb .. pinky, stopping at the
 * first failure (TOVI_ERR_NODE_OFFLINE for a fingertip not on the bus). */
TOVI_API ToviStatus tovi_hand_2_calibrate_fingertip(const ToviDevice* device);
/* A publisher of joint commands on the hand's "joint_command" topic, its
 * sequence numbers starting at 0; close with
 * tovi_joint_command_publisher_close. */
TOVI_API ToviStatus tovi_hand_2_joint_command_publish(const ToviDevice* device, ToviJointCommandPublisher** out_pub);
/* Sends one frame of 20 joints. A NaN or infinite value refuses the whole
 * frame (TOVI_ERR_INVALID_ARG) and uses no sequence number. Any thread. */
TOVI_API ToviStatus tovi_joint_command_publisher_send(ToviJointCommandPublisher* publisher,
                                                      const ToviJointCommand cmds[20]);
/* NULL does nothing. */
TOVI_API void tovi_joint_command_publisher_close(ToviJointCommandPublisher* publisher);

/* ---- Second-generation hand: device information ----
 * The network settings and identity go through tovi_dev_get and tovi_dev_set
 * (their texts for a NULL handle or a refused path) and accept any device
 * that has the resource. Text reads follow the buffer rule: out_needed (may
 * be NULL) gets the length + 1 whenever the text was read; buf gets the
 * text, a NUL and zeros up to buf_len, or TOVI_ERR_BUFFER_TOO_SMALL. */

typedef struct ToviTransferStats {
  uint32_t tx_total;
  uint32_t timeout_total;
  uint16_t tx_per_sec;
  uint8_t timeout_rate_pct;
} ToviTransferStats;
TOVI_ASSERT_SIZE(ToviTransferStats, 12);
TOVI_ASSERT_OFFSET(ToviTransferStats, timeout_rate_pct, 10);

typedef struct ToviNodeDiagnostics {
  uint8_t node_type;
  uint8_t online;
  uint32_t ms_since_last_response;
  uint32_t request_total;
  uint32_t response_ok_total;
  uint32_t timeout_total;
  uint8_t response_rate_pct;
  uint16_t request_per_sec;
} ToviNodeDiagnostics;
TOVI_ASSERT_SIZE(ToviNodeDiagnostics, 24);
TOVI_ASSERT_OFFSET(ToviNodeDiagnostics, ms_since_last_response, 4);
TOVI_ASSERT_OFFSET(ToviNodeDiagnostics, response_rate_pct, 20);
TOVI_ASSERT_OFFSET(ToviNodeDiagnostics, request_per_sec, 22);

typedef struct ToviFingerCommunicationDiagnostics {
  uint32_t tx_frame_total;
  uint32_t rx_frame_total;
  uint32_t tx_byte_total;
  uint32_t rx_byte_total;
  uint32_t crc_error_total;
  uint32_t frame_format_error_total;
  uint32_t uart_hw_error_total;
  uint16_t tx_frame_per_sec;
  uint16_t rx_frame_per_sec;
  uint32_t tx_kbps;
  uint32_t rx_kbps;
  uint16_t error_per_sec;
  ToviTransferStats transfer_stats[5];
  ToviNodeDiagnostics nodes[5];
} ToviFingerCommunicationDiagnostics;
TOVI_ASSERT_SIZE(ToviFingerCommunicationDiagnostics, 224);
TOVI_ASSERT_OFFSET(ToviFingerCommunicationDiagnostics, tx_frame_per_sec, 28);
TOVI_ASSERT_OFFSET(ToviFingerCommunicationDiagnostics, error_per_sec, 40);
TOVI_ASSERT_OFFSET(ToviFingerCommunicationDiagnostics, transfer_stats, 44);
TOVI_ASSERT_OFFSET(ToviFingerCommunicationDiagnostics, nodes, 104);

typedef struct ToviHandCommunicationDiagnostics {
  ToviFingerCommunicationDiagnostics fingers[5]; /* thumb .. pinky */
} ToviHandCommunicationDiagnostics;
TOVI_ASSERT_SIZE(ToviHandCommunicationDiagnostics, 1120);

/* Looks the bare 16-bit code up in the hand's catalogue; *out is zeroed
 * first. TOVI_ERR_NOT_FOUND for an unknown code and for 0 (no active
 * error). */
TOVI_API ToviStatus tovi_hand_2_describe_error(uint16_t code, ToviErrorDescription* out);
TOVI_API ToviStatus tovi_hand_2_get_firmware_version(const ToviDevice* device, char* buf, size_t buf_len,
                                                     size_t* out_needed);
TOVI_API ToviStatus tovi_hand_2_get_hw_version(const ToviDevice* device, ToviHwVersion* out);
TOVI_API ToviStatus tovi_hand_2_get_ip(const ToviDevice* device, char* buf, size_t buf_len, size_t* out_needed);
/* The text is sent as given; the device decides what it accepts. */
TOVI_API ToviStatus tovi_hand_2_set_ip(const ToviDevice* device, const char* ip);
TOVI_API ToviStatus tovi_hand_2_get_port(const ToviDevice* device, uint16_t* out);
TOVI_API ToviStatus tovi_hand_2_set_port(const ToviDevice* device, uint16_t port);
/* The hand's bus counters ("comm_diag/hand"). */
TOVI_API ToviStatus tovi_hand_2_get_comm_diag(const ToviDevice* device, ToviHandCommunicationDiagnostics* out);
/* The record holds no pointer: this does nothing. */
TOVI_API void tovi_hand_communication_diagnostics_free(ToviHandCommunicationDiagnostics* diagnostics);
/* out_online[i] is 1 when the fingertip of finger i (thumb .. pinky) is on
 * the bus. */
TOVI_API ToviStatus tovi_hand_2_fingertip_online(const ToviDevice* device, uint8_t out_online[5]);

/* ---- Second-generation hand: control parameters ----
 * All 20 joints at once; per-joint arrays hold 20 values in joint index
 * order. Values are checked before any request, so a refused call changes
 * nothing on the device. The get-all reads set bit i of valid_mask when
 * joint i gave a usable value. */

/* Control mode codes that go through this interface. */
#define TOVI_HAND_2_CONTROL_MODE_OFF 0
#define TOVI_HAND_2_CONTROL_MODE_MIT 1
#define TOVI_HAND_2_CONTROL_MODE_POSITION 2
#define TOVI_HAND_2_CONTROL_MODE_MIT_V2 5

/* The whole hand's mode: 0, 1, 2 or 5. */
TOVI_API ToviStatus tovi_hand_2_get_control_mode(const ToviDevice* device, uint8_t* out);
/* 1, 2 or 5 for all joints, at least 15 ms after the last disable; refused
 * while MIT gains are still being written in the background. */
TOVI_API ToviStatus tovi_hand_2_set_control_mode(const ToviDevice* device, uint8_t control_mode);
/* kp and kd of each joint; a joint without both gives NaN and a clear bit. */
TOVI_API ToviStatus tovi_hand_2_get_all_mit_params(const ToviDevice* device, float* kp, float* kd,
                                                   uint32_t* valid_mask);
/* Gains must be finite and not below zero. Waits for the hand. */
TOVI_API ToviStatus tovi_hand_2_set_all_mit_params(const ToviDevice* device, const float* kp, const float* kd);
/* The same in the background: returns at once; the latest call wins. A
 * background write that failed is returned once by the next mode change or
 * MIT write. */
TOVI_API ToviStatus tovi_hand_2_set_all_mit_params_async(const ToviDevice* device, const float* kp, const float* kd);
/* A joint without a value gives 0.0 and a clear bit. */
TOVI_API ToviStatus tovi_hand_2_get_all_effort_limit(const ToviDevice* device, float* out, uint32_t* valid_mask);
/* Limits must be finite and not below zero. */
TOVI_API ToviStatus tovi_hand_2_set_all_effort_limit(const ToviDevice* device, float limit);
TOVI_API ToviStatus tovi_hand_2_set_all_effort_limit_per_joint(const ToviDevice* device, const float* limits);
/* Hz; 0 is the firmware default, 1000 or more bypasses the filter. */
TOVI_API ToviStatus tovi_hand_2_get_position_command_low_pass_cutoff_frequency(const ToviDevice* device, float* out);
TOVI_API ToviStatus tovi_hand_2_set_position_command_low_pass_cutoff_frequency(const ToviDevice* device, float hz);
/* 0 left, 1 right. */
TOVI_API ToviStatus tovi_hand_2_get_handedness(const ToviDevice* device, int32_t* out);
TOVI_API ToviStatus tovi_hand_2_get_joint_error_code(const ToviDevice* device, uint8_t joint_index, uint16_t* out);
TOVI_API ToviStatus tovi_hand_2_online_joints_count(const ToviDevice* device, uint8_t* out);

/* ---- Second-generation hand: fingertips ---- */
typedef struct ToviFingertipInfo {
  ToviFrameHeader header;
  uint32_t digest;
  char model[32];     /* cut at a character boundary, NUL-terminated, zero-filled */
  uint16_t device_type;
  float rate_hz;
  char format[2048];  /* likewise */
} ToviFingertipInfo;
TOVI_ASSERT_OFFSET(ToviFingertipInfo, digest, 48);
TOVI_ASSERT_OFFSET(ToviFingertipInfo, model, 52);
TOVI_ASSERT_OFFSET(ToviFingertipInfo, device_type, 84);
TOVI_ASSERT_OFFSET(ToviFingertipInfo, rate_hz, 88);
TOVI_ASSERT_OFFSET(ToviFingertipInfo, format, 92);
TOVI_ASSERT_SIZE(ToviFingertipInfo, 2144);

typedef struct ToviFingertipStatus {
  int32_t tactile_type;  /* 0 or 1 */
  int32_t tactile_state; /* 0 or 1 */
} ToviFingertipStatus;
TOVI_ASSERT_SIZE(ToviFingertipStatus, 8);

/* The sensor description, read from the fingertip in chunks. */
TOVI_API ToviStatus tovi_hand_2_get_fingertip_thumb_info(const ToviDevice* device, ToviFingertipInfo* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_index_info(const ToviDevice* device, ToviFingertipInfo* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_middle_info(const ToviDevice* device, ToviFingertipInfo* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_ring_info(const ToviDevice* device, ToviFingertipInfo* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_pinky_info(const ToviDevice* device, ToviFingertipInfo* out);
/* Asks the fingertip for its status and waits while it is pending (about 1 s
 * at most; TOVI_ERR_TIMEOUT). */
TOVI_API ToviStatus tovi_hand_2_get_fingertip_thumb_status(const ToviDevice* device, ToviFingertipStatus* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_index_status(const ToviDevice* device, ToviFingertipStatus* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_middle_status(const ToviDevice* device, ToviFingertipStatus* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_ring_status(const ToviDevice* device, ToviFingertipStatus* out);
TOVI_API ToviStatus tovi_hand_2_get_fingertip_pinky_status(const ToviDevice* device, ToviFingertipStatus* out);

/* ---- Second-generation hand: flash log ----
 * Downloads the log the device keeps in flash into a new file
 * "flash_<serial>_<local time>.jsonl" (or "...-2.jsonl" and so on when taken)
 * in output_dir (NULL: ~/.tovi/logs, created as needed), one JSON object per
 * entry and line. Blocks until the file is complete. The file appears only
 * whole: on a failure nothing is left behind and *out is untouched. */
typedef struct ToviFlashLogExport {
  char* path;           /* the file written; free the record with tovi_hand_2_flash_log_export_free */
  uint32_t entry_count; /* the entries written */
} ToviFlashLogExport;
TOVI_ASSERT_SIZE(ToviFlashLogExport, 16);
TOVI_ASSERT_OFFSET(ToviFlashLogExport, entry_count, 8);

TOVI_API ToviStatus tovi_hand_2_export_flash_logs(const ToviDevice* device, const char* output_dir,
                                                  ToviFlashLogExport* out);
/* Frees path and zeroes the record; NULL and a second call do nothing. */
TOVI_API void tovi_hand_2_flash_log_export_free(ToviFlashLogExport* record);

/* ---- First-generation hand ----
 * 20 joints, index 0..19: finger index / 4 (thumb, index, middle, ring,
 * pinky), joint number index % 4 + 1. Per-joint arrays hold exactly 20
 * values in joint index order. The hand is reached through its USB driver;
 * in a build without it no handle refers to such a hand, and the hand
 * operations give TOVI_ERR_UNSUPPORTED for any other device. The property
 * reads go through tovi_dev_get and accept any device that has the resource.
 * All calls block until the hand has answered. */

typedef struct ToviHandJointDiagnostics {
  float value0;
  float value1;
  uint32_t value2;
} ToviHandJointDiagnostics;
TOVI_ASSERT_SIZE(ToviHandJointDiagnostics, 12);
TOVI_ASSERT_OFFSET(ToviHandJointDiagnostics, value2, 8);

typedef struct ToviTactileGloveDeviceInfo {
  char serial[32];      /* NUL-terminated, cut at a character boundary, zero-filled */
  uint32_t hw_revision; /* the glove's four revision bytes, the first least significant */
  uint32_t fw_version;  /* likewise */
} ToviTactileGloveDeviceInfo;
TOVI_ASSERT_SIZE(ToviTactileGloveDeviceInfo, 40);
TOVI_ASSERT_OFFSET(ToviTactileGloveDeviceInfo, hw_revision, 32);
TOVI_ASSERT_OFFSET(ToviTactileGloveDeviceInfo, fw_version, 36);

typedef struct ToviTactileGloveDiagnostics {
  uint32_t uptime_ms;
  uint64_t frame_count;
  uint32_t crc_err_count;
  uint32_t dropout_count;
  uint32_t usb_reset_count;
} ToviTactileGloveDiagnostics;
TOVI_ASSERT_SIZE(ToviTactileGloveDiagnostics, 32);
TOVI_ASSERT_OFFSET(ToviTactileGloveDiagnostics, frame_count, 8);
TOVI_ASSERT_OFFSET(ToviTactileGloveDiagnostics, crc_err_count, 16);
TOVI_ASSERT_OFFSET(ToviTactileGloveDiagnostics, dropout_count, 20);
TOVI_ASSERT_OFFSET(ToviTactileGloveDiagnostics, usb_reset_count, 24);

typedef struct ToviHandJointCommandPublisher ToviHandJointCommandPublisher;
typedef struct ToviRealtimeController ToviRealtimeController;

/* Connects the hand with this serial number; alias_or_null NULL is
 * "tovi_hand". Release with tovi_dev_release. */
TOVI_API ToviStatus tovi_hand_connect_sn(const char* sn, const char* alias_or_null, ToviDevice** out);
TOVI_API ToviStatus tovi_hand_enable(const ToviDevice* device);
TOVI_API ToviStatus tovi_hand_disable(const ToviDevice* device);
TOVI_API ToviStatus tovi_hand_clear_all_faults(const ToviDevice* device);
/* The same limit for every joint, in amperes; NaN, infinite and negative
 * limits are refused (TOVI_ERR_INVALID_ARG). */
TOVI_API ToviStatus tovi_hand_set_all_effort_limit(const ToviDevice* device, float limit);
TOVI_API ToviStatus tovi_hand_get_all_effort_limit(const ToviDevice* device, float out[20]);
TOVI_API ToviStatus tovi_hand_get_soft_limits(const ToviDevice* device, float upper[20], float lower[20]);
TOVI_API ToviStatus tovi_hand_get_all_diagnostics(const ToviDevice* device, ToviHandJointDiagnostics out[20]);
TOVI_API ToviStatus tovi_hand_read_joint_state(const ToviDevice* device, float positions[20]);
TOVI_API ToviStatus tovi_hand_get_firmware_version(const ToviDevice* device, uint32_t* out);
TOVI_API ToviStatus tovi_hand_get_handedness(const ToviDevice* device, uint8_t* out);
TOVI_API ToviStatus tovi_hand_get_tactile_handedness(const ToviDevice* device, uint8_t* out);
TOVI_API ToviStatus tovi_hand_get_input_voltage(const ToviDevice* device, float* out);
TOVI_API ToviStatus tovi_hand_get_temperature(const ToviDevice* device, float* out);
/* out_needed (may be NULL) gets the length + 1 whenever the text was read;
 * the rest of buf is zero-filled. */
TOVI_API ToviStatus tovi_hand_get_product_sn(const ToviDevice* device, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_hand_get_tactile_device_info(const ToviDevice* device, ToviTactileGloveDeviceInfo* out);
TOVI_API ToviStatus tovi_hand_get_tactile_diagnostics(const ToviDevice* device, ToviTactileGloveDiagnostics* out);
/* The records hold no pointer: these do nothing. */
TOVI_API void tovi_tactile_glove_device_info_free(ToviTactileGloveDeviceInfo* info);
TOVI_API void tovi_tactile_glove_diagnostics_free(ToviTactileGloveDiagnostics* diagnostics);
/* 1 when the glove reports itself attached; waits at most 1 s for its status
 * (TOVI_ERR_TIMEOUT). */
TOVI_API ToviStatus tovi_hand_is_tactile_attached(const ToviDevice* device, uint8_t* out);
/* "thumb" .. "pinky" (0..4) and "thumb_joint1" .. "pinky_joint4" (0..19);
 * the buffer rule of tovi_hand_2_finger_name. */
TOVI_API ToviStatus tovi_hand_finger_name(uint8_t index, char* buf, size_t buf_len, size_t* out_needed);
TOVI_API ToviStatus tovi_hand_joint_label(uint8_t index, char* buf, size_t buf_len, size_t* out_needed);
/* Joint commands on the hand's "joint_command" topic, numbered from 0. A
 * NaN or infinite value refuses the frame (TOVI_ERR_INVALID_ARG) and uses no
 * number; a send that fails later has used its number. */
TOVI_API ToviStatus tovi_hand_joint_command_publish(const ToviDevice* device, ToviHandJointCommandPublisher** out_pub);
TOVI_API ToviStatus tovi_hand_joint_command_publisher_send(ToviHandJointCommandPublisher* publisher,
                                                           const ToviJointCommand cmds[20]);
TOVI_API void tovi_hand_joint_command_publisher_close(ToviHandJointCommandPublisher* publisher);
/* The hand's realtime position controller: the active one, or a new one at
 * control_rate_hz. One active at another rate is refused
 * (TOVI_ERR_INVALID_ARG) and stays active. */
TOVI_API ToviStatus tovi_hand_realtime_controller_open(const ToviDevice* device, double control_rate_hz,
                                                       ToviRealtimeController** out);
/* Targets in radians; NaN and infinite targets are refused. */
TOVI_API ToviStatus tovi_hand_realtime_controller_set_target_position(ToviRealtimeController* controller,
                                                                      const float positions[20]);
/* TOVI_ERR_PROTOCOL ("USB I/O error: ...") once the hand is lost: its feedback is no longer kept. */
TOVI_API ToviStatus tovi_hand_realtime_controller_get_actual_position(ToviRealtimeController* controller, float out[20]);
/* TOVI_ERR_UNSUPPORTED without effort feedback (full-system firmware < 1.2.0); as above once lost. */
TOVI_API ToviStatus tovi_hand_realtime_controller_get_actual_effort(ToviRealtimeController* controller, float out[20]);
/* NULL does nothing; the last handle releases the hand's controller. */
TOVI_API void tovi_hand_realtime_controller_close(ToviRealtimeController* controller);

/* ---- Recording ----
 * A topic recorder collects the topics to record, each checked when it is
 * registered; every start checks them again against the devices connected
 * then and records them into one new MCAP file. A device topic's channel is
 * named "/<serial>/<topic>", a global topic's "/<topic>"; one name is taken
 * once. Every channel's messages are JSON (message encoding "json", schema
 * encoding "jsonschema"). The recorder keeps serial numbers only: the device
 * handle may be released after registering. Start, pause, resume, stop and
 * the free of a running recording block until the engine has done the step.
 *
 * Argument and state messages of this family carry no export name ("NULL
 * recorder", "recording is not active"). */
typedef struct ToviTopicRecorder ToviTopicRecorder;
typedef struct ToviRecordingHandle ToviRecordingHandle;
typedef struct ToviRecordingSubscription ToviRecordingSubscription;

#define TOVI_RECORDING_COMPRESSION_LZ4 0
#define TOVI_RECORDING_COMPRESSION_ZSTD 1
#define TOVI_RECORDING_COMPRESSION_NONE 2

typedef struct ToviTopicRecorderOptions {
  int32_t compression; /* TOVI_RECORDING_COMPRESSION_*; any other value is refused */
  uint64_t chunk_size; /* MCAP chunk size in bytes; 0 is 4194304 */
} ToviTopicRecorderOptions;
TOVI_ASSERT_SIZE(ToviTopicRecorderOptions, 16);
TOVI_ASSERT_OFFSET(ToviTopicRecorderOptions, chunk_size, 8);

typedef struct ToviRecordingChannelSummary {
  uint16_t channel_id;
  char* topic; /* the channel's topic in the file; NULL when it holds a NUL byte */
  uint64_t message_count;
} ToviRecordingChannelSummary;
TOVI_ASSERT_SIZE(ToviRecordingChannelSummary, 24);
TOVI_ASSERT_OFFSET(ToviRecordingChannelSummary, topic, 8);
TOVI_ASSERT_OFFSET(ToviRecordingChannelSummary, message_count, 16);

/* Filled by a successful stop; release with tovi_recording_summary_free.
 * frames_received counts every message of the recorded topics that reached
 * the recorder or that it missed (its subscription fell behind, its queue to
 * the file was full); frames_dropped those of them that are not in the file.
 * So frames_received - frames_dropped messages of the recorded topics are in
 * it (frames_written also counts a joint-state topic's control-mode records,
 * which are not among the received). A clean run drops 0. */
typedef struct ToviRecordingSummary {
  uint64_t frames_written; /* equals the sum of the channels' message_count */
  uint64_t file_size_bytes;
  double duration_s;
  uint64_t frames_received;
  uint64_t frames_dropped;
  double frame_drop_rate; /* mean over the channels of dropped / received */
  double sync_offset_mean_ms;
  double sync_offset_max_ms;
  double sync_coverage_ratio;
  uint32_t alert_count;
  double stats_duration_s;
  ToviRecordingChannelSummary* channels; /* ascending channel id; NULL when channel_count is 0 */
  size_t channel_count;
} ToviRecordingSummary;
TOVI_ASSERT_SIZE(ToviRecordingSummary, 104);
TOVI_ASSERT_OFFSET(ToviRecordingSummary, frames_received, 24);
TOVI_ASSERT_OFFSET(ToviRecordingSummary, alert_count, 72);
TOVI_ASSERT_OFFSET(ToviRecordingSummary, stats_duration_s, 80);
TOVI_ASSERT_OFFSET(ToviRecordingSummary, channels, 88);
TOVI_ASSERT_OFFSET(ToviRecordingSummary, channel_count, 96);

/* options NULL: LZ4 chunks of 4194304 bytes. */
TOVI_API ToviStatus tovi_topic_recorder_create(const ToviTopicRecorderOptions* options, ToviTopicRecorder** out_recorder);
/* NULL does nothing; recordings already started go on. */
TOVI_API void tovi_topic_recorder_free(ToviTopicRecorder* recorder);
/* device NULL for a global topic. A device topic records the device's stream,
 * also when the host may publish to it (PUB access). */
TOVI_API ToviStatus tovi_topic_recorder_record(ToviTopicRecorder* recorder, const ToviDevice* device, const char* topic);
/* One file, one recording: a start onto a file that a running recording of
 * this process writes (under any of its names) fails with
 * TOVI_ERR_INVALID_ARG "already recording". A recording locks its file from
 * the start to the end of its stop, so a start onto it from another process
 * fails with TOVI_ERR_IO "IO error: output file is locked by another
 * process". Both leave the file as it is; a file that no one writes is
 * replaced. The files the SDK keeps itself are no output: a path that leads
 * into ~/.tovi (the folder as the home directory gives it at the start,
 * through any link or spelling: the users' registry and files, the SDK logs,
 * the error-code history and its lock, telemetry, diagnostics, caches),
 * existing or not, and the SDK log file this process writes (under any of
 * its names) fail with TOVI_ERR_INVALID_ARG "invalid config: output file is
 * one the SDK keeps itself (in its folder <folder>)" or "(its log file)",
 * and nothing is written.
 * A recording still running when the host returns from main or calls exit
 * is finished then as a stop finishes it, the exit waiting 1 s at most (past
 * that it logs a warning, "<n> of <m> recordings did not finish their files
 * within 1000 ms of the process's exit", and goes on; such a file holds at
 * least what a kill leaves): its file holds every message written before the
 * exit, with its summary. A forked child's exit finishes nothing. A
 * process that is killed (or ends by _exit, quick_exit, a crash) finishes
 * nothing: its file holds the opening records, written at the start, and
 * the chunks written before, readable from the start without a summary; the
 * chunk being filled (up to chunk_size bytes of messages) is lost. */
TOVI_API ToviStatus tovi_topic_recorder_start(ToviTopicRecorder* recorder, const char* output_path,
                                              ToviRecordingHandle** out_handle);

TOVI_API ToviStatus tovi_recording_handle_pause(ToviRecordingHandle* handle);
TOVI_API ToviStatus tovi_recording_handle_resume(ToviRecordingHandle* handle);
/* Stops once: the file is finished, every watch gets its last event, then
 * the summary is filled. *summary is all zero unless the call succeeds.
 * A recording whose file stopped taking data while it ran (a full disk, a
 * file-size limit, a failed write) fails here with TOVI_ERR_IO and that
 * error's text ("disk full: <path>" for a full disk), as every watch was
 * told at the failure: the file is closed with what it holds, as a whole
 * MCAP file (summary and footer) when they fit, else cut back to its last
 * whole chunk, readable from the start but without a summary. */
TOVI_API ToviStatus tovi_recording_handle_stop(ToviRecordingHandle* handle, ToviRecordingSummary* summary);
/* Stops a running recording first (its summary is dropped). Refused, with
 * the handle kept, from a watch callback and while a stop is running. */
TOVI_API void tovi_recording_handle_free(ToviRecordingHandle* handle);
/* Frees the channels and zeroes the record; NULL and a second call do nothing. */
TOVI_API void tovi_recording_summary_free(ToviRecordingSummary* summary);

/* ---- Recording watches ----
 * Each watch calls back on a thread of its own: a status or metrics watch
 * at once with the current value and then with the latest value when it
 * changes, an alert watch with each alert raised after it was opened. The
 * recording publishes its status about once a second and at a pause, a
 * resume and a failure, none at the stop (the summary has the final counts).
 * The stop of the recording ends every watch with one TOVI_RECORDING_EVENT_STOPPED
 * (or _ERROR with the stop's error text); nothing follows it. Records, texts
 * and message are valid only during the call; NUL bytes in texts are given
 * as spaces. From a callback the host may not stop or free a recording,
 * close a watch, or pause or resume the recording it watches. */
#define TOVI_RECORDING_EVENT_DATA 0
#define TOVI_RECORDING_EVENT_LAGGED 1  /* alerts lost: lagged holds how many */
#define TOVI_RECORDING_EVENT_STOPPED 2
/* The recording failed: message holds why. Sent when the stop failed, or at
 * once when the file stopped taking data while the recording ran ("disk full:
 * <path>"); the recording then writes nothing more, and its stop fails with the
 * same text. A status watch first gets the status published at that failure:
 * frames_written is then what the file holds, frames_dropped what was lost. */
#define TOVI_RECORDING_EVENT_ERROR 3

typedef void (*ToviRecordingCallback)(uint8_t event, const void* record, uint64_t lagged, const char* message,
                                      void* user_data);

/* frames_written counts the messages written so far, one more with every
 * message, whatever the chunk size (a chunk reaches the file once it holds
 * chunk_size bytes, or at the stop); after the file stopped taking data it is
 * what the file holds, and the rest is in frames_dropped. */
typedef struct ToviRecordingStatus {
  int32_t paused;
  uint64_t frames_written; /* messages written (into the file or a chunk on its way there) */
  double elapsed_s;
  uint64_t frames_dropped; /* messages lost so far on their way to the file, as in the summary */
} ToviRecordingStatus;
TOVI_ASSERT_SIZE(ToviRecordingStatus, 32);
TOVI_ASSERT_OFFSET(ToviRecordingStatus, frames_written, 8);
TOVI_ASSERT_OFFSET(ToviRecordingStatus, elapsed_s, 16);
TOVI_ASSERT_OFFSET(ToviRecordingStatus, frames_dropped, 24);

typedef struct ToviRecordingChannelMetrics {
  const char* name;
  uint16_t channel_id;
  double rate_hz;
  double frame_drop_rate;
  uint8_t has_age;
  uint64_t age_ms;
  double frame_jitter_us;
  uint8_t active; /* 0 while the channel is timed out */
  uint8_t has_last_outage;
  uint64_t last_outage_ms;
} ToviRecordingChannelMetrics;
TOVI_ASSERT_SIZE(ToviRecordingChannelMetrics, 72);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, channel_id, 8);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, rate_hz, 16);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, has_age, 32);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, age_ms, 40);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, frame_jitter_us, 48);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, active, 56);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, has_last_outage, 57);
TOVI_ASSERT_OFFSET(ToviRecordingChannelMetrics, last_outage_ms, 64);

typedef struct ToviRecordingMetrics {
  double frame_drop_rate;
  double frame_jitter_us;
  double sync_offset_ms;
  double sync_coverage_ratio;
  uint64_t timestamp_ns;
  const ToviRecordingChannelMetrics* channels; /* NULL when channel_count is 0 */
  size_t channel_count;
} ToviRecordingMetrics;
TOVI_ASSERT_SIZE(ToviRecordingMetrics, 56);
TOVI_ASSERT_OFFSET(ToviRecordingMetrics, timestamp_ns, 32);
TOVI_ASSERT_OFFSET(ToviRecordingMetrics, channels, 40);
TOVI_ASSERT_OFFSET(ToviRecordingMetrics, channel_count, 48);

typedef struct ToviRecordingAlert {
  const char* metric; /* "frame_drop_rate", "sync_offset_ms" or "frame_jitter_us" */
  double value;
  double threshold;
  const char* message;
} ToviRecordingAlert;
TOVI_ASSERT_SIZE(ToviRecordingAlert, 32);
TOVI_ASSERT_OFFSET(ToviRecordingAlert, value, 8);
TOVI_ASSERT_OFFSET(ToviRecordingAlert, message, 24);

/* record is a ToviRecordingStatus, ToviRecordingMetrics or ToviRecordingAlert. */
TOVI_API ToviStatus tovi_recording_handle_watch_status(ToviRecordingHandle* handle, ToviRecordingCallback callback,
                                                       void* user_data, ToviRecordingSubscription** out_subscription);
TOVI_API ToviStatus tovi_recording_handle_watch_metrics(ToviRecordingHandle* handle, ToviRecordingCallback callback,
                                                        void* user_data, ToviRecordingSubscription** out_subscription);
TOVI_API ToviStatus tovi_recording_handle_watch_alerts(ToviRecordingHandle* handle, ToviRecordingCallback callback,
                                                       void* user_data, ToviRecordingSubscription** out_subscription);
/* Ends the watch (no callback follows; one running finishes first) and
 * releases the handle; NULL gives TOVI_OK. After the recording's stop it
 * returns at once. */
TOVI_API ToviStatus tovi_recording_subscription_close(ToviRecordingSubscription* subscription);

/* The library's version text, e.g. "2026.11.23". Static; never free it. */
TOVI_API const char* tovi_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TOVI_TOVI_H */
