// The place settings: the URL template read and made into an origin, the CA
// file and pins checked, and what an unusable value says.
#include "catalogue/webapi/WebApiAddress.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "catalogue/webapi/LookupReply.h"

namespace {

struct TemplateCase {
  const char* text;
  const char* origin;  // for the login 192.168.1.8:8080; null: refused
  const char* error;   // part of the refusal
};

TEST(WebApiAddressTest, TemplatesMakeOriginsOrSayWhatIsWrong) {
  const TemplateCase cases[] = {
      {"", "http://192.168.1.8:8080", nullptr},
      {"http://{address}:{port}", "http://192.168.1.8:8080", nullptr},
      {"  https://{address}:443 ", "https://192.168.1.8:443", nullptr},
      {"HTTPS://{address}", "https://192.168.1.8:443", nullptr},
      {"http://{address}", "http://192.168.1.8:80", nullptr},
      {"https://api.site.example:8443", "https://api.site.example:8443", nullptr},
      {"https://api.site.example:8443/", "https://api.site.example:8443", nullptr},
      {"http://[::1]:{port}", "http://[::1]:8080", nullptr},
      {"https://10.0.0.2:{port}", "https://10.0.0.2:8080", nullptr},
      {"ftp://{address}:21", nullptr, "scheme"},
      {"{address}:{port}", nullptr, "no scheme"},
      {"https://user@{address}:443", nullptr, "user"},
      {"https://{address}:443/webapi", nullptr, "path"},
      {"https://{address}:443?x=1", nullptr, "query"},
      {"https://{address}:443#top", nullptr, "fragment"},
      {"https://{address}:0", nullptr, "port"},
      {"https://{address}:65536", nullptr, "port"},
      {"https://{address}:", nullptr, "port is empty"},
      {"https://{address}:{address}", nullptr, "port"},
      {"https://::1:443", nullptr, "brackets"},
      {"https://[::1:443", nullptr, "bracket"},
      {"https://127.1:443", nullptr, "host"},
      {"https://:443", nullptr, "no host"},
      {"https://{Address}:443", nullptr, "host"},
      {"https://a b:443", nullptr, "host"},
  };
  // Each row gets a fresh WebApiAddress, so nothing from one row's parse can shape the next row's
  // origin.
  for (const TemplateCase& c : cases) {
    vestra::WebApiAddress address;
    std::string error;
    const bool parsed = address.Parse(c.text, &error);
    if (c.origin == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
      continue;
    }
    // ASSERT stops at the first template that should parse but does not, because calling Origin on
    // an address that failed to parse would test nothing.
    ASSERT_TRUE(parsed) << c.text << ": " << error;
    EXPECT_EQ(address.Origin("192.168.1.8", 8080, &error), c.origin) << c.text;
  }
}

// A template with a fixed host ignores the login, so "127.1" and port 0 still give its origin. A
// WebApiAddress that was never parsed behaves like the empty template, so it checks the login's
// host and port, and it brackets an IPv6 host as "[fd00::8]".
TEST(WebApiAddressTest, TheLoginsAddressAndPortAreCheckedOnlyWhereTheTemplateTakesThem) {
  vestra::WebApiAddress fixed;
  std::string error;
  ASSERT_TRUE(fixed.Parse("https://api.site.example:8443", &error));
  EXPECT_EQ(fixed.Origin("127.1", 0, &error), "https://api.site.example:8443");
  vestra::WebApiAddress login;
  EXPECT_EQ(login.Origin("127.1", 80, &error), "");
  EXPECT_NE(error.find("not a plain host name"), std::string::npos);
  EXPECT_EQ(login.Origin("fd00::8", 70000, &error), "");
  EXPECT_NE(error.find("port is out of range"), std::string::npos);
  EXPECT_EQ(login.Origin("fd00::8", 80, &error), "http://[fd00::8]:80");
}

// Clears all three place settings after each test. The case loop also calls this before each row,
// so every row starts with the settings unset.
class PlaceSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {vestra::kWebApiUrlSetting, vestra::kWebApiCaFileSetting, vestra::kWebApiPinsSetting}) {
      unsetenv(name);
    }
  }
};

