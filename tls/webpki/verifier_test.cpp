// Trust anchors from certificates made at test time with the openssl
// command: a version 1 certificate, one with name constraints, and broken
// input that must leave the store as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tls/crypto/test_support.h"
#include "tls/msgs/test_util.h"
#include "tls/webpki/verifier.h"

namespace zelmio::tls {
namespace {

using msgs::testing::hex_of;

// Runs the openssl script once for the whole suite and shares the resulting files through static
// members. The script's outcome is kept in ok_, which each test asserts before it reads a file.
class AnchorFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZELMIO_SKIP_WITHOUT_SHELL();
    dir_ = std::make_unique<testing::ScratchDir>("zelmio-anchors");
    // Both certificates are made from k.pem, so the one spki.der is the expected key for either
    // anchor. The grep makes the script fail if openssl wrote another version than 1, since the
    // test would then miss the case it is meant for.
    const char* script = R"sh(set -e
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem 2>/dev/null
openssl pkey -in k.pem -pubout -outform DER -out spki.der
openssl req -new -key k.pem -subj /CN=v1-anchor -out r.csr
openssl x509 -req -in r.csr -signkey k.pem -days 2 -outform DER -out v1.der 2>/dev/null
openssl x509 -inform DER -in v1.der -noout -text | grep -q "Version: 1 (0x0)"
openssl req -x509 -key k.pem -subj /CN=nc-anchor -days 2 -addext "nameConstraints=critical,permitted;DNS:example.com" -outform DER -out nc.der
)sh";
    ok_ = dir_->run(script);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // A skip in SetUpTestSuite does not reach the tests themselves.
  void SetUp() override { ZELMIO_SKIP_WITHOUT_SHELL(); }
  static base::Bytes file(const std::string& name) { return dir_->file(name); }
  static inline std::unique_ptr<testing::ScratchDir> dir_;
  static inline bool ok_ = false;
};

bool contains(const base::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(AnchorFiles, VersionOneAndNameConstrainedCertificatesBecomeAnchors) {
  ASSERT_TRUE(ok_) << "the openssl command failed";
  base::Bytes v1 = file("v1.der");
  RootCertStore store;
  ASSERT_TRUE(root_store_add(store, v1));
  ASSERT_EQ(store.roots.size(), 1u);
  const auto& a = store.roots[0];
  EXPECT_EQ(a.subject_public_key_info, file("spki.der"));
  // 0x30 is the DER tag of a SEQUENCE: the subject is stored with its outer header, not just the
  // contents.
  EXPECT_EQ(a.subject.front(), 0x30);
  EXPECT_TRUE(contains(a.subject, "v1-anchor"));
  EXPECT_FALSE(a.name_constraints);

  ASSERT_TRUE(root_store_add(store, file("nc.der")));
  ASSERT_EQ(store.roots.size(), 2u);
  const auto& b = store.roots[1];
  EXPECT_TRUE(contains(b.subject, "nc-anchor"));
  EXPECT_EQ(b.subject_public_key_info, file("spki.der"));
  // The lengths below nest: the 11 name bytes (0b) with their header make 13 (0d), then 15 (0f),
  // then 17 (11), so the outer SEQUENCE header is stored here as well.
  ASSERT_TRUE(b.name_constraints);
  // NameConstraints { permittedSubtrees [0] { GeneralSubtree { dNSName "example.com" } } }
  EXPECT_EQ(hex_of(*b.name_constraints), "3011a00f300d820b6578616d706c652e636f6d");
  EXPECT_EQ(store.debug_text(), "RootCertStore { roots: (2 roots) }");
}

TEST_F(AnchorFiles, BrokenCertificatesLeaveTheStoreUnchanged) {
  ASSERT_TRUE(ok_) << "the openssl command failed";
  base::Bytes good = file("nc.der");
  base::Bytes truncated(good.begin(), good.end() - 1);
  base::Bytes trailing = good;
  trailing.push_back(0);
  // The last input is well-formed DER, a SEQUENCE holding the INTEGER 1, so it fails for not being
  // a certificate rather than for broken lengths.
  const base::Bytes inputs[] = {truncated, trailing, base::Bytes{}, base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}};
  RootCertStore store;
  // Starting with one anchor lets the size check below catch a store that was cleared as well as
  // one that grew.
  ASSERT_TRUE(root_store_add(store, file("v1.der")));
  for (const auto& in : inputs) {
    auto r = root_store_add(store, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TlsError::invalid_certificate(CertificateError::Kind::BadEncoding));
    EXPECT_EQ(store.roots.size(), 1u);
  }
}

}  // namespace
}  // namespace zelmio::tls
