#include "adapter/ProtobufLog.h"

#include <google/protobuf/stubs/logging.h>

namespace vestra {

void DropProtobufLogMessages() {
  // The runtime's handler is a plain global without a lock: it is set once,
  // under the guard of this static, and only read afterwards. A null handler
  // is the runtime's own way of ignoring messages; a fatal one still ends in
  // the runtime's exception.
  static const bool dropped = (google::protobuf::SetLogHandler(nullptr), true);
  (void)dropped;
}

}  // namespace vestra
