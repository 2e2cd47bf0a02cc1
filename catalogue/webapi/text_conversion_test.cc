// WidenText and NarrowText on the build's own utility::string_t: plain copies
// where it is narrow, UTF-8 to UTF-16 and back where it is wide (Windows).
#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <string>
#include <vector>

#include "catalogue/webapi/CameraIdLookup.h"

namespace {

struct Case {
  const char* what;
  std::string narrow;
  std::vector<char16_t> utf16;  // WidenText's code units where they are UTF-16
};

const std::vector<Case> kCases = {
    {"ASCII", "cam-0001", {'c', 'a', 'm', '-', '0', '0', '0', '1'}},
    {"two-byte sequence", "caf\xC3\xA9", {'c', 'a', 'f', 0x00E9}},
    {"three-byte sequence", "\xE6\x91\x84-1", {0x6444, '-', '1'}},
    {"four-byte sequence", "\xF0\x9F\x93\xB7", {0xD83D, 0xDCF7}},
    {"stray continuation byte", "a\x80", {'a', 0xDC80}},
    {"byte that never starts UTF-8", "\xFF\xFE", {0xDCFF, 0xDCFE}},
    {"overlong form", "\xC0\xAF", {0xDCC0, 0xDCAF}},
    {"encoded surrogate", "\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},
    {"truncated sequence", "\xE6\x91", {0xDCE6, 0xDC91}},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
    {"escape-looking bytes are data", "\xED\xB3\xBF", {0xDCED, 0xDCB3, 0xDCBF}},
};

TEST(TextConversion, RoundTripsEveryByte) {
  for (const Case& c : kCases) {
    EXPECT_EQ(vestra::NarrowText(vestra::WidenText(c.narrow)), c.narrow) << c.what;
  }
  std::string allBytes;
  for (int b = 1; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  EXPECT_EQ(vestra::NarrowText(vestra::WidenText(allBytes)), allBytes);
}

TEST(TextConversion, WideTextIsUtf16WhereWide) {
  for (const Case& c : kCases) {
    const utility::string_t wide = vestra::WidenText(c.narrow);
    if constexpr (sizeof(utility::char_t) == 1) {
      EXPECT_EQ(wide, c.narrow) << c.what;
    } else {
      EXPECT_EQ(std::vector<char16_t>(wide.begin(), wide.end()), c.utf16) << c.what;
    }
  }
}

// What the lookup signs and sends: the JSON serializer's text, narrowed, holds
// the index code's own bytes.
TEST(TextConversion, SerializedStringCarriesTheBytes) {
  for (const Case& c : kCases) {
    const std::string body =
        vestra::NarrowText(web::json::value::string(vestra::WidenText(c.narrow)).serialize());
    EXPECT_EQ(body, "\"" + c.narrow + "\"") << c.what;
  }
}

}  // namespace
