// Where the web API is, end to end: the built plug-in loaded with dlopen, the
// simulated SDK logging in on the simulated VMS's plain port, and the lookups
// going where VESTRA_WEBAPI_URL says, over HTTPS to the same server's TLS port
// with a CA file or a pin, and failing with what to set when trust or the
// scheme is wrong. Keys and certificates are made afresh for each run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MonitorData.pb.h"
#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "adapter/IOrvantaVestraImp.h"
#include "sim/Server.h"
#include "tests/e2e/TestCertificate.h"
#include "tools/WebApiKey.h"

namespace {

constexpr char kPassword[] = "tls-password";

CreateVestraImpFn Factory() {
  static CreateVestraImpFn factory = [] {
    void* plugin = dlopen(VESTRA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", VESTRA_PLUGIN_PATH, dlerror());
      std::abort();
    }
    return reinterpret_cast<CreateVestraImpFn>(dlsym(plugin, "CreateVestraImp"));
  }();
  return factory;
}

struct Request {
  explicit Request(std::string data) : bytes(std::move(data)) {
    buffer = {0, static_cast<int32_t>(bytes.size()), bytes.data()};
  }
  std::string bytes;
  ORVANTA::RequestBuffer buffer;
};

// Made once for the suite: a CA, the server's certificates it signs (one for
// 127.0.0.1 and localhost, one for another name only, one expired) and a
// self-signed one nobody trusts.
struct Keys {
  vestra_test::TestCertificate ca = vestra_test::MakeCertificate("Vestra Test CA", {});
  vestra_test::TestCertificate server =
      vestra_test::MakeCertificate("vms.test", {"IP:127.0.0.1", "DNS:localhost"}, &ca);
  vestra_test::TestCertificate otherName = vestra_test::MakeCertificate("other.test", {"DNS:other.test"}, &ca);
  vestra_test::TestCertificate expired =
      vestra_test::MakeCertificate("vms.test", {"IP:127.0.0.1"}, &ca, -10, -1);
  vestra_test::TestCertificate stranger = vestra_test::MakeCertificate("stranger.test", {"IP:127.0.0.1"});
  std::string caFile = vestra_test::WriteTemporaryFile(ca.certificatePem);
  std::string strangerFile = vestra_test::WriteTemporaryFile(stranger.certificatePem);
  ~Keys() {
    std::remove(caFile.c_str());
    std::remove(strangerFile.c_str());
  }
};

const char* const kSettings[] = {"VESTRA_WEBAPI_URL", "VESTRA_WEBAPI_CA_FILE", "VESTRA_WEBAPI_PINNED_KEYS"};

class WebApiTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new Keys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void TearDown() override {
    for (const char* name : kSettings) unsetenv(name);
    adapter_.reset();
    if (server_) server_->Stop();
  }

