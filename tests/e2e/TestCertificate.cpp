/*
 * Makes throw-away P-256 keys and X.509 certificates in memory with libcrypto, returning each as
 * PEM text together with a "sha256//" public-key pin. It also writes text to temporary files.
 * MakeCertificate builds the certificate, signs it with its own key or with the issuer's key, and
 * then serializes it. An issuer is handed over only as PEM and is parsed again on every call.
 * Every failure that Check guards aborts the whole test process.
 */
#include "tests/e2e/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vestra_test {

namespace {

// Aborting instead of returning an error means callers need no failure path. The message names the
// step that failed.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "TestCertificate: %s failed\n", what);
  std::abort();
}

// BIO_get_mem_data points data at the BIO's own buffer and returns its length, so the text must be
// copied before the BIO is freed.
std::string TextOf(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// The caller owns the returned key. It is null when the PEM does not parse, and MakeCertificate
// checks for that.
EVP_PKEY* ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

X509* ReadCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context carries the issuer and the subject certificate. The "hash" subject key identifier
  // is computed from the subject's public key, which is why X509_set_pubkey runs before the
  // extensions are added.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "an extension");
  // X509_add_ext keeps its own copy of the extension, so this one is freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate MakeCertificate(const std::string& commonName, const std::vector<std::string>& names,
                                const TestCertificate* issuer, int validFromDays, int validUntilDays) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "the key");
  X509* certificate = X509_new();
  // A version value of 2 means X.509 v3, the version that carries extensions.
  X509_set_version(certificate, 2);
  // One counter for the whole process gives certificates the serials 1, 2, 3 and so on, in the
  // order they are made.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Offsets are in days of 86400 seconds from now. With the defaults, -1 gives -86400 s and 30
  // gives 2592000 s.
  X509_gmtime_adj(X509_getm_notBefore(certificate), static_cast<long>(validFromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(validUntilDays) * 86400);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_pubkey(certificate, key);
  // Without an issuer the certificate signs itself: its own subject becomes the issuer name and
  // its own key signs it.
  X509* issuerCertificate = issuer == nullptr ? certificate : ReadCertificate(issuer->certificatePem);
  EVP_PKEY* signingKey = issuer == nullptr ? key : ReadKey(issuer->keyPem);
  Check(issuerCertificate != nullptr && signingKey != nullptr, "reading the issuer");
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  // Only a self-signed certificate is marked as a critical CA. Certificates signed by an issuer
  // are leaves.
  AddExtension(certificate, issuerCertificate, NID_basic_constraints, issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  if (!names.empty()) {
    std::string alternatives;
    for (const std::string& n : names) alternatives += (alternatives.empty() ? "" : ",") + n;
    AddExtension(certificate, issuerCertificate, NID_subject_alt_name, alternatives);
  }
  Check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "signing");

  TestCertificate made;
  std::unique_ptr<BIO, decltype(&BIO_free)> certificateText(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certificateText.get(), certificate);
  made.certificatePem = TextOf(certificateText.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> keyText(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(keyText.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  made.keyPem = TextOf(keyText.get());
  unsigned char* spki = nullptr;
  // When spki starts null, i2d_PUBKEY allocates the DER SubjectPublicKeyInfo, which is freed
  // below.
  const int spkiSize = i2d_PUBKEY(key, &spki);
  unsigned char digest[32];
  unsigned int digestSize = 0;
  Check(spkiSize > 0 && EVP_Digest(spki, static_cast<size_t>(spkiSize), digest, &digestSize, EVP_sha256(), nullptr) == 1,
        "the pin");
  OPENSSL_free(spki);
  // EVP_EncodeBlock turns the 32-byte digest into 44 base64 characters plus a terminator, which
  // fits in 64 bytes.
  unsigned char encoded[64];
  const int encodedSize = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestSize));
  made.pin = "sha256//" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(encodedSize));

  // Only an issuer certificate and key parsed above belong to this call. When the certificate is
  // self-signed they are the same objects as certificate and key, which are freed once below.
  if (issuer != nullptr) {
    X509_free(issuerCertificate);
    EVP_PKEY_free(signingKey);
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return made;
}

// Uses TMPDIR when it is set and not empty, otherwise /tmp. mkstemp replaces XXXXXX in place, so
// path ends up holding the real name. The file is not removed here.
std::string WriteTemporaryFile(const std::string& text) {
  const char* directory = std::getenv("TMPDIR");
  std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                     "/vestra-test-XXXXXX";
  const int descriptor = mkstemp(path.data());
  Check(descriptor >= 0, "a temporary file");
  Check(write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "writing it");
  close(descriptor);
  return path;
}

}  // namespace vestra_test
