// The plug-in's whole surface toward the host. A host includes this header,
// loads the library, resolves CreateVestraImp and calls through the interface.
//
// Binary contract: the order of the virtual operations below is what the host
// calls by; never reorder, insert or remove one.
//
// Every message operation takes the host's request record (only read; the bytes
// are copied before use, never kept) and the host's reply string (written only
// when there is a reply to give; on every failure path it stays as passed).
// Requests and replies are serialized messages of package ORVANTA. Operations
// run on the calling thread and block it; none catches an exception.
#ifndef VESTRA_ADAPTER_IORVANTAVESTRAIMP_H_
#define VESTRA_ADAPTER_IORVANTAVESTRAIMP_H_

#include <cstdint>
#include <string>

#if defined(_WIN32)
#ifdef VESTRA_BUILDING_ADAPTER
#define VESTRA_EXPORT __declspec(dllexport)
#else
#define VESTRA_EXPORT __declspec(dllimport)
#endif
#elif defined(VESTRA_BUILDING_ADAPTER)
#define VESTRA_EXPORT __attribute__((visibility("default")))
#else
#define VESTRA_EXPORT
#endif

namespace ORVANTA {

// The host's request: iLength bytes at pData, counted, not terminated (they may
// hold NUL bytes). iReserved belongs to the host; the plug-in never reads it.
struct RequestBuffer {
  int32_t iReserved;
  int32_t iLength;
  const char* pData;
};

class IOrvantaVestraImp {
 public:
  virtual ~IOrvantaVestraImp() {}

  // Starts the SDK. True when it started. Every call starts it again.
  virtual bool Init() = 0;
  // Does nothing; always false.
  virtual bool Uninit() = 0;
  // Request stLoginP, reply stLoginResponseP. Always returns -1: the outcome is
  // the reply's iUserHandle (1 logged in, -1 refused). A request that does not
  // parse gets no reply.
  virtual int64_t Login(RequestBuffer& request, std::string& reply) = 0;
  // Request not read. Always returns 0: the reply is the text "0" (logged out)
  // or "-1".
  virtual int64_t Logout(RequestBuffer& request, std::string& reply) = 0;
  // Request not read, reply VECTOR_DeviceCamera_V20 (the whole catalogue).
  // True when the reply was written.
  virtual bool GetResourceList(RequestBuffer& request, std::string& reply) = 0;
  // Request tagCameraPlayRequestParam_V20, reply tagCameraPlayResponseParam_V20.
  // True when live view started in the window. Replaces what runs there: the
  // view shown before is stopped, waiting a quarter second at most for its play
  // handle when the SDK has not told it yet.
  virtual bool StartPreview(RequestBuffer& request, std::string& reply) = 0;
  // Request: the window handle as decimal text. Stops every live view started
  // in the window, waiting a quarter second at most for the play handles the
  // SDK has not told yet; a view whose handle comes later is stopped at the
  // next StartPreview, StopPreview, ControlPtz or Logout. Never writes the
  // reply; always false.
  virtual bool StopPreview(RequestBuffer& request, std::string& reply) = 0;
  // Request tagCameraMoveRequestParam_V20. Never writes the reply. True when the
  // command and its follow-up were both accepted.
  virtual bool ControlPtz(RequestBuffer& request, std::string& reply) = 0;
};

}  // namespace ORVANTA

// The library's only export. Returns a new adapter object, never null (memory
// exhaustion throws). The caller owns it and deletes it through the interface.
extern "C" VESTRA_EXPORT ORVANTA::IOrvantaVestraImp* CreateVestraImp();

// Type of CreateVestraImp for hosts that resolve it at run time.
typedef ORVANTA::IOrvantaVestraImp* (*CreateVestraImpFn)();

#endif  // VESTRA_ADAPTER_IORVANTAVESTRAIMP_H_