  void Serve(int cameras, const vestra_test::TestCertificate& served) {
    vestra_sim::ServerOptions options;
    options.password = kPassword;
    options.appKey = "3f9c1e7b";
    options.appSecret = "6b0e4f2a91c87d35e2a4f07b13c96d58";
    options.tlsCertificate = served.certificatePem;
    options.tlsKey = served.keyPem;
    server_ = std::make_unique<vestra_sim::Server>(vestra_sim::Site::Generate(cameras, 7), options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_NE(server_->tlsPort(), 0);
    adapter_.reset(Factory()());
    ASSERT_TRUE(adapter_->Init());
    ORVANTA::stLoginP login;
    login.set_szip("127.0.0.1");
    login.set_iport(server_->port());
    login.set_szuser("operator");
    login.set_szcode(kPassword);
    login.set_szaccesstoken("");
    login.set_secret("");
    Request request(login.SerializeAsString());
    std::string reply;
    adapter_->Login(request.buffer, reply);
    ORVANTA::stLoginResponseP response;
    ASSERT_TRUE(response.ParseFromString(reply));
    ASSERT_EQ(response.iuserhandle(), 1);
  }

  // "{tls}" in text becomes the server's HTTPS port.
  std::string WithTlsPort(std::string text) const {
    const size_t at = text.find("{tls}");
    if (at != std::string::npos) text.replace(at, 5, std::to_string(server_->tlsPort()));
    return text;
  }

  // The catalogue's ids in camera order; the call's failure is thrown.
  std::vector<int> CameraIds() {
    Request request("");
    std::string reply;
    EXPECT_TRUE(adapter_->GetResourceList(request.buffer, reply));
    ORVANTA::VECTOR_DeviceCamera_V20 cameras;
    EXPECT_TRUE(cameras.ParseFromString(reply));
    std::vector<int> ids;
    for (const auto& camera : cameras.vecdevicecamera()) ids.push_back(camera.ichannelid());
    return ids;
  }

  std::vector<int> SiteIds() const {
    std::vector<int> ids;
    for (const vestra_sim::Camera& camera : server_->site().cameras) ids.push_back(camera.cameraId);
    return ids;
  }

  // The message the catalogue fails with, and how long it took.
  std::string Failure(std::chrono::milliseconds* took) {
    const auto start = std::chrono::steady_clock::now();
    std::string message = "(the catalogue answered)";
    try {
      CameraIds();
    } catch (const std::exception& e) {
      message = e.what();
    }
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return message;
  }

  static Keys* keys_;
  std::unique_ptr<vestra_sim::Server> server_;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter_;
};

Keys* WebApiTlsTest::keys_ = nullptr;

// 2,000 cameras: the same ids over HTTPS, trusted by a CA file, by a pin, and
// at a fixed host name, as over plain HTTP at the login's address.
TEST_F(WebApiTlsTest, HttpsGivesTheIdsOfHttpWithACaFileOrAPin) {
  Serve(2000, keys_->server);
  const std::vector<int> expected = SiteIds();
  ASSERT_EQ(CameraIds(), expected) << "the default: http://{address}:{port}";
  const size_t plainLookups = server_->LookupsAnswered();

  struct Trust {
    const char* url;
    bool caFile;
    bool pin;
  };
  for (const Trust& trust : {Trust{"https://{address}:{tls}", true, false}, Trust{"https://{address}:{tls}", false, true},
                             Trust{"HTTPS://localhost:{tls}/", true, false},
                             Trust{"https://{address}:{tls}", true, true}}) {
    setenv("VESTRA_WEBAPI_URL", WithTlsPort(trust.url).c_str(), 1);
    if (trust.caFile) setenv("VESTRA_WEBAPI_CA_FILE", keys_->caFile.c_str(), 1);
    if (trust.pin) setenv("VESTRA_WEBAPI_PINNED_KEYS", (keys_->stranger.pin + ";" + keys_->server.pin).c_str(), 1);
    EXPECT_EQ(CameraIds(), expected) << trust.url << (trust.caFile ? " CA file" : "") << (trust.pin ? " pin" : "");
    for (const char* name : kSettings) unsetenv(name);
  }
  EXPECT_EQ(server_->LookupsRefused(), 0u);
  EXPECT_GT(server_->LookupsAnswered(), plainLookups);
}

struct FailureCase {
  const char* name;
  int served;  // 0 the server's certificate, 1 another name's, 2 expired
  const char* url;
  const char* caFile;  // "ca", "stranger" or null
  const char* pins;    // "server", "stranger" or null
  std::vector<const char*> says;
};

class TlsFailure : public WebApiTlsTest, public ::testing::WithParamInterface<FailureCase> {};

// Each fails the call at once, with the cause and the setting to change, with
// no lookup answered and no camera given 0.
TEST_P(TlsFailure, FailsFastSayingWhatToSet) {
  const FailureCase& c = GetParam();
  Serve(50, c.served == 0 ? keys_->server : c.served == 1 ? keys_->otherName : keys_->expired);
  setenv("VESTRA_WEBAPI_URL", WithTlsPort(c.url).c_str(), 1);
  if (c.caFile != nullptr) {
    setenv("VESTRA_WEBAPI_CA_FILE",
           (std::string(c.caFile) == "ca" ? keys_->caFile : keys_->strangerFile).c_str(), 1);
  }
  if (c.pins != nullptr) {
    setenv("VESTRA_WEBAPI_PINNED_KEYS",
           (std::string(c.pins) == "server" ? keys_->server.pin : keys_->stranger.pin).c_str(), 1);
  }
  std::chrono::milliseconds took{};
  const std::string message = Failure(&took);
  for (const char* part : c.says) EXPECT_NE(message.find(WithTlsPort(part)), std::string::npos) << message;
  EXPECT_LT(took, std::chrono::seconds(5)) << message;
  EXPECT_EQ(server_->LookupsAnswered(), 0u);
  EXPECT_EQ(message.find(keys_->server.pin), std::string::npos) << "no key is shown but the setting's";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, TlsFailure,
    ::testing::Values(
        FailureCase{"WrongPin", 0, "https://{address}:{tls}", nullptr, "stranger",
                    {"key at https://127.0.0.1:{tls} is none of VESTRA_WEBAPI_PINNED_KEYS",
                     "vestra-host webapi-key 127.0.0.1:{tls}"}},
        FailureCase{"WrongPinThoughTheCaTrustsIt", 0, "https://{address}:{tls}", "ca", "stranger",
                    {"is none of VESTRA_WEBAPI_PINNED_KEYS"}},
        FailureCase{"UntrustedBySystemStore", 0, "https://{address}:{tls}", nullptr, nullptr,
                    {"not trusted by the system's store", "set VESTRA_WEBAPI_CA_FILE",
                     "VESTRA_WEBAPI_PINNED_KEYS"}},
        FailureCase{"UntrustedByTheCaFile", 0, "https://{address}:{tls}", "stranger", nullptr,
                    {"not trusted by VESTRA_WEBAPI_CA_FILE"}},
        FailureCase{"HostNameNotNamed", 1, "https://{address}:{tls}", "ca", nullptr,
                    {"does not name the host", "set VESTRA_WEBAPI_URL"}},
        FailureCase{"Expired", 2, "https://{address}:{tls}", "ca", nullptr, {"has expired"}},
        FailureCase{"TlsToAPlainPort", 0, "https://{address}:{port}", "ca", nullptr,
                    {"no TLS handshake with https://127.0.0.1:", "VESTRA_WEBAPI_URL is \"https://{address}:{port}\"",
                     "\"http://{address}:{port}\""}},
        FailureCase{"PlainToATlsPort", 0, "http://{address}:{tls}", nullptr, nullptr,
                    {"http://127.0.0.1:{tls} speaks TLS", "set VESTRA_WEBAPI_URL to \"https://{address}:{tls}\""}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A malformed setting fails the call naming it, before anything is sent;
// never the default in its place.
TEST_F(WebApiTlsTest, MalformedSettingsFailTheCallBeforeAnythingIsSent) {
  Serve(20, keys_->server);
  struct Row {
    const char* name;
    const char* value;
    const char* says;
  };
  for (const Row& row : {Row{"VESTRA_WEBAPI_URL", "https://{address}:{port}/webapi", "VESTRA_WEBAPI_URL"},
                         Row{"VESTRA_WEBAPI_URL", "tcp://{address}:{port}", "scheme"},
                         Row{"VESTRA_WEBAPI_URL", "https://u:p@{address}:443", "user"},
                         Row{"VESTRA_WEBAPI_PINNED_KEYS", "sha256//nope", "VESTRA_WEBAPI_PINNED_KEYS"},
                         Row{"VESTRA_WEBAPI_CA_FILE", "/nonexistent/ca.pem", "VESTRA_WEBAPI_CA_FILE"}}) {
    setenv(row.name, row.value, 1);
    std::chrono::milliseconds took{};
    const std::string message = Failure(&took);
    EXPECT_NE(message.find(row.says), std::string::npos) << row.name << "=" << row.value << ": " << message;
    EXPECT_EQ(server_->LookupsAnswered(), 0u) << row.value;
    unsetenv(row.name);
  }
}

// The key tool prints the pin the server's key has, and says whether the CA
// file or the system's store trusts its certificate.
TEST_F(WebApiTlsTest, TheKeyToolPrintsThePinAndTheTrust) {
  Serve(1, keys_->server);
  EXPECT_EQ(vestra_host::PinOf(keys_->server.certificatePem), keys_->server.pin);
  const std::string address = "127.0.0.1:" + std::to_string(server_->tlsPort());
  std::string report;
  ASSERT_TRUE(vestra_host::WebApiKeyReport(address, &report)) << report;
  EXPECT_NE(report.find("pin:      " + keys_->server.pin), std::string::npos) << report;
  EXPECT_NE(report.find("vms.test"), std::string::npos) << report;
  EXPECT_NE(report.find("Vestra Test CA"), std::string::npos) << report;
  EXPECT_NE(report.find("trusted:  no, not by the system's store"), std::string::npos) << report;
  setenv("VESTRA_WEBAPI_CA_FILE", keys_->caFile.c_str(), 1);
  ASSERT_TRUE(vestra_host::WebApiKeyReport(address, &report)) << report;
  EXPECT_NE(report.find("trusted:  yes, by VESTRA_WEBAPI_CA_FILE"), std::string::npos) << report;
  EXPECT_FALSE(vestra_host::WebApiKeyReport("127.0.0.1:" + std::to_string(server_->port()), &report))
      << "a plain port: " << report;
  EXPECT_EQ(server_->LookupsAnswered(), 0u);
}

}  // namespace
