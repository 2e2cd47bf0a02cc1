/*
 * Tests for WebApiKeyChoice, which orders the key pairs that may sign web API calls (the
 * configured pair and the login's pair) and moves to the next pair each time one is refused. The
 * parameterised cases set or unset the two settings variables, build a choice from the login texts
 * and the last accepted source, then check that Order() predicts the walk that Current() and
 * NextAfterRefusal() make. The configured pair's texts are read from the environment each time
 * Keys() is called.
 */
#include "catalogue/webapi/WebApiKeys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vestra::KeySource;
using vestra::WebApiKeyChoice;

constexpr KeySource kConfigured = KeySource::kConfigured;
constexpr KeySource kLogin = KeySource::kLogin;

struct ChoiceCase {
  const char* rule;
  const char* settingKey;     // VESTRA_WEBAPI_APPKEY, unset when null
  const char* settingSecret;  // VESTRA_WEBAPI_SECRET, unset when null
  const char* loginKey;
  const char* loginSecret;
  // The source to put first, though only when it is among the candidates; otherwise the configured
  // pair leads.
  KeySource accepted;
  // The pairs signing in turn, each after the one before was refused; the
  // last one refused fails the call.
  std::vector<KeySource> tried;
};

class KeyChoice : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  void TearDown() override {
    // setenv changes the whole process, so both variables are cleared to keep one case's settings
    // out of the next test.
    unsetenv("VESTRA_WEBAPI_APPKEY");
    unsetenv("VESTRA_WEBAPI_SECRET");
  }
};

// A null value leaves the variable absent rather than set to an empty text.
void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TEST_P(KeyChoice, TriesThePairsInTurn) {
  const ChoiceCase& c = GetParam();
  SetOrUnset("VESTRA_WEBAPI_APPKEY", c.settingKey);
  SetOrUnset("VESTRA_WEBAPI_SECRET", c.settingSecret);
  WebApiKeyChoice choice(c.loginKey, c.loginSecret, c.accepted);
  // Order() must name the same pairs the walk below visits, in the same order.
  EXPECT_EQ(choice.Order(), c.tried);
  std::vector<KeySource> tried = {choice.Current()};
  while (choice.NextAfterRefusal()) tried.push_back(choice.Current());
  EXPECT_EQ(tried, c.tried);
  // A refusal of the last pair returns false and leaves Current() unchanged, so a second refusal
  // also returns false.
  EXPECT_EQ(choice.Current(), c.tried.back()) << "every pair refused leaves the last one current";
  EXPECT_FALSE(choice.NextAfterRefusal());
}

// The login pair joins only if both of its texts are non-empty and differ from the configured
// pair's texts. A single differing character is enough, as in "0123" against "0124".
INSTANTIATE_TEST_SUITE_P(
    Rules, KeyChoice,
    ::testing::Values(
        ChoiceCase{"ConfiguredFirst", nullptr, nullptr, "site-key", "site-secret", kConfigured,
                   {kConfigured, kLogin}},
        ChoiceCase{"ConfiguredFirstFromTheSettings", "feedbeef", "0123", "site-key", "site-secret",
                   kConfigured, {kConfigured, kLogin}},
        ChoiceCase{"LoginPairWhenBothGivenNotWithoutKey", nullptr, nullptr, "", "site-secret", kConfigured,
                   {kConfigured}},
        ChoiceCase{"LoginPairWhenBothGivenNotWithoutSecret", nullptr, nullptr, "site-key", "", kConfigured,
                   {kConfigured}},
        ChoiceCase{"LoginPairWhenBothGivenNotNeither", nullptr, nullptr, "", "", kLogin, {kConfigured}},
        ChoiceCase{"LoginPairWhenBothGivenNotTheBuiltInAgain", nullptr, nullptr, "3f9c1e7b",
                   "6bd0d765e1b7bd832528fa6837ed9da8", kConfigured, {kConfigured}},
        ChoiceCase{"LoginPairWhenBothGivenNotTheSettingsAgain", "feedbeef", "0123", "feedbeef", "0123", kLogin,
                   {kConfigured}},
        ChoiceCase{"LoginPairWhenBothGivenOneTextDiffers", "feedbeef", "0123", "feedbeef", "0124", kConfigured,
                   {kConfigured, kLogin}},
        ChoiceCase{"AcceptedFirst", nullptr, nullptr, "site-key", "site-secret", kLogin, {kLogin, kConfigured}},
        ChoiceCase{"AcceptedFirstOnlyWhileACandidate", nullptr, nullptr, "", "", kLogin, {kConfigured}}),
    [](const auto& info) { return std::string(info.param.rule); });

TEST(KeyChoice, ConfiguredOnlyByDefault) {
  // With no login texts there is nothing to fall back to, so only the configured pair remains.
  const WebApiKeyChoice choice;
  EXPECT_EQ(choice.Order(), std::vector<KeySource>{kConfigured});
}

// The texts that sign: the login's as given, the configured pair as the
// settings hold it at the moment of signing.
TEST(KeyChoice, KeysAreThoseOfTheCurrentPair) {
  unsetenv("VESTRA_WEBAPI_APPKEY");
  unsetenv("VESTRA_WEBAPI_SECRET");
  WebApiKeyChoice choice("site-key", "site-secret", kConfigured);
  EXPECT_EQ(choice.Keys().appKey, "3f9c1e7b");
  EXPECT_EQ(choice.Keys().secret, "6bd0d765e1b7bd832528fa6837ed9da8");
  // The setting takes effect although it was set after the choice was built, because Keys() reads
  // it at each call.
  setenv("VESTRA_WEBAPI_APPKEY", "feedbeef", 1);
  EXPECT_EQ(choice.Keys().appKey, "feedbeef");
  unsetenv("VESTRA_WEBAPI_APPKEY");
  // The first refusal moves the choice to the login pair, which signs with its texts exactly as
  // given.
  ASSERT_TRUE(choice.NextAfterRefusal());
  EXPECT_EQ(choice.Keys().appKey, "site-key");
  EXPECT_EQ(choice.Keys().secret, "site-secret");
}

TEST(KeyChoice, SourcesAreNamedNeverShown) {
  // The names are labels for the sources, never the key texts themselves.
  EXPECT_STREQ(vestra::KeySourceName(kConfigured), "configured");
  EXPECT_STREQ(vestra::KeySourceName(kLogin), "login");
}

}  // namespace
