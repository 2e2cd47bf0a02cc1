// Which application key and secret sign a catalogue's lookups. Each rule has
// its name below; nothing is sent, traced or logged here, and no key or secret
// ever leaves this unit but to sign.
#ifndef VESTRA_CATALOGUE_WEBAPIKEYS_H_
#define VESTRA_CATALOGUE_WEBAPIKEYS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vestra {

struct WebApiKeyPair {
  std::string appKey;
  std::string secret;
};

// The configured pair: VESTRA_WEBAPI_APPKEY and VESTRA_WEBAPI_SECRET, each
// when set and not empty, else the built-in key and secret. Read anew at
// every call.
WebApiKeyPair ConfiguredKeyPair();

// Where a pair comes from.
enum class KeySource {
  kConfigured,  // the settings, else the built-in pair
  kLogin,       // the last Login's szAccessToken (the key) and secret
};

// "configured" or "login": how the trace and messages name a pair, never by
// its texts.
const char* KeySourceName(KeySource source);

// The pairs one catalogue call may sign with, in the order they are tried.
// Rules:
//  - ConfiguredFirst: the configured pair signs first, so that a site that
//    takes it sees the requests it always saw;
//  - LoginPairWhenBothGiven: the login's pair is a candidate only when its
//    key and its secret are both non-empty, and only when it differs from the
//    configured pair (the same pair refused once is refused again);
//  - AcceptedFirst: the pair the adapter object last saw accepted signs first,
//    when it is still a candidate;
//  - NextOnRefusal: a web API that refuses the client under one pair is asked
//    again under the next pair not yet refused; when every candidate has been
//    refused, the call fails.
// Used by one thread.
class WebApiKeyChoice {
 public:
  // The configured pair only.
  WebApiKeyChoice();
  // loginKey and loginSecret: the last Login's szAccessToken and secret.
  // accepted: the pair last accepted by the adapter object's web API.
  WebApiKeyChoice(std::string loginKey, std::string loginSecret, KeySource accepted);

  // The pair signing now.
  KeySource Current() const { return m_order[m_current]; }
  // Its texts; the configured pair read from the settings anew.
  WebApiKeyPair Keys() const;

  // The web API refused the client under Current(): moves to the next pair
  // and answers true, or answers false, Current() unchanged, when every pair
  // has been refused.
  bool NextAfterRefusal();

  // Every candidate, in the order they are tried.
  const std::vector<KeySource>& Order() const { return m_order; }

 private:
  WebApiKeyPair m_login;
  std::vector<KeySource> m_order;
  size_t m_current = 0;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_WEBAPIKEYS_H_
