#include <test_pem.h>

#include <ironveil-common/ssl_utils.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <harlibs/openssl_ptr.h>

#include <memory>
#include <string>

namespace {

using namespace Brask::Common::SslUtils;
using TestSupport::PemBody;
using TestSupport::SharedCert;
using TestSupport::SharedCsr;
using TestSupport::Wrap;

using Har::BioPtr;
using Har::PkeyPtr;
using Har::X509Ptr;

X509Ptr ParseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

std::string CommonName(X509_NAME* name) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof(cn));
  return cn;
}

TEST(SslCerts, GeneratedCertificateHasTheProfile) {
  const auto& kc = SharedCert();
  EXPECT_EQ(kc.key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  ASSERT_TRUE(ValidatePemCert(kc.cert));
  ASSERT_TRUE(ValidatePemCertWithKey(kc.cert, kc.key));

  X509Ptr x = ParseCert(kc.cert);
  ASSERT_TRUE(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 2048);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(CommonName(X509_get_subject_name(x.get())), HostName());
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);  // self-signed
  EXPECT_NE(X509_get_extended_key_usage(x.get()) & XKU_SSL_CLIENT, 0u);
  const int days = GetPemCertDaysToExpire(kc.cert);
  EXPECT_TRUE(days == 364 || days == 365) << days;
}

TEST(SslCerts, KeyMismatchIsDetected) {
  const auto& cert = SharedCert();
  const auto& csr = SharedCsr();
  EXPECT_FALSE(ValidatePemCertWithKey(cert.cert, csr.key));
  EXPECT_FALSE(ValidatePemCsrWithKey(csr.cert, cert.key));
  EXPECT_FALSE(ValidatePemCertWithKey(cert.cert, "garbage"));
  EXPECT_FALSE(ValidatePemCertWithKey("garbage", cert.key));
  EXPECT_FALSE(ValidatePemCert("garbage"));
  EXPECT_FALSE(ValidatePemCert(csr.cert));
}

TEST(SslCerts, GeneratedCsrVerifiesAndNamesTheHost) {
  const auto& kc = SharedCsr();
  EXPECT_EQ(kc.cert.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  ASSERT_TRUE(ValidatePemCsrWithKey(kc.cert, kc.key));

  BioPtr bio(BIO_new_mem_buf(kc.cert.data(), static_cast<int>(kc.cert.size())));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(CommonName(X509_REQ_get_subject_name(req)), HostName());
  X509_REQ_free(req);

  // A CSR whose signature no longer matches its content is refused.
  std::string body = PemBody(kc.cert);
  const size_t pos = body.size() - 10;  // inside the signature
  body[pos] = body[pos] == 'A' ? 'B' : 'A';
  const std::string tampered = "-----BEGIN CERTIFICATE REQUEST-----\n" + Wrap(body, 64, "\n") +
                               "-----END CERTIFICATE REQUEST-----\n";
  EXPECT_FALSE(ValidatePemCsrWithKey(tampered, kc.key));
}

TEST(SslCerts, EncryptedPrivateKeyFailsWithoutPrompting) {
  const auto& kc = SharedCert();
  PkeyPtr key = ParseKey(kc.key);
  ASSERT_TRUE(key);
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                          nullptr, const_cast<char*>("secret")),
            1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  const std::string encrypted(data, static_cast<size_t>(len));
  EXPECT_FALSE(ValidatePemCertWithKey(kc.cert, encrypted));
}

TEST(SslCerts, ExtractedKeyIsExactlyTheSubjectPublicKeyInfoPem) {
  const auto& kc = SharedCert();
  std::string pub;
  ASSERT_TRUE(ExtractKeyFromCert(kc.cert, pub));

  PkeyPtr key = ParseKey(kc.key);
  ASSERT_TRUE(key);
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), key.get()), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  EXPECT_EQ(pub, std::string(data, static_cast<size_t>(len)));
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_TRUE(pub.ends_with("-----END PUBLIC KEY-----\n"));

  // The extracted text is already in standard form.
  std::string copy = pub;
  ASSERT_TRUE(
      StandardizePemString("-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----\n", copy));
  EXPECT_EQ(copy, pub);

  std::string untouched = "unchanged";
  EXPECT_FALSE(ExtractKeyFromCert("garbage", untouched));
  EXPECT_EQ(untouched, "unchanged");
}

TEST(SslCerts, CompareLooksAtTheEncodingNotTheText) {
  const auto& kc = SharedCert();
  const std::string rewrapped = "-----BEGIN CERTIFICATE-----\r\n" +
                                Wrap(PemBody(kc.cert), 76, "\r\n") + "-----END CERTIFICATE-----";
  EXPECT_TRUE(ComparePemCerts(kc.cert, rewrapped));

  std::string otherKey;
  std::string other;
  ASSERT_TRUE(GenerateKeyAndCertWith({"other", 0, 3600}, otherKey, other));
  EXPECT_FALSE(ComparePemCerts(kc.cert, other));
  EXPECT_FALSE(ComparePemCerts(kc.cert, "garbage"));
  EXPECT_FALSE(ComparePemCerts("garbage", "garbage"));
}

TEST(SslCerts, DaysToExpireRoundDownAndGoNegative) {
  constexpr int64_t kHour = 3600;
  constexpr int64_t kDay = 24 * kHour;
  struct Case {
    int64_t notBefore;
    int64_t notAfter;
    int expected;
  };
  const Case cases[] = {
      {-kDay, 10 * kDay + kHour, 10},
      {-kDay, 12 * kHour, 0},
      {-2 * kDay, -kHour, -1},
      {-10 * kDay, -3 * kDay + kHour, -3},
  };
  for (const Case& c : cases) {
    std::string key;
    std::string cert;
    ASSERT_TRUE(GenerateKeyAndCertWith({"validity", c.notBefore, c.notAfter}, key, cert));
    EXPECT_EQ(GetPemCertDaysToExpire(cert), c.expected) << c.notAfter;
  }
  EXPECT_EQ(GetPemCertDaysToExpire("garbage"), kDaysToExpireUnknown);
  EXPECT_EQ(GetPemCertDaysToExpire(""), kDaysToExpireUnknown);
}

TEST(SslCerts, HashIsLowerCaseSha256) {
  std::string hex;
  ASSERT_TRUE(ComputeHashHex("abc", hex));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
