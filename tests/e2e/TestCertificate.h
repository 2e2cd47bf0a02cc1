// Throw-away keys and certificates made at test time (never kept in the
// tree): a P-256 key, and a certificate for it signed by itself or by a test
// CA, on OpenSSL's libcrypto.
#ifndef VESTRA_TESTS_E2E_TESTCERTIFICATE_H_
#define VESTRA_TESTS_E2E_TESTCERTIFICATE_H_

#include <string>
#include <vector>

namespace vestra_test {

struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
  // "sha256//" and the base64 of the SHA-256 of the key's DER
  // SubjectPublicKeyInfo: the pin of VESTRA_WEBAPI_PINNED_KEYS.
  std::string pin;
};

// A new key and a certificate for it named commonName with the subject
// alternative names given ("IP:127.0.0.1", "DNS:localhost"), valid from
// validFromDays to validUntilDays from now (negative: in the past). Signed by
// issuer, or by itself (as a CA) when issuer is null. Aborts the test
// program when OpenSSL fails.
TestCertificate MakeCertificate(const std::string& commonName, const std::vector<std::string>& names,
                                const TestCertificate* issuer = nullptr, int validFromDays = -1,
                                int validUntilDays = 30);

// Writes text to a new file in the system's temporary directory; its path.
std::string WriteTemporaryFile(const std::string& text);

}  // namespace vestra_test

#endif  // VESTRA_TESTS_E2E_TESTCERTIFICATE_H_
