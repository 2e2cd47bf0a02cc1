// How one trace line is built: every text escaped into valid JSON whatever its
// bytes, cut where it is long, and the line whole however much is put in it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "trace/Trace.h"

namespace {

using vestra::trace::Line;

// The line parsed strictly; null when it is no JSON object.
Json::Value Parsed(std::string_view line) {
  // Strict settings make the reader refuse anything beyond standard JSON, such as duplicate keys
  // or text after the object, so a badly escaped line fails here rather than being tolerated.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string error;
  // A failed parse and a root that is not an object both give a null value, on which isMember is
  // false, so the tests fail instead of crashing.
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &error) || !value.isObject()) {
    return Json::Value();
  }
  return value;
}

// What follows the line's fixed start for one text field.
std::string TextField(const std::string& value) {
  Line line(3, "x");
  const std::string text(line.Text("v", value).Finish());
  const std::string start = "\"event\":\"x\",";
  // ts_ms changes from run to run, so the comparison starts after the fixed event field; for
  // "cam-01" what is left is "v":"cam-01"} and the newline.
  return text.substr(text.find(start) + start.size());
}

TEST(TraceLine, EscapesEveryTextIntoValidJson) {
  const struct {
    const char* what;
    std::string bytes;
    std::string written;
  } cases[] = {
      {"plain", "cam-01", R"("v":"cam-01"})"},
      {"quote and backslash", "a\"b\\c", R"("v":"a\"b\\c"})"},
      {"line breaks and tab", "a\nb\rc\td", R"("v":"a\nb\rc\td"})"},
      {"other control characters", "\x01\x1f\x7f", R"("v":"\u0001\u001f\u007f"})"},
      {"a NUL byte", std::string("a\0b", 3), R"("v":"a\u0000b"})"},
      {"UTF-8, two to four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
       "\"v\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\"}"},
      {"a byte that is not UTF-8", "\xff", R"("v":"\u00ff"})"},
      {"a stray continuation byte", "a\x80", R"("v":"a\u0080"})"},
      {"a sequence cut short", "\xc3", R"("v":"\u00c3"})"},
      {"an overlong form", "\xc0\xaf", R"("v":"\u00c0\u00af"})"},
      {"a surrogate", "\xed\xa0\x80", R"("v":"\u00ed\u00a0\u0080"})"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("v":"\u00f4\u0090\u0080\u0080"})"},
      {"Latin-1", "Stra\xdf" "e", R"("v":"Stra\u00dfe"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Finish ends every line with a newline after the closing brace, so each expected tail gets
    // one appended.
    EXPECT_EQ(TextField(c.bytes), c.written + "\n");
    Line line(3, "x");
    // Each case is also parsed whole, so valid JSON is checked along with the exact bytes.
    EXPECT_TRUE(Parsed(line.Text("v", c.bytes).Finish()).isMember("v"));
  }
}

TEST(TraceLine, CutsALongText) {
  // This is 612 bytes of 'a': the field should keep the first 512 and add "...", and the field
  // after it must still be written.
  const std::string text(Line::kMaxTextBytes + 100, 'a');
  Line line(1, "x");
  const Json::Value parsed = Parsed(line.Text("v", text).Int("after", 1).Finish());
  EXPECT_EQ(parsed["v"], std::string(Line::kMaxTextBytes, 'a') + "...");
  EXPECT_EQ(parsed["after"], 1);
}

TEST(TraceLine, StaysWholeWhenFieldsNoLongerFit) {
  // Each text escapes to six times its length: the line fills up.
  const std::string control(Line::kMaxTextBytes, '\x01');
  Line line(1, "x");
  // Each text is 512 bytes of 0x01, escaped to 3072, more than a whole line, so later fields find
  // no room.
  for (const char* key : {"a", "b", "c", "d"}) line.Text(key, control);
  const std::string_view text = line.Int("last", 7).Finish();
  // The brace and newline still fit inside kCapacity, so a full line is never cut mid-object.
  EXPECT_LE(text.size(), Line::kCapacity);
  EXPECT_EQ(text.back(), '\n');
  const Json::Value parsed = Parsed(text);
  ASSERT_TRUE(parsed.isObject());
  EXPECT_TRUE(parsed["a"].asString().find("...") != std::string::npos);
  EXPECT_FALSE(parsed.isMember("last"));
}

TEST(TraceLine, WritesNumbersAndFlags) {
  Line line(42, "sdk");
  // INT64_MIN is the one value whose negation overflows, so it shows that Int writes the minimum
  // exactly.
  const Json::Value parsed = Parsed(line.Int("rc", -5)
                                        .Int("big", INT64_MIN)
                                        .Bool("reused", true)
                                        .Milliseconds("ms", 1.23456)
                                        .Milliseconds("never", -1)
                                        .Finish());
  EXPECT_EQ(parsed["obj"], 42);
  EXPECT_EQ(parsed["event"], "sdk");
  // Only the type of ts_ms is checked, because its value is the wall time.
  EXPECT_TRUE(parsed["ts_ms"].isInt64());
  EXPECT_EQ(parsed["rc"], -5);
  EXPECT_EQ(parsed["big"].asInt64(), INT64_MIN);
  EXPECT_EQ(parsed["reused"], true);
  // Microsecond resolution means three decimals of milliseconds, so 1.23456 is written as 1.235.
  EXPECT_DOUBLE_EQ(parsed["ms"].asDouble(), 1.235);
  // A negative duration is expected to be written as 0.
  EXPECT_DOUBLE_EQ(parsed["never"].asDouble(), 0);
}

}  // namespace
