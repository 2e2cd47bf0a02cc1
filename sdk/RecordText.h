// Reads a fixed-width text field of an SDK record. The SDK is expected, not
// trusted, to end each text with a zero byte inside its array.
#ifndef VESTRA_SDK_RECORDTEXT_H_
#define VESTRA_SDK_RECORDTEXT_H_

#include <algorithm>
#include <cstddef>
#include <string>

namespace vestra {

// The bytes of field up to its first zero byte, unchanged; the whole array
// when it holds no zero byte. Never reads past the array.
template <size_t N>
std::string RecordText(const char (&field)[N]) {
  return std::string(field, std::find(field, field + N, '\0'));
}

}  // namespace vestra

#endif  // VESTRA_SDK_RECORDTEXT_H_
