/*
 * Chooses which application key pair signs a catalogue lookup, and the order the alternatives are
 * tried in after refusals. ConfiguredKeyPair reads the two settings anew at each call and falls
 * back to built-in values. WebApiKeyChoice builds an order of one or two sources from the login's
 * pair and the last accepted source, and NextAfterRefusal steps through it.
 */
#include "catalogue/webapi/WebApiKeys.h"

#include <cstdlib>
#include <utility>

namespace vestra {

namespace {

const char kBuiltInAppKey[] = "3f9c1e7b";
const char kBuiltInSecret[] = "6bd0d765e1b7bd832528fa6837ed9da8";

std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so it falls back to the built-in text.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

WebApiKeyPair ConfiguredKeyPair() {
  return WebApiKeyPair{Setting("VESTRA_WEBAPI_APPKEY", kBuiltInAppKey),
                       Setting("VESTRA_WEBAPI_SECRET", kBuiltInSecret)};
}

const char* KeySourceName(KeySource source) {
  return source == KeySource::kLogin ? "login" : "configured";
}

WebApiKeyChoice::WebApiKeyChoice() : m_order{KeySource::kConfigured} {}

WebApiKeyChoice::WebApiKeyChoice(std::string loginKey, std::string loginSecret, KeySource accepted)
    : m_login{std::move(loginKey), std::move(loginSecret)} {
  const WebApiKeyPair configured = ConfiguredKeyPair();
  // The login pair counts when it differs from the configured pair in either its key or its
  // secret.
  const bool loginPair = !m_login.appKey.empty() && !m_login.secret.empty() &&
                         (m_login.appKey != configured.appKey || m_login.secret != configured.secret);
  if (!loginPair) {
    m_order = {KeySource::kConfigured};
  } else if (accepted == KeySource::kLogin) {
    m_order = {KeySource::kLogin, KeySource::kConfigured};
  } else {
    m_order = {KeySource::kConfigured, KeySource::kLogin};
  }
}

WebApiKeyPair WebApiKeyChoice::Keys() const {
  return Current() == KeySource::kLogin ? m_login : ConfiguredKeyPair();
}

bool WebApiKeyChoice::NextAfterRefusal() {
  // m_order is never empty, so Current() stays valid; at the last entry the index stays put and
  // false is returned.
  if (m_current + 1 >= m_order.size()) return false;
  ++m_current;
  return true;
}

}  // namespace vestra
