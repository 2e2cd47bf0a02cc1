// The frame every message operation shares: copy the host's request bytes, then
// parse them. The host's record is only read and never kept.
#ifndef VESTRA_ADAPTER_REQUESTFRAME_H_
#define VESTRA_ADAPTER_REQUESTFRAME_H_

#include <string>

#include "adapter/IOrvantaVestraImp.h"

namespace vestra {

// Copies exactly iLength bytes from pData into *bytes, NUL bytes included.
// Returns false, leaving *bytes empty, for a record that cannot describe bytes:
// a negative length, or a null pointer with a non-zero length.
bool CopyRequestBytes(const ORVANTA::RequestBuffer& request, std::string* bytes);

// Copies the request and parses it into *message (cleared first). False when
// the record is unusable, the bytes are malformed or a required field is absent.
// Checks the required fields itself so that the protobuf runtime logs nothing.
template <typename Message>
bool ParseRequest(const ORVANTA::RequestBuffer& request, Message* message) {
  std::string bytes;
  return CopyRequestBytes(request, &bytes) && message->ParsePartialFromString(bytes) &&
         message->IsInitialized();
}

}  // namespace vestra

#endif  // VESTRA_ADAPTER_REQUESTFRAME_H_
