// The platform's client SDK as the plug-in calls it: nine C functions, one callback
// type and the fixed-layout records of the three paged list calls.
//
// Contract relied on: every function returns 0 for success and anything else for
// failure (never examined further). Strings passed in are NUL-terminated and read
// only during the call. The SDK keeps the login and the live views itself.
//
// The records are a memory layout shared with a closed library: widths, order and
// offsets are fixed (checked below). Text fields are byte arrays that the SDK is
// expected, but not trusted, to terminate with a zero byte.
#ifndef VESTRA_SDK_ISMSSDK_H_
#define VESTRA_SDK_ISMSSDK_H_

#include <stddef.h>
#include <stdint.h>

// Stand-ins for the SDK define ISMS_BUILDING_SDK when they build their library.
#if defined(_WIN32)
#ifdef ISMS_BUILDING_SDK
#define ISMS_API __declspec(dllexport)
#else
#define ISMS_API __declspec(dllimport)
#endif
#elif defined(ISMS_BUILDING_SDK)
#define ISMS_API __attribute__((visibility("default")))
#else
#define ISMS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One page asked for: page number (1 for the first) and page size (the number
// of records the caller's array holds).
struct PageRequest {
  int32_t iPageNo;
  int32_t iPageSize;
  int64_t iReserved;
};

// Filled by the SDK: the page number it served and the number of records it
// wrote into the caller's array (0: no further records).
struct PageResult {
  int32_t iPageNo;
  int32_t iPageSize;
  int32_t iReserved1;
  int32_t iCount;
  int64_t iReserved2;
};

struct ControlUnitRecord {
  int32_t iLevel;
  char szCode[64];
  char szName[256];
  char szParentCode[64];
};

struct RegionRecord {
  int32_t iLevel;
  char szCode[64];
  char szName[256];
  char szParentCode[64];
  char szControlUnitCode[64];
};

struct CameraRecord {
  int32_t iReserved1;
  char szIndexCode[64];
  char szName[256];
  int32_t iState;
  int32_t iReserved2;
  char szDeviceIndexCode[64];
  char szRegionCode[64];
};

// Called by the SDK on threads of its own while a live view runs: the play
// handle first, three values the plug-in ignores, and last the user data that
// was given to ISMS_StartPreview.
typedef void (*ISMS_PreviewCallback)(uint32_t playHandle, uint32_t reserved1, uint32_t reserved2,
                                     uint32_t reserved3, uint32_t userData);

ISMS_API int32_t ISMS_Init(void);
ISMS_API int32_t ISMS_Login(const char* ip, int32_t port, const char* user, const char* password);
ISMS_API int32_t ISMS_Logout(void);
ISMS_API int32_t ISMS_GetCtrlUnitInfo(struct PageRequest* request, struct PageResult* result,
                                      struct ControlUnitRecord* records);
ISMS_API int32_t ISMS_GetRegionInfo(struct PageRequest* request, struct PageResult* result,
                                    struct RegionRecord* records);
ISMS_API int32_t ISMS_GetCameraInfo(struct PageRequest* request, struct PageResult* result,
                                    struct CameraRecord* records);
ISMS_API int32_t ISMS_StartPreview(const char* cameraIndexCode, uint32_t window, int32_t mode,
                                   ISMS_PreviewCallback callback, uint32_t userData);
ISMS_API int32_t ISMS_StopPreview(uint32_t playHandle);
ISMS_API int32_t ISMS_PtzControl(const char* cameraIndexCode, int32_t command, int32_t action,
                                 int32_t speed, int32_t reserved);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(PageRequest) == 16, "PageRequest layout");
static_assert(offsetof(PageRequest, iPageSize) == 4 && offsetof(PageRequest, iReserved) == 8,
              "PageRequest layout");
static_assert(sizeof(PageResult) == 24, "PageResult layout");
static_assert(offsetof(PageResult, iPageSize) == 4 && offsetof(PageResult, iReserved1) == 8 &&
                  offsetof(PageResult, iCount) == 12 && offsetof(PageResult, iReserved2) == 16,
              "PageResult layout");
static_assert(sizeof(ControlUnitRecord) == 388, "ControlUnitRecord layout");
static_assert(offsetof(ControlUnitRecord, szCode) == 4 && offsetof(ControlUnitRecord, szName) == 68 &&
                  offsetof(ControlUnitRecord, szParentCode) == 324,
              "ControlUnitRecord layout");
static_assert(sizeof(RegionRecord) == 452, "RegionRecord layout");
static_assert(offsetof(RegionRecord, szCode) == 4 && offsetof(RegionRecord, szName) == 68 &&
                  offsetof(RegionRecord, szParentCode) == 324 &&
                  offsetof(RegionRecord, szControlUnitCode) == 388,
              "RegionRecord layout");
static_assert(sizeof(CameraRecord) == 460, "CameraRecord layout");
static_assert(offsetof(CameraRecord, szIndexCode) == 4 && offsetof(CameraRecord, szName) == 68 &&
                  offsetof(CameraRecord, iState) == 324 && offsetof(CameraRecord, iReserved2) == 328 &&
                  offsetof(CameraRecord, szDeviceIndexCode) == 332 &&
                  offsetof(CameraRecord, szRegionCode) == 396,
              "CameraRecord layout");
#endif

#endif  // VESTRA_SDK_ISMSSDK_H_
