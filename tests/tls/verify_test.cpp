// Server certificate verification over a PKI the openssl command makes at
// test time: the verifier alone over a table of valid and failing chains;
// hostile input (malformed DER, huge chains, many candidate issuers, name
// constraint abuse, deep nesting) that must end in the right error within
// the search budget; the same chains served by `openssl s_server`, where
// the alert on the wire must match the error; and a differential run against
// `openssl verify`.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/tls/openssl_server.h"
#include "tests/tls/test_pki.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/der.h"
#include "tls/record_layer/common_state.h"
#include "tls/webpki/verifier.h"

namespace zelmio::tests {
namespace {

using tls::CertificateError;
using tls::PeerMisbehaved;
using tls::TlsError;
using CK = CertificateError::Kind;
// Signed, so that shifts such as -2 * kDay can move the checking time into the past.
constexpr std::int64_t kDay = 86400;

std::int64_t now_secs() { return static_cast<std::int64_t>(std::time(nullptr)); }

tls::ServerName name_of(const std::string& text) {
  if (auto ip = tls::parse_ip_address(text)) return tls::ServerName{*ip};
  return tls::ServerName{*tls::DnsName::parse(text)};
}

// An empty list gives an empty store, which the NoAnchors case relies on. A root that cannot be
// added is recorded as a failure under its own name, but the store is still returned and the test
// goes on.
std::shared_ptr<const tls::RootCertStore> store_of(const std::vector<std::string>& roots) {
  auto store = std::make_shared<tls::RootCertStore>();
  for (const auto& r : roots) EXPECT_TRUE(tls::root_store_add(*store, TestPki::der(r))) << r;
  return store;
}

// Calls the constructor directly and not build_server_verifier, which refuses an empty store; that
// lets NoAnchors reach the path search and end in UnknownIssuer. No revocation lists are passed,
// and with Allow the unknown status that follows from this is no error.
tls::WebPkiServerVerifier verifier_over(std::shared_ptr<const tls::RootCertStore> store) {
  return tls::WebPkiServerVerifier(std::move(store), tls::RevocationCheckDepth::Chain, tls::UnknownStatusPolicy::Allow,
                                   tls::ExpirationPolicy::Ignore,
                                   tls::crypto::default_crypto_provider().signature_verification_algorithms);
}

// The verifier is made anew for each call, so a test may change its store between two calls. The
// time is cast to unsigned, so it must not be negative.
tls::TlsVoid verify(const base::Bytes& leaf, const std::vector<base::Bytes>& chain,
                    std::shared_ptr<const tls::RootCertStore> store, const std::string& name, std::int64_t at) {
  // The views borrow the bytes held in chain, which the caller keeps alive for the length of the
  // call.
  std::vector<base::ByteView> views(chain.begin(), chain.end());
  return verifier_over(std::move(store))
      .verify_server_cert(leaf, views, name_of(name), {}, tls::UnixTime{static_cast<std::uint64_t>(at)});
}

// What a failure must be: its kind, and for Other the path failure's name.
struct Expect {
  // Empty means that the verification must succeed.
  std::optional<CK> kind;
  // Compared only when it is not empty, so the plain kinds made by fails() leave it blank.
  std::string other;
};
const Expect kPass{};
Expect fails(CK kind) { return {kind, {}}; }
Expect other(std::string name) { return {CK::Other, std::move(name)}; }

std::string describe(const tls::TlsVoid& r) { return r ? "success" : r.error().display(); }

// Compares kinds and, for Other, the name inside the displayed text; what a context kind carries
// is left to VerifyDetails. The ASSERT macros here return from this helper alone, so a caller goes
// on with its next check after a failure.
void expect_outcome(const tls::TlsVoid& r, const Expect& want) {
  if (!want.kind) {
    EXPECT_TRUE(r) << describe(r);
    return;
  }
  ASSERT_FALSE(r) << "passed, wanted " << tls::kind_name(*want.kind);
  const auto* cert = r.error().get<CertificateError>();
  // The pointer is null when the error is not about a certificate at all; stopping here protects
  // the dereference below.
  ASSERT_NE(cert, nullptr) << describe(r);
  EXPECT_EQ(cert->kind(), *want.kind) << describe(r);
  if (!want.other.empty()) {
    // With "CaUsedAsEndEntity" the whole text must be "invalid peer certificate:
    // Other(OtherError(CaUsedAsEndEntity))".
    EXPECT_EQ(r.error().display(), "invalid peer certificate: Other(OtherError(" + want.other + "))");
  }
}

// One row drives three checks: the verifier alone, a handshake with s_server, and the comparison
// with openssl verify. A new row therefore has to hold in all three, or be listed in kIntended
// when openssl judges it differently.
struct ChainCase {
  // Becomes the suffix of the test name, so it must be unique and made of characters that gtest
  // accepts there. It also names the roots file in openssl_accepts and is the key for kIntended.
  const char* name;
  // A base name without extension: the served run adds ".pem" and ".key" to it.
  std::string leaf;
  std::string chain_file;  // PEM file of what the server sends after the leaf ("" for nothing)
  std::vector<std::string> roots;
  // A DNS name or the text of an IP address; name_of and openssl_accepts both tell them apart with
  // parse_ip_address.
  std::string server_name;
  std::int64_t shift;  // added to the current time
  Expect expect;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Every chain the tests serve, verify and compare. Names in the PKI script.
const std::vector<ChainCase>& chain_cases() {
  // Built on the first call, so the table is ready whenever test registration asks for it. Later
  // calls get the same rows by reference.
  static const std::vector<ChainCase> cases = {
      {"Valid", "leaf", "chain.pem", {"root"}, "localhost", 0, kPass},
      {"ValidForItsAddress", "leaf", "chain.pem", {"root"}, "127.0.0.1", 0, kPass},
      {"ValidOutOfOrderWithExtras", "leaf", "messy_chain.pem", {"root"}, "localhost", 0, kPass},
      {"ValidWithAnotherRootFirst", "leaf", "chain.pem", {"other_root", "root"}, "LOCALHOST", 0, kPass},
      {"ValidWithoutPurposes", "noeku_leaf", "chain.pem", {"root"}, "localhost", 0, kPass},
      {"ValidRsaPkcs1", "rsa_leaf", "", {"rsa_root"}, "localhost", 0, kPass},
      {"ValidRsaPss", "pss_leaf", "", {"rsa_root"}, "localhost", 0, kPass},
      {"ValidWildcard", "wild_leaf", "chain.pem", {"root"}, "a.example.test", 0, kPass},
      {"ValidInsideNameConstraints", "nc_ok", "", {"nc_root"}, "www.allowed.test", 0, kPass},
      {"Expired", "leaf", "chain.pem", {"root"}, "localhost", 60 * kDay, fails(CK::ExpiredContext)},
      {"NotYetValid", "leaf", "chain.pem", {"root"}, "localhost", -2 * kDay, fails(CK::NotValidYetContext)},
      {"WrongName", "leaf", "chain.pem", {"root"}, "other.test", 0, fails(CK::NotValidForNameContext)},
      {"WrongAddress", "leaf", "chain.pem", {"root"}, "127.0.0.2", 0, fails(CK::NotValidForNameContext)},
      {"AddressOnlyAsDnsText", "ipdns_leaf", "chain.pem", {"root"}, "127.0.0.1", 0,
       fails(CK::NotValidForNameContext)},
      {"NameOnlyInCommonName", "cn_leaf", "chain.pem", {"root"}, "localhost", 0, fails(CK::NotValidForNameContext)},
      {"WildcardIsOneLabel", "wild_leaf", "chain.pem", {"root"}, "a.b.example.test", 0,
       fails(CK::NotValidForNameContext)},
      {"WildcardNotTheParent", "wild_leaf", "chain.pem", {"root"}, "example.test", 0,
       fails(CK::NotValidForNameContext)},
      {"UnknownIssuer", "stranger", "", {"root"}, "localhost", 0, fails(CK::UnknownIssuer)},
      {"MissingIntermediate", "leaf", "", {"root"}, "localhost", 0, fails(CK::UnknownIssuer)},
      {"NoAnchors", "leaf", "chain.pem", {}, "localhost", 0, fails(CK::UnknownIssuer)},
      {"ClientOnlyPurpose", "client_leaf", "chain.pem", {"root"}, "localhost", 0, fails(CK::InvalidPurposeContext)},
      {"IntermediateForClientsOnly", "eku_leaf", "eku_inter.pem", {"root"}, "localhost", 0,
       fails(CK::InvalidPurposeContext)},
      {"CaCertificateAsLeaf", "ca_leaf", "chain.pem", {"root"}, "localhost", 0, other("CaUsedAsEndEntity")},
      {"SelfSignedLeaf", "self_leaf", "", {"root"}, "localhost", 0, fails(CK::UnknownIssuer)},
      {"TooLongChain", "long_leaf", "long_chain.pem", {"root"}, "localhost", 0, other("MaybeTooManyIntermediates")},
      {"TooLongChainReversed", "long_leaf", "long_chain_reversed.pem", {"root"}, "localhost", 0,
       other("MaybeTooManyIntermediates")},
      {"PathLengthExceeded", "plen_leaf", "plen_chain.pem", {"root"}, "localhost", 0,
       other("PathLenConstraintViolated")},
      {"OutsidePermittedNames", "nc_bad", "", {"nc_root"}, "localhost", 0, other("NameConstraintViolation")},
      {"InsideExcludedNames", "ncx_leaf", "ncx_inter.pem", {"root"}, "localhost", 0,
       other("NameConstraintViolation")},
      {"IssuerWithoutCertSign", "ku_leaf", "ku_inter.pem", {"root"}, "localhost", 0, other("IssuerNotCertSigner")},
  };
  return cases;
}

// Holds no state; it exists to turn each row into a test of its own, so that one failing chain
// does not hide the others.
class VerifyChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(VerifyChains, VerifierGivesThePartsError) {
  ASSERT_TRUE(TestPki::ok()) << "the PKI script failed";
  const auto& c = GetParam();
  // An empty file name stands for a server that sends the leaf alone, so no file is read.
  auto chain = c.chain_file.empty() ? std::vector<base::Bytes>{} : TestPki::pem_file(c.chain_file);
  // The shift is applied to the time of the check, not to the certificates. For Expired it is 60
  // days, past the end of a leaf that lasts about 30; for NotYetValid it is two days before now.
  auto r = verify(TestPki::der(c.leaf), chain, store_of(c.roots), c.server_name, now_secs() + c.shift);
  expect_outcome(r, c.expect);
}

// The lambda puts the row's name in place of an index, which gives names such as
// Pki/VerifyChains.VerifierGivesThePartsError/Expired.
INSTANTIATE_TEST_SUITE_P(Pki, VerifyChains, ::testing::ValuesIn(chain_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks at the data inside the errors, which expect_outcome does not compare: times, the names
// presented, and purposes.
TEST(VerifyDetails, ErrorsCarryWhatTheyFoundInTheCertificate) {
  ASSERT_TRUE(TestPki::ok());
  auto chain = TestPki::pem_file("chain.pem");
  auto store = store_of({"root"});
  // Kept in a variable because the error must report exactly this second as the time of the check.
  std::int64_t at = now_secs() + 60 * kDay;
  auto expired = verify(TestPki::der("leaf"), chain, store, "localhost", at);
  ASSERT_FALSE(expired);
  const auto* e = std::get_if<CertificateError::ExpiredContext>(&expired.error().get<CertificateError>()->detail());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->time.secs, static_cast<std::uint64_t>(at));
  // The leaf was made shortly before the test ran, so its end is known only roughly: these two
  // bounds leave a window of two days around the 30th day.
  EXPECT_GT(e->not_after.secs, static_cast<std::uint64_t>(now_secs() + 29 * kDay));
  EXPECT_LT(e->not_after.secs, static_cast<std::uint64_t>(now_secs() + 31 * kDay));

  auto wrong = verify(TestPki::der("leaf"), chain, store, "other.test", now_secs());
  ASSERT_FALSE(wrong);
  // Compares the whole error: the name asked for, then the leaf's own names in their displayed
  // form, the DNS name before the address.
  EXPECT_EQ(wrong.error(), TlsError::invalid_certificate(CertificateError::NotValidForNameContext{
                               name_of("other.test"), {"DnsName(\"localhost\")", "IpAddress(127.0.0.1)"}}));
  // A certificate without any subjectAltName entry has an empty list of names, and the message
  // then says so in place of listing them.
  auto cn_only = verify(TestPki::der("cn_leaf"), chain, store, "localhost", now_secs());
  ASSERT_FALSE(cn_only);
  EXPECT_EQ(cn_only.error().display(),
            "invalid peer certificate: certificate not valid for name localhost; certificate is not valid for any "
            "names (according to its subjectAltName extension)");

  auto purpose = verify(TestPki::der("client_leaf"), chain, store, "localhost", now_secs());
  ASSERT_FALSE(purpose);
  using P = tls::KeyUsagePurpose;
  // The first purpose is the one required, the list after it holds those the certificate offers.
  EXPECT_EQ(purpose.error(), TlsError::invalid_certificate(CertificateError::InvalidPurposeContext{
                                 P{P::Kind::ServerAuth, {}}, {P{P::Kind::ClientAuth, {}}}}));
}

TEST(VerifyDetails, AStapledResponseAndTheIntermediateListChangeNothingElse) {
  ASSERT_TRUE(TestPki::ok());
  auto leaf = TestPki::der("leaf");
  auto inter = TestPki::der("inter");
  // The view points into inter, which has to outlive all three calls below.
  std::vector<base::ByteView> chain{inter};
  auto v = verifier_over(store_of({"root"}));
  // Filler bytes that are no OCSP response; the check below still succeeds, so the stapled data
  // does not decide the result.
  base::Bytes ocsp(300, 0x5a);
  auto now = tls::UnixTime{static_cast<std::uint64_t>(now_secs())};
  EXPECT_TRUE(v.verify_server_cert(leaf, chain, name_of("localhost"), ocsp, now));
  // A verifier keeps nothing between calls: a failure leaves the next check alone.
  EXPECT_FALSE(v.verify_server_cert(leaf, {}, name_of("localhost"), {}, now));
  EXPECT_TRUE(v.verify_server_cert(leaf, chain, name_of("localhost"), {}, now));
}

// ---- handshake signatures ------------------------------------------------------------------

TEST(HandshakeSignatures, SchemesMapToAlgorithmsAsEachVersionAllows) {
  tls::testing::ScratchDir dir("zelmio-sigs");
  // The script stops at its first failing command because of "set -e"; without it the result would
  // be that of the last command alone. The signatures are all made over the same msg file, so the
  // checks below differ only in key, scheme and signature.
  ASSERT_TRUE(dir.run(
      "set -e\n"
      "printf handshake > msg\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout p384.key -subj /CN=s -days 2 "
      "-outform DER -out p384.der 2>/dev/null\n"
      "openssl dgst -sha256 -sign p384.key -out p384_sha256.sig msg\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-521 -nodes -keyout p521.key -subj /CN=s -days 2 "
      "-outform DER -out p521.der 2>/dev/null\n"
      "openssl dgst -sha512 -sign p521.key -out p521_sha512.sig msg\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=s -days 2 -outform DER -out rsa.der "
      "2>/dev/null\n"
      "openssl dgst -sha256 -sign rsa.key -out rsa_pkcs1.sig msg\n"));
  using S = tls::SignatureScheme;
  auto msg = dir.file("msg");
  // An empty store is enough: a handshake signature is checked against the key in the given
  // certificate, with no path to an anchor.
  auto v = verifier_over(std::make_shared<const tls::RootCertStore>());
  // Scheme and file are chosen separately, so a check can claim a scheme other than the one the
  // signature was made with.
  auto sig = [&](S scheme, const char* file) { return tls::msgs::DigitallySigned{scheme, dir.file(file)}; };
  auto unadvertised = TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme);

  // TLS 1.2 tries the entry's algorithms in order: P-384 with SHA-256 is the
  // second one of ECDSA_NISTP256_SHA256.
  auto p384 = dir.file("p384.der");
  EXPECT_TRUE(v.verify_tls12_signature(msg, p384, sig(S::ECDSA_NISTP256_SHA256, "p384_sha256.sig")));
  // TLS 1.3 tries only the first, which does not fit the key.
  auto r13 = v.verify_tls13_signature(msg, p384, sig(S::ECDSA_NISTP256_SHA256, "p384_sha256.sig"));
  ASSERT_FALSE(r13);
  EXPECT_EQ(r13.error().get<CertificateError>()->kind(), CK::UnsupportedSignatureAlgorithmForPublicKeyContext);
  // A changed signature is a bad one.
  auto broken = sig(S::ECDSA_NISTP256_SHA256, "p384_sha256.sig");
  // The first four bytes of this DER signature are the SEQUENCE and INTEGER headers, so byte 8
  // lies inside the first number. The flip changes its value and leaves the encoding valid, which
  // makes the result a bad signature and not a parse problem.
  broken.signature[8] ^= 1;
  auto bad = v.verify_tls12_signature(msg, p384, broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TlsError::invalid_certificate(CK::BadSignature));

  // P-521 has no entry under the default provider.
  auto p521 = v.verify_tls12_signature(msg, dir.file("p521.der"), sig(S::ECDSA_NISTP521_SHA512, "p521_sha512.sig"));
  ASSERT_FALSE(p521);
  EXPECT_EQ(p521.error(), unadvertised);

  // PKCS#1 v1.5: accepted in TLS 1.2, refused in TLS 1.3 before any cryptography.
  auto rsa = dir.file("rsa.der");
  EXPECT_TRUE(v.verify_tls12_signature(msg, rsa, sig(S::RSA_PKCS1_SHA256, "rsa_pkcs1.sig")));
  auto pkcs1_13 = v.verify_tls13_signature(msg, rsa, sig(S::RSA_PKCS1_SHA256, "rsa_pkcs1.sig"));
  ASSERT_FALSE(pkcs1_13);
  EXPECT_EQ(pkcs1_13.error(), unadvertised);
  // An RSA key under an ECDSA scheme: no algorithm of the entry fits.
  auto mismatch = v.verify_tls12_signature(msg, rsa, sig(S::ECDSA_NISTP384_SHA384, "rsa_pkcs1.sig"));
  ASSERT_FALSE(mismatch);
  // The scheme has an entry in the provider, so the complaint is about the certificate's key. The
  // unadvertised error is kept for schemes without an entry, as with P-521 above.
  EXPECT_EQ(mismatch.error().get<CertificateError>()->kind(), CK::UnsupportedSignatureAlgorithmForPublicKeyContext);

  // A code the enum does not know.
  auto unknown = static_cast<S>(0x0420);
  EXPECT_EQ(v.verify_tls12_signature(msg, rsa, sig(unknown, "rsa_pkcs1.sig")).error(), unadvertised);
  EXPECT_EQ(v.verify_tls13_signature(msg, rsa, sig(unknown, "rsa_pkcs1.sig")).error(), unadvertised);
}

// ---- hostile input ------------------------------------------------------------

TEST(VerifyHostileInput, MalformedCertificatesAreBadEncoding) {
  ASSERT_TRUE(TestPki::ok());
  auto leaf = TestPki::der("leaf");
  // The outer length now promises one byte more than there is.
  base::Bytes truncated(leaf.begin(), leaf.end() - 1);
  base::Bytes trailing = leaf;
  // The certificate itself is still complete; the extra byte after it is what must be refused.
  trailing.push_back(0);
  base::Bytes bad_length = leaf;
  bad_length[1] = 0x84;  // a length of four bytes that runs past the end
  base::Bytes indefinite = leaf;
  // 0x80 is the indefinite length, which BER allows and DER forbids.
  indefinite[1] = 0x80;
  // Ten thousand nested SEQUENCE headers.
  base::Bytes nested;
  // That makes 20000 bytes. A parser that called itself for every header would go 10000 levels
  // deep, so this must be refused without such recursion.
  for (int i = 0; i < 10000; ++i) nested.insert(nested.end(), {0x30, 0x80});
  // The last two entries are no bytes at all and an empty SEQUENCE, which is valid DER but has
  // none of a certificate's fields.
  const std::vector<base::Bytes> inputs = {truncated, trailing, bad_length, indefinite, nested, {}, {0x30, 0x00}};
  auto store = store_of({"root"});
  for (const auto& in : inputs) {
    // The intermediates, the root, the name and the time are those of the Valid case, so the
    // failure can come only from the leaf's bytes.
    auto r = verify(in, TestPki::pem_file("chain.pem"), store, "localhost", now_secs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TlsError::invalid_certificate(CK::BadEncoding)) << describe(r);
  }
}

TEST(VerifyHostileInput, ACorruptSignatureIsBadSignature) {
  ASSERT_TRUE(TestPki::ok());
  auto leaf = TestPki::der("leaf");
  // The signature is the last field of an X.509 certificate, so the third byte from the end lies
  // in its value. The structure still parses and the failure comes from the cryptography.
  leaf[leaf.size() - 3] ^= 0x01;
  auto r = verify(leaf, TestPki::pem_file("chain.pem"), store_of({"root"}), "localhost", now_secs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TlsError::invalid_certificate(CK::BadSignature));
}

TEST(VerifyHostileInput, HugeChainsAndManyCandidateIssuersEndWithinTheBudget) {
  ASSERT_TRUE(TestPki::ok());
  auto leaf = TestPki::der("leaf");
  auto inter = TestPki::der("inter");
  // Thousands of copies of a real issuer that leads nowhere: each costs a
  // signature check, and the budget of 100 ends the search.
  std::vector<base::Bytes> copies(3000, inter);
  // One clock runs over all three searches below; steady_clock does not jump when the system time
  // is set.
  auto start = std::chrono::steady_clock::now();
  auto r = verify(leaf, copies, store_of({"other_root"}), "localhost", now_secs());
  expect_outcome(r, other("MaximumSignatureChecksExceeded"));
  // Copies of the wrong issuer with the right name: each fails its signature check.
  std::vector<base::Bytes> strangers(3000, TestPki::der("other_inter"));
  // The right root is in the store this time, but no path gets to it. Failed signature checks use
  // up the budget too, so the search ends with the budget error and not with BadSignature.
  r = verify(leaf, strangers, store_of({"root"}), "localhost", now_secs());
  expect_outcome(r, other("MaximumSignatureChecksExceeded"));
  // Garbage in bulk is skipped; the real issuer at the end still counts.
  std::vector<base::Bytes> junk(5000, base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  // The 5000 entries before it are valid DER, a SEQUENCE holding the INTEGER 1, but no
  // certificates. They far outnumber the budget of 100, so success below shows that skipping them
  // costs no signature checks.
  junk.push_back(inter);
  r = verify(leaf, junk, store_of({"root"}), "localhost", now_secs());
  EXPECT_TRUE(r) << describe(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(VerifyHostileInput, NameConstraintAbuseEndsWithinTheComparisonBudget) {
  ASSERT_TRUE(TestPki::ok());
  // root's own subject and key, with 500 excluded subtrees that none of the
  // leaf's 601 names is in: 300500 comparisons would be needed.
  tls::RootCertStore base_store;
  ASSERT_TRUE(tls::root_store_add(base_store, TestPki::der("root")));
  base::Bytes subtrees;
  for (int i = 0; i < 500; ++i) {
    std::string dns = "x" + std::to_string(i) + ".other.test";
    // 0x82 is the context tag [2] of a GeneralName, a dNSName. It goes into the wrapping as plain
    // bytes, for example "x0.other.test".
    base::Bytes name = tls::der_tlv_wrap(0x82, base::as_bytes(dns));
    // A GeneralSubtree is a SEQUENCE around its base name; its minimum and maximum fields are left
    // out.
    base::Bytes subtree = tls::der_tlv_wrap(0x30, name);
    subtrees.insert(subtrees.end(), subtree.begin(), subtree.end());
  }
  // A copy through a pointer to a non-const store, so that the constraints can be set here and
  // replaced further down.
  auto store = std::make_shared<tls::RootCertStore>(base_store);
  // 0xa1 is the tag of excludedSubtrees in a NameConstraints SEQUENCE. The constraints are put on
  // the anchor itself, so no certificate has to be issued with them.
  store->roots[0].name_constraints = tls::der_tlv_wrap(0x30, tls::der_tlv_wrap(0xa1, subtrees));
  // The intermediate list is empty, so many_leaf is checked directly under the anchor that carries
  // the constraints.
  auto r = verify(TestPki::der("many_leaf"), {}, store, "localhost", now_secs());
  expect_outcome(r, other("MaximumNameConstraintComparisonsExceeded"));

  // The same constraints over a leaf with two names are fine.
  r = verify(TestPki::der("leaf"), TestPki::pem_file("chain.pem"), store, "localhost", now_secs());
  EXPECT_TRUE(r) << describe(r);

  // A network mask that is not a prefix is refused.
  base::Bytes ip_subtree = tls::der_tlv_wrap(
      0x30, tls::der_tlv_wrap(0x87, base::Bytes{127, 0, 0, 0, 255, 0, 255, 0}));
  store->roots[0].name_constraints = tls::der_tlv_wrap(0x30, tls::der_tlv_wrap(0xa0, ip_subtree));
  r = verify(TestPki::der("leaf"), TestPki::pem_file("chain.pem"), store, "127.0.0.1", now_secs());
  expect_outcome(r, other("InvalidNetworkMaskConstraint"));
}

// ---- revocation lists ------------------------------------------------------------------

struct RevocationCase {
  const char* name;
  std::string leaf;
  std::string chain_file;
  // Base names of the ".crl" files handed to the verifier when it is built.
  std::vector<std::string> lists;
  // EndEntity asks for the status of the leaf alone, Chain for that of the intermediate as well.
  tls::RevocationCheckDepth depth;
  // Decides when no list covers a certificate that the depth includes: Deny makes that an error,
  // Allow lets it pass.
  tls::UnknownStatusPolicy unknown;
  // Ignore goes on using a list whose time has run out, Enforce turns that into an error.
  tls::ExpirationPolicy expiration;
  std::int64_t shift;
  std::optional<TlsError> expect;  // nothing: verified
};

// Wraps a failure of the list itself; the loop below compares these whole, unlike certificate
// errors.
TlsError list_error(tls::RevocationListError e) { return TlsError::invalid_cert_revocation_list(std::move(e)); }

TEST(Revocation, ListsDecideAsTheirSettingsSay) {
  ASSERT_TRUE(TestPki::ok());
  using D = tls::RevocationCheckDepth;
  using U = tls::UnknownStatusPolicy;
  using E = tls::ExpirationPolicy;
  using RK = tls::RevocationListError::Kind;
  const std::optional<TlsError> ok;
  // A list speaks for the certificates of its own issuer. With inter_revoking alone, the leaf's
  // status is known and the intermediate's is not: Chain with Deny ends in
  // UnknownRevocationStatus, while Allow or EndEntity passes. Adding root_empty covers the
  // intermediate. The expiry rows check three hours (10800 seconds) from now, when inter_short has
  // run out.
  const RevocationCase cases[] = {
      {"RevokedLeaf", "revoked_leaf", "chain.pem", {"inter_revoking"}, D::Chain, U::Allow, E::Ignore, 0,
       TlsError::invalid_certificate(CK::Revoked)},
      {"RevokedLeafAtEndEntityDepth", "revoked_leaf", "chain.pem", {"inter_revoking"}, D::EndEntity, U::Deny,
       E::Ignore, 0, TlsError::invalid_certificate(CK::Revoked)},
      {"GoodLeafEveryListPresent", "leaf", "chain.pem", {"inter_revoking", "root_empty"}, D::Chain, U::Deny,
       E::Ignore, 0, ok},
      {"NoListForTheIntermediate", "leaf", "chain.pem", {"inter_revoking"}, D::Chain, U::Deny, E::Ignore, 0,
       TlsError::invalid_certificate(CK::UnknownRevocationStatus)},
      {"NoListForTheIntermediateAllowed", "leaf", "chain.pem", {"inter_revoking"}, D::Chain, U::Allow, E::Ignore, 0,
       ok},
      {"EndEntityDepthLooksOnlyAtTheLeaf", "leaf", "chain.pem", {"inter_revoking"}, D::EndEntity, U::Deny,
       E::Ignore, 0, ok},
      {"NoListForTheLeaf", "leaf", "chain.pem", {"root_empty"}, D::EndEntity, U::Deny, E::Ignore, 0,
       TlsError::invalid_certificate(CK::UnknownRevocationStatus)},
      {"ExpiredListIgnored", "leaf", "chain.pem", {"inter_short", "root_empty"}, D::Chain, U::Deny, E::Ignore,
       3 * 3600, ok},
      {"ExpiredListEnforced", "leaf", "chain.pem", {"inter_short", "root_empty"}, D::Chain, U::Deny, E::Enforce,
       3 * 3600, TlsError::invalid_certificate(CK::ExpiredRevocationListContext)},
      {"ListSignedByAnotherKey", "leaf", "chain.pem", {"other_inter_list"}, D::EndEntity, U::Allow, E::Ignore, 0,
       list_error(RK::BadSignature)},
      {"IssuerMayNotSignLists", "nocrl_leaf", "nocrl_inter.pem", {"nocrl_list"}, D::EndEntity, U::Allow, E::Ignore, 0,
       list_error(RK::IssuerInvalidForCrl)},
  };
  for (const auto& c : cases) {
    std::vector<base::Bytes> lists;
    for (const auto& l : c.lists) lists.push_back(TestPki::file(l + ".crl"));
    // Depth and policies are fixed when a verifier is built, so each row needs its own.
    auto verifier = tls::build_server_verifier(store_of({"root"}), lists, c.depth, c.unknown, c.expiration,
                                               tls::crypto::default_crypto_provider().signature_verification_algorithms);
    // The rows share one test, so the messages carry the row's name. A failed ASSERT ends the
    // whole test and leaves the later rows unchecked.
    ASSERT_TRUE(verifier) << c.name << ": " << verifier.error().display();
    auto chain = TestPki::pem_file(c.chain_file);
    std::vector<base::ByteView> views(chain.begin(), chain.end());
    auto at = tls::UnixTime{static_cast<std::uint64_t>(now_secs() + c.shift)};
    auto r = (*verifier)->verify_server_cert(TestPki::der(c.leaf), views, name_of("localhost"), {}, at);
    if (!c.expect) {
      EXPECT_TRUE(r) << c.name << ": " << describe(r);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Certificate errors are compared by kind, because some, such as ExpiredRevocationListContext,
    // carry details that the table does not spell out.
    if (c.expect->kind() == TlsError::Kind::InvalidCertificate) {
      EXPECT_EQ(r.error().get<CertificateError>()->kind(), c.expect->get<CertificateError>()->kind())
          << c.name << ": " << describe(r);
    } else {
      EXPECT_EQ(r.error(), *c.expect) << c.name << ": " << describe(r);
    }
  }
}

TEST(Revocation, BuildingRefusesNoAnchorsAndListsItCannotRead) {
  ASSERT_TRUE(TestPki::ok());
  auto algs = tls::crypto::default_crypto_provider().signature_verification_algorithms;
  using D = tls::RevocationCheckDepth;
  using U = tls::UnknownStatusPolicy;
  using E = tls::ExpirationPolicy;
  std::vector<base::Bytes> good{TestPki::file("inter_revoking.crl")};
  // The list is a good one, so the missing anchors are the only reason to refuse.
  auto empty = tls::build_server_verifier(std::make_shared<const tls::RootCertStore>(), good, D::Chain, U::Deny,
                                          E::Ignore, algs);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "no root trust anchors were provided");

  auto list = TestPki::file("inter_revoking.crl");
  base::Bytes truncated(list.begin(), list.end() - 2);
  // The readable list comes first: a single unreadable one is enough to refuse the build, even
  // after a good one.
  std::vector<base::Bytes> bad{list, truncated};
  auto broken = tls::build_server_verifier(store_of({"root"}), bad, D::Chain, U::Deny, E::Ignore, algs);
  ASSERT_FALSE(broken);
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(broken.error(), (tls::VerifierBuildError{tls::VerifierBuildError::Kind::InvalidRevocationList,
                                                     tls::RevocationListError::Kind::ParseError}));
  EXPECT_EQ(broken.error().display(), "invalid CRL: ParseError");

  // A certificate is no revocation list.
  std::vector<base::Bytes> cert{TestPki::der("leaf")};
  auto not_a_list = tls::build_server_verifier(store_of({"root"}), cert, D::Chain, U::Deny, E::Ignore, algs);
  ASSERT_FALSE(not_a_list);
  EXPECT_EQ(not_a_list.error().kind, tls::VerifierBuildError::Kind::InvalidRevocationList);

  auto fine = tls::build_server_verifier(store_of({"root"}), good, D::Chain, U::Deny, E::Ignore, algs);
  ASSERT_TRUE(fine);
  // Looks for a part of the text, so what comes before and after it may change; the number of
  // lists and the three settings must appear as they were passed in.
  EXPECT_NE((*fine)->debug_text().find("crls: [1 lists], revocation_check_depth: Chain, unknown_revocation_policy: "
                                       "Deny, revocation_expiration_policy: Ignore"),
            std::string::npos)
      << (*fine)->debug_text();
}

// ---- against openssl s_server ------------------------------------------------------

// The alert our client must send for a failure (RFC 8446 6.2).
int alert_number(const Expect& e) {
  // A placeholder for success, where no alert is expected; the served test returns before it asks
  // for a number in that case.
  if (!e.kind) return 0;
  switch (*e.kind) {
    case CK::BadEncoding:
    case CK::NotValidForNameContext: return 42;  // bad_certificate
    case CK::ExpiredContext:
    case CK::NotValidYetContext: return 45;  // certificate_expired
    case CK::UnknownIssuer: return 48;       // unknown_ca
    case CK::InvalidPurposeContext: return 43;  // unsupported_certificate
    case CK::BadSignature: return 51;           // decrypt_error
    // Takes in Other, so path failures such as NameConstraintViolation are expected as alert 46.
    default: return 46;                         // certificate_unknown
  }
}

class ServedChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ServedChains, HandshakeFailsWithTheErrorAndTheServerSeesTheAlert) {
  ASSERT_TRUE(TestPki::ok());
  const auto& c = GetParam();
  // With -rev the server sends each line back reversed. Getting "gnip" for "ping" proves that data
  // passed both ways after the handshake, which a plain echo of buffered text would show less
  // clearly.
  std::vector<std::string> args{"-tls1_3", "-rev"};
  if (!c.chain_file.empty()) args.insert(args.end(), {"-cert_chain", TestPki::path(c.chain_file)});
  std::string error;
  auto server = OpensslServer::start_with_cert(TestPki::path(c.leaf + ".pem"), TestPki::path(c.leaf + ".key"), args,
                                               &error);
  ASSERT_TRUE(server) << error;

  tls::RootCertStore roots = *store_of(c.roots);
  // Read once and captured by value in the clock below, so time stands still for the whole
  // handshake.
  std::int64_t at = now_secs() + c.shift;
  auto provider = provider_with_groups({});
  // Replaces the system clock, which lets the Expired and NotYetValid rows run against
  // certificates that are valid today.
  auto clock = std::make_shared<tls::DefaultTimeProvider>([at]() { return std::optional<std::uint64_t>(at); });
  auto stage = tls::client_config_builder_with_provider(provider, clock);
  ASSERT_TRUE(stage);
  auto config = std::make_shared<tls::ClientConfig>(tls::with_no_client_auth(tls::with_root_store(*stage, roots)));

  // The coroutine below writes these three through references; they are read after run_bounded has
  // returned.
  std::optional<TlsError> tls_error;
  bool connected = false;
  std::string echoed;
  // The lambda is called on the spot and its closure lives until the end of this full expression.
  // That matters because a coroutine reaches its captures through the closure, which must still
  // exist while run_bounded drives the task.
  ASSERT_TRUE(run_bounded([&]() -> base::Task<void> {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), server->port());
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // Leaves connected false and tls_error empty, so a failed TCP connection is caught by the
    // ASSERT on tls_error and not mistaken for a refused certificate.
    if (ec) co_return;
    tls::TlsConnector connector{config};
    tls::ServerName server_name = name_of(c.server_name);
    core::common::TcpTransport transport(std::move(socket));
    auto stream = co_await tls::tls_connect(connector, std::move(server_name), std::move(transport));
    if (!stream) {
      tls_error = stream.error().tls_error;
      co_return;
    }
    connected = true;
    // echoed stays empty when either the write or the read fails, and the comparison with "gnip\n"
    // then reports it.
    if (co_await write_text(*stream, "ping\n")) {
      if (auto got = co_await read_until(*stream, "\n")) echoed = *got;
    }
  }()));

  if (!c.expect.kind) {
    EXPECT_TRUE(connected) << (tls_error ? tls_error->display() : "no TLS error") << "\n" << server->log();
    EXPECT_EQ(echoed, "gnip\n");
    return;
  }
  ASSERT_FALSE(connected);
  ASSERT_TRUE(tls_error) << server->log();
  // Wrapped as a failed result so that the same comparison serves this test and the verifier
  // alone.
  expect_outcome(tls::TlsVoid(std::unexpected(*tls_error)), c.expect);
  // Checks the mapping from error to alert on our side; the search in the server's log then checks
  // what was really sent.
  EXPECT_EQ(static_cast<int>(tls::cert_verify_error_alert(*tls_error)), alert_number(c.expect));
  // s_server reports the alert it read; give it a moment to print.
  std::string want = "alert number " + std::to_string(alert_number(c.expect));
  // At most 100 waits of 20 ms, about two seconds; the loop ends as soon as the text is there.
  for (int i = 0; i < 100 && server->log().find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(server->log().find(want), std::string::npos) << server->log();
}

INSTANTIATE_TEST_SUITE_P(Pki, ServedChains, ::testing::ValuesIn(chain_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- differential run against openssl verify ------------------------------------------

// Where our verdict and openssl's differ on purpose.
struct IntendedDifference {
  // Must equal the name of a row in chain_cases, or the entry has no effect.
  const char* case_name;
  const char* why;
};
// (A CA certificate as the server's is refused by both: here because cA is
// set, by OpenSSL's strict mode because it lacks key usage.)
const IntendedDifference kIntended[] = {
    // OpenSSL falls back on the subject's common name when there is no
    // subjectAltName; names are only taken from subjectAltName here
    // (RFC 6125 6.4.4, CA/Browser Forum baseline requirements).
    {"NameOnlyInCommonName", "the common name is not a name here"},
    // OpenSSL allows longer chains (its default depth is 100).
    {"TooLongChain", "at most six intermediates here"},
    {"TooLongChainReversed", "at most six intermediates here"},
};

// Returns null when both sides have to agree. The std::string makes this a comparison of text and
// not of pointers.
const char* intended(const char* name) {
  for (const auto& d : kIntended) {
    if (std::string(d.case_name) == name) return d.why;
  }
  return nullptr;
}

// True only when openssl exits with status 0. What it prints is appended to output, for use in the
// failure messages.
bool openssl_accepts(const ChainCase& c, std::int64_t at, std::string* output) {
  // The row's name is part of the file name, so one row does not overwrite the roots of another.
  std::string roots = TestPki::path(std::string("roots-") + c.name + ".pem");
  {
    // The inner scope closes the stream, which writes out its buffer before openssl opens the
    // file.
    std::ofstream out(roots, std::ios::binary);
    for (const auto& r : c.roots) {
      auto pem = TestPki::path(r + ".pem");
      std::ifstream in(pem, std::ios::binary);
      // PEM blocks can simply follow one another in a CAfile, so several roots become one bundle.
      out << in.rdbuf();
    }
  }
  // Hands over the same second that our verifier is given, so shifted rows are judged at the same
  // time on both sides.
  std::string cmd = "openssl verify -purpose sslserver -x509_strict -attime " + std::to_string(at);
  // The -no- options keep the system's own anchors out of the comparison. Without roots the
  // default CAfile is switched off as well, or NoAnchors would not really be without anchors.
  cmd += c.roots.empty() ? " -no-CAfile -no-CApath -no-CAstore" : " -no-CApath -no-CAstore -CAfile " + roots;
  // These certificates may help to build a path but are not trusted in themselves, like the list a
  // server sends.
  if (!c.chain_file.empty()) cmd += " -untrusted " + TestPki::path(c.chain_file);
  // The same choice as in name_of, so both sides look for an address or for a DNS name.
  cmd += tls::parse_ip_address(c.server_name) ? " -verify_ip " : " -verify_hostname ";
  // The error stream is merged in, since popen reads standard output alone and the reason for a
  // refusal would be lost.
  cmd += c.server_name + " " + TestPki::path(c.leaf + ".pem") + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) *output += buf;
  return pclose(p) == 0;
}

TEST(Differential, OurVerdictMatchesOpensslVerifyExceptWhereListed) {
  ASSERT_TRUE(TestPki::ok());
  for (const auto& c : chain_cases()) {
    // Taken once per row, so both verdicts are for the same second.
    std::int64_t at = now_secs() + c.shift;
    auto chain = c.chain_file.empty() ? std::vector<base::Bytes>{} : TestPki::pem_file(c.chain_file);
    // Only the verdict is compared; the two sides need not give the same reason.
    bool ours = verify(TestPki::der(c.leaf), chain, store_of(c.roots), c.server_name, at).has_value();
    std::string output;
    bool theirs = openssl_accepts(c, at, &output);
    if (const char* why = intended(c.name)) {
      // A listed difference must really exist: an entry that no longer applies fails here and does
      // not hide an agreement. For TooLongChain ours has to be false and openssl's true.
      EXPECT_NE(ours, theirs) << c.name << ": listed as a difference (" << why << ") but both agree\n" << output;
    } else {
      EXPECT_EQ(ours, theirs) << c.name << ": ours " << ours << ", openssl " << theirs << "\n" << output;
    }
  }
}

// ---- zelmio-tls-get ---------------------------------------------------------------------

struct ToolRun {
  // Stays -1 when the tool could not be started, and is set to -1 when a signal ended it.
  int status = -1;
  std::string output;
  std::chrono::steady_clock::duration took{};
};

ToolRun run_tool(const std::string& env, const std::string& args) {
  // The doubled backslashes reach the shell's printf, which turns them into CR and LF. env comes
  // directly before the tool, so an assignment such as SSL_CERT_FILE=... applies to it and not to
  // printf. A pipeline's status is that of its last command, here the tool.
  std::string cmd = "printf \"GET /hello.txt HTTP/1.0\\r\\n\\r\\n\" | " + env + " " + ZELMIO_TLS_GET + " " + args + " 2>&1";
  ToolRun r;
  auto start = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.output += buf;
  // Waits for the command to end, so the time taken below covers its whole run.
  int status = pclose(p);
  r.took = std::chrono::steady_clock::now() - start;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(TlsGet, TalksToOpensslServerWithItsCaFileOrTheSystemAnchors) {
  ASSERT_TRUE(TestPki::ok());
  std::string error;
  auto server = OpensslServer::start_with_cert(TestPki::path("leaf.pem"), TestPki::path("leaf.key"),
                                               {"-WWW", "-cert_chain", TestPki::path("chain.pem")}, &error);
  ASSERT_TRUE(server) << error;
  {
    // Written after the server has started, since -WWW looks files up when they are requested. The
    // scope closes the stream, so the page is complete before the tool asks for it.
    std::ofstream page(server->dir() + "/hello.txt");
    page << "verified hello\n";
  }
  // The tool connects to the address but checks the certificate for the name given with --name.
  std::string where = "127.0.0.1 " + std::to_string(server->port()) + " --name localhost";
  auto with_ca = run_tool("", where + " --ca " + TestPki::path("root.pem"));
  EXPECT_EQ(with_ca.status, 0) << with_ca.output;
  EXPECT_NE(with_ca.output.find("verified hello"), std::string::npos) << with_ca.output;

  // No --ca this time: the anchors come from SSL_CERT_FILE, set for this one run.
  auto system = run_tool("SSL_CERT_FILE=" + TestPki::path("root.pem"), where);
  EXPECT_EQ(system.status, 0) << system.output;
  EXPECT_NE(system.output.find("verified hello"), std::string::npos) << system.output;

  auto other = run_tool("", where + " --ca " + TestPki::path("other_root.pem"));
  EXPECT_EQ(other.status, 1) << other.output;
  EXPECT_NE(other.output.find("UnknownIssuer"), std::string::npos) << other.output;

  // The root is the right one here, so the name is the only thing left to refuse.
  auto wrong_name = run_tool("", "127.0.0.1 " + std::to_string(server->port()) + " --name other.test --ca " +
                                     TestPki::path("root.pem"));
  EXPECT_EQ(wrong_name.status, 1) << wrong_name.output;
  EXPECT_NE(wrong_name.output.find("certificate not valid for name other.test"), std::string::npos)
      << wrong_name.output;
}

TEST(TlsGet, ASilentServerEndsAtTheTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the initialisation, so the kernel picks a free one and getsockname reads
  // it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The kernel accepts the connection; nobody ever answers it.
  auto r = run_tool("", "127.0.0.1 " + std::to_string(ntohs(addr.sin_port)) + " --name localhost --timeout 1");
  // Closed only after the tool has ended: with the listener gone earlier, the connection would be
  // refused or reset and the timeout never reached.
  close(fd);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("timeout: no handshake within 1 s"), std::string::npos) << r.output;
  // A loose bound beside the one-second timeout; it shows that the tool stopped by itself.
  EXPECT_LT(r.took, std::chrono::seconds(20));
}

// gtest takes ownership of the environment and sets it up once before the first test. The call has
// to happen before the tests are run, so it is made while this variable is initialised; the
// variable has no other use.
[[maybe_unused]] const auto* const kPki = ::testing::AddGlobalTestEnvironment(new TestPki);

}  // namespace
}  // namespace zelmio::tests