const char kPinA[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A null url, caFile or pins leaves that variable unset. pinsRead is the pins text expected back
// when the place is usable.
struct PlaceCase {
  const char* url;
  const char* caFile;
  const char* pins;
  const char* error;  // part of the message; null: usable
  const char* pinsRead;
};

TEST_F(PlaceSettingsTest, UnusableValuesFailNamingTheSettingNeverTheDefault) {
  // The pins row shows the reader trims spaces around each ";"-separated pin and joins them again
  // with a bare ";". A lone ";" holds an empty pin and is refused. A CA file or pins without a URL
  // setting is refused, and each message names the variable.
  const PlaceCase cases[] = {
      {nullptr, nullptr, nullptr, nullptr, ""},
      {"https://{address}:443", nullptr, nullptr, nullptr, ""},
      {"https://{address}:443", "/dev/null", nullptr, nullptr, ""},
      {"https://{address}:443", nullptr, " sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= ; "
                                         "sha256//n+2/Zz9zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz=",
       nullptr, "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;"
                "sha256//n+2/Zz9zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz="},
      {"https://{address}/x", nullptr, nullptr, "VESTRA_WEBAPI_URL \"https://{address}/x\" is not usable", ""},
      {"http://{address}:{port}", "/dev/null", nullptr, "VESTRA_WEBAPI_CA_FILE is set, but VESTRA_WEBAPI_URL", ""},
      {nullptr, nullptr, kPinA, "VESTRA_WEBAPI_PINNED_KEYS is set, but VESTRA_WEBAPI_URL", ""},
      {"https://{address}:443", "/nonexistent/ca.pem", nullptr, "VESTRA_WEBAPI_CA_FILE \"/nonexistent/ca.pem\" cannot",
       ""},
      {"https://{address}:443", nullptr, "sha256//short=", "VESTRA_WEBAPI_PINNED_KEYS holds \"sha256//short=\"", ""},
      {"https://{address}:443", nullptr, "md5//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       "VESTRA_WEBAPI_PINNED_KEYS holds", ""},
      {"https://{address}:443", nullptr, ";", "VESTRA_WEBAPI_PINNED_KEYS holds \"\"", ""},
  };
  for (const PlaceCase& c : cases) {
    TearDown();
    if (c.url != nullptr) setenv(vestra::kWebApiUrlSetting, c.url, 1);
    if (c.caFile != nullptr) setenv(vestra::kWebApiCaFileSetting, c.caFile, 1);
    if (c.pins != nullptr) setenv(vestra::kWebApiPinsSetting, c.pins, 1);
    // The place is read from the environment at the time of this call, which is why the variables
    // are set just before it.
    const vestra::WebApiPlace place = vestra::WebApiPlaceFromEnvironment();
    if (c.error == nullptr) {
      EXPECT_EQ(place.error, "") << (c.url ? c.url : "(unset)");
      EXPECT_EQ(place.trust.pinnedKeys, c.pinsRead);
    } else {
      EXPECT_NE(place.error.find(c.error), std::string::npos) << place.error;
    }
  }
}

// A 301 to an https Location yields that target's origin, with the port made explicit (443 when it
// is absent) and the path and query dropped. An http target, a target carrying userinfo, or a
// status of 200 yields "".
TEST(WebApiAddressTest, ARedirectToHttpsNamesTheValueToSet) {
  vestra::WebApiPlace place;
  vestra::LookupReply reply;
  reply.status = 301;
  reply.location = "https://vms.example/webapi/service/vss/getPlatCameraResListBySysCodes?token=x";
  EXPECT_EQ(vestra::RedirectedToHttps(reply, place), "https://vms.example:443");
  reply.location = "HTTPS://[fd00::8]:8443/x";
  EXPECT_EQ(vestra::RedirectedToHttps(reply, place), "https://[fd00::8]:8443");
  reply.location = "http://vms.example/";
  EXPECT_EQ(vestra::RedirectedToHttps(reply, place), "");
  reply.location = "https://user@vms.example/";
  EXPECT_EQ(vestra::RedirectedToHttps(reply, place), "");
  reply.status = 200;
  reply.location = "https://vms.example/";
  EXPECT_EQ(vestra::RedirectedToHttps(reply, place), "");
}

}  // namespace
