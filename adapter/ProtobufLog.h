// The plug-in's private protobuf runtime prints its warnings and errors on
// stderr unless told otherwise (a reply over 2 GB, for example, is refused with
// an error line). The plug-in writes no log, so that runtime's messages are
// dropped.
#ifndef VESTRA_ADAPTER_PROTOBUFLOG_H_
#define VESTRA_ADAPTER_PROTOBUFLOG_H_

namespace vestra {

// Makes the plug-in's private protobuf runtime drop every log message, from
// the first call on, for the life of the process. Only that copy changes: it
// is linked in statically with hidden symbols, so a host's own protobuf keeps
// its log handler and its output. Safe to call from any thread, any number of
// times; only the first call does anything.
void DropProtobufLogMessages();

}  // namespace vestra

#endif  // VESTRA_ADAPTER_PROTOBUFLOG_H_
