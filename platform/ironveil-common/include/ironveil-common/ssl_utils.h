// Certificate, key, digest and AES-GCM helpers on OpenSSL 3 EVP interfaces.
//
// Every function takes its inputs as text or bytes, returns true on success and leaves its out
// arguments unchanged on failure (unless stated otherwise). PEM inputs are bounded by
// kMaxPemInput bytes; larger inputs fail. Encrypted private keys are never prompted for: they
// fail to load. Generated keys are RSA-2048, signatures SHA-256; private keys are written as
// unencrypted PKCS#8 ("-----BEGIN PRIVATE KEY-----").
//
// PEM standardisation (StandardizePemString):
//   The text must hold exactly one object framed by the begin marker and the end marker, with
//   nothing but white space before the begin marker and after the end marker. The Base64 body
//   may be wrapped at any width, use CRLF and carry extra white space; it must decode (strictly)
//   to exactly one DER object of the type the marker label names (CERTIFICATE, CERTIFICATE
//   REQUEST, NEW CERTIFICATE REQUEST, PUBLIC KEY). The markers are matched with surrounding
//   white space ignored. On success the text becomes:
//       <begin marker>"\n" <Base64 body in lines of 64 characters, each ending in "\n">
//       <end marker argument, verbatim without leading white space>
//   so the end marker argument decides the tail: "-----END CERTIFICATE-----\n" gives exactly
//   one trailing newline, "-----END CERTIFICATE-----" gives none. On failure the text is left
//   exactly as it was.
#pragma once

#include <harlibs/secure.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Brask::Common::SslUtils {

// Largest PEM text any function here accepts.
constexpr size_t kMaxPemInput = 64 * 1024;
// Largest AES-GCM plaintext or ciphertext.
constexpr size_t kMaxAesGcmInput = 16 * 1024 * 1024;
// AES-GCM parameters: IV and tag sizes produced by AesGcmEncrypt and required by AesGcmDecrypt.
constexpr size_t kAesGcmIvSize = 12;
constexpr size_t kAesGcmTagSize = 16;
// GetPemCertDaysToExpire's result when the certificate cannot be read. It is below every real
// day count, so "fewer than N days left" checks treat an unreadable certificate as expiring.
constexpr int kDaysToExpireUnknown = std::numeric_limits<int>::min();

// The markers of a PEM certificate, as StandardizePemString takes them.
inline constexpr const char* kPemCertificateBegin = "-----BEGIN CERTIFICATE-----";
inline constexpr const char* kPemCertificateEnd = "-----END CERTIFICATE-----";
bool StandardizePemString(const std::string& beginMarker, const std::string& endMarker,
                          std::string& pem);
// Standardises a CSR; accepts "CERTIFICATE REQUEST" and "NEW CERTIFICATE REQUEST" markers and
// writes "-----BEGIN CERTIFICATE REQUEST-----" ... "-----END CERTIFICATE REQUEST-----\n".
bool StandardizePemCsr(std::string& csr);

// True when the text holds a certificate that parses.
bool ValidatePemCert(const std::string& cert);
// True when the certificate's public key belongs to the private key.
bool ValidatePemCertWithKey(const std::string& cert, const std::string& privateKey);
// True when the CSR's signature verifies and its public key belongs to the private key.
bool ValidatePemCsrWithKey(const std::string& csr, const std::string& privateKey);

// A new key and a self-signed certificate: valid 365 days from now, common name = host name,
// extended key usage clientAuth.
bool GenerateKeyAndCert(std::string& privateKey, std::string& cert);
// A new key and a CSR with the host name as common name.
bool GenerateKeyAndCsr(std::string& privateKey, std::string& csr);

// Profile for GenerateKeyAndCertWith (tools and tests need certificates with chosen validity).
struct CertProfile {
  std::string commonName;              // empty: the host name
  int64_t notBeforeOffsetSeconds = 0;  // relative to now
  int64_t notAfterOffsetSeconds = 365 * 24 * 3600;
};
bool GenerateKeyAndCertWith(const CertProfile& profile, std::string& privateKey, std::string& cert);

// The certificate's SubjectPublicKeyInfo as PEM ("-----BEGIN PUBLIC KEY-----", 64-column body,
// final newline), byte for byte what PEM_write_bio_PUBKEY writes.
bool ExtractKeyFromCert(const std::string& cert, std::string& publicKey);
// True when both texts hold certificates with identical DER encodings.
bool ComparePemCerts(const std::string& a, const std::string& b);
// Whole days from now until notAfter, rounded down (toward minus infinity): a certificate valid
// for another 36 hours gives 1, one that expired a second ago gives -1.
// kDaysToExpireUnknown when the text is not a readable certificate.
int GetPemCertDaysToExpire(const std::string& cert);

// SHA-256 of the text in lower-case hexadecimal (64 characters).
bool ComputeHashHex(const std::string& text, std::string& hex);

// n cryptographically secure random bytes from OpenSSL's generator into out; false (out
// unspecified) when the generator fails. Small requests are served from a per-thread reserve that
// is wiped as it is used and discarded in a forked child.
bool RandomBytes(uint8_t* out, size_t n);

// AES-GCM with a 16- or 32-byte key (AES-128 / AES-256); any other key size fails. Encryption
// picks a random 12-byte IV and yields a 16-byte tag. Decryption requires those sizes and
// succeeds only when the tag verifies; otherwise the plaintext is wiped and emptied.
bool AesGcmEncrypt(const Har::Secret& plaintext, const Har::Secret& key,
                   const std::vector<uint8_t>& aad, std::vector<uint8_t>& iv,
                   std::vector<uint8_t>& ciphertext, std::vector<uint8_t>& tag);
bool AesGcmDecrypt(const std::vector<uint8_t>& ciphertext, const Har::Secret& key,
                   const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad,
                   const std::vector<uint8_t>& tag, Har::Secret& plaintext);

}  // namespace Brask::Common::SslUtils
