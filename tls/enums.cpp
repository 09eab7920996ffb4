/*
 * Turns TLS and HPKE code points into readable names and tells which codes have one. Each
 * debug_name overload passes the number from code_of to a table for its type, and a code that is
 * not in the table comes out as the type's name with the code in hex. The is_named overloads
 * search the same tables, so a new row changes both answers at once. Key exchange and signature
 * algorithms have no table and are handled by direct comparison or a switch.
 * signature_algorithm_of reduces a signature scheme to the kind of key it needs.
 */
#include "tls/enums.h"

#include <array>
#include <optional>
#include <string_view>

namespace zelmio::tls {

namespace {

// One table row. The view points at a string literal, so it stays valid for the whole run.
struct Name {
  unsigned code;
  std::string_view name;
};

// A linear search that returns the first match, so rows need no order, but a repeated code would
// hide the later row. The array sizes are written by hand: too many rows fail to compile, while
// too few compile and leave zero-filled rows at the end, which would give code 0 an empty name in
// a table without its own row for 0.
template <std::size_t N>
std::optional<std::string_view> find_name(const std::array<Name, N>& table, unsigned code) {
  for (const auto& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return std::nullopt;
}

// Takes the lowest four bits each turn and puts the digit in front, so 0x1301 is built as "1",
// "01", "301", "1301". There is no padding: 0x00ff gives "ff". The loop body runs before the test
// so that 0 gives "0" and not an empty string.
std::string hex_digits(unsigned code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[code & 0xf]);
    code >>= 4;
  } while (code != 0);
  return out;
}

// "<Enum>(0x<hex>)": the form every code without a name takes.
std::string unknown_form(std::string_view enum_name, unsigned code) {
  // A ContentType of 99 becomes "ContentType(0x63)".
  std::string out(enum_name);
  out += "(0x";
  out += hex_digits(code);
  out += ')';
  return out;
}

template <std::size_t N>
std::string name_or_unknown(const std::array<Name, N>& table, std::string_view enum_name, unsigned code) {
  if (auto name = find_name(table, code)) return std::string(*name);
  return unknown_form(enum_name, code);
}

constexpr std::array<Name, 5> kContentTypes{{
    {20, "ChangeCipherSpec"}, {21, "Alert"}, {22, "Handshake"}, {23, "ApplicationData"}, {24, "Heartbeat"},
}};

// Codes may have gaps: 7 has no row and prints as "HandshakeType(0x7)".
constexpr std::array<Name, 20> kHandshakeTypes{{
    {0, "HelloRequest"},        {1, "ClientHello"},        {2, "ServerHello"},
    {3, "HelloVerifyRequest"},  {4, "NewSessionTicket"},   {5, "EndOfEarlyData"},
    {6, "HelloRetryRequest"},   {8, "EncryptedExtensions"}, {11, "Certificate"},
    {12, "ServerKeyExchange"},  {13, "CertificateRequest"}, {14, "ServerHelloDone"},
    {15, "CertificateVerify"},  {16, "ClientKeyExchange"}, {20, "Finished"},
    {21, "CertificateURL"},     {22, "CertificateStatus"}, {24, "KeyUpdate"},
    {25, "CompressedCertificate"}, {254, "MessageHash"},
}};

constexpr std::array<Name, 2> kAlertLevels{{{1, "Warning"}, {2, "Fatal"}}};

constexpr std::array<Name, 35> kAlertDescriptions{{
    {0, "CloseNotify"},
    {10, "UnexpectedMessage"},
    {20, "BadRecordMac"},
    {21, "DecryptionFailed"},
    {22, "RecordOverflow"},
    {30, "DecompressionFailure"},
    {40, "HandshakeFailure"},
    {41, "NoCertificate"},
    {42, "BadCertificate"},
    {43, "UnsupportedCertificate"},
    {44, "CertificateRevoked"},
    {45, "CertificateExpired"},
    {46, "CertificateUnknown"},
    {47, "IllegalParameter"},
    {48, "UnknownCA"},
    {49, "AccessDenied"},
    {50, "DecodeError"},
    {51, "DecryptError"},
    {60, "ExportRestriction"},
    {70, "ProtocolVersion"},
    {71, "InsufficientSecurity"},
    {80, "InternalError"},
    {86, "InappropriateFallback"},
    {90, "UserCanceled"},
    {100, "NoRenegotiation"},
    {109, "MissingExtension"},
    {110, "UnsupportedExtension"},
    {111, "CertificateUnobtainable"},
    {112, "UnrecognisedName"},
    {113, "BadCertificateStatusResponse"},
    {114, "BadCertificateHashValue"},
    {115, "UnknownPSKIdentity"},
    {116, "CertificateRequired"},
    {120, "NoApplicationProtocol"},
    {121, "EncryptedClientHelloRequired"},
}};

// The DTLS codes count downwards, with 1.3 at 0xfefc below 1.0 at 0xfeff, so comparing raw codes
// does not tell which version is newer.
constexpr std::array<Name, 9> kProtocolVersions{{
    {0x0002, "Ssl2"},
    {0x0300, "Ssl3"},
    {0x0301, "Tls10"},
    {0x0302, "Tls11"},
    {0x0303, "Tls12"},
    {0x0304, "Tls13"},
    {0xfeff, "Dtls10"},
    {0xfefd, "Dtls12"},
    {0xfefc, "Dtls13"},
}};

constexpr std::array<Name, 2> kKeyUpdateRequests{{{0, "UpdateNotRequested"}, {1, "UpdateRequested"}}};
constexpr std::array<Name, 2> kEchClientHelloTypes{{{0, "Outer"}, {1, "Inner"}}};
constexpr std::array<Name, 3> kCompressionAlgorithms{{{1, "Zlib"}, {2, "Brotli"}, {3, "Zstd"}}};

// A name here does not mean that the suite is offered. The CBC suites, for example, have names but
// no row in the table that make_suite_table builds.
constexpr std::array<Name, 23> kCipherSuites{{
    {0x0000, "TLS_NULL_WITH_NULL_NULL"},
    {0x00a8, "TLS_PSK_WITH_AES_128_GCM_SHA256"},
    {0x00a9, "TLS_PSK_WITH_AES_256_GCM_SHA384"},
    {0x00ff, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
    {0x1301, "TLS13_AES_128_GCM_SHA256"},
    {0x1302, "TLS13_AES_256_GCM_SHA384"},
    {0x1303, "TLS13_CHACHA20_POLY1305_SHA256"},
    {0x1304, "TLS13_AES_128_CCM_SHA256"},
    {0x1305, "TLS13_AES_128_CCM_8_SHA256"},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xc024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xc028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
}};

// The codes are decimal here but unknown ones print in hex, so 17, which has no row, gives
// "ExtensionType(0x11)". Code 10 keeps its older name EllipticCurves; TLS 1.3 calls that extension
// supported_groups.
constexpr std::array<Name, 42> kExtensionTypes{{
    {0, "ServerName"},
    {1, "MaxFragmentLength"},
    {2, "ClientCertificateUrl"},
    {3, "TrustedCAKeys"},
    {4, "TruncatedHMAC"},
    {5, "StatusRequest"},
    {6, "UserMapping"},
    {7, "ClientAuthz"},
    {8, "ServerAuthz"},
    {9, "CertificateType"},
    {10, "EllipticCurves"},
    {11, "ECPointFormats"},
    {12, "SRP"},
    {13, "SignatureAlgorithms"},
    {14, "UseSRTP"},
    {15, "Heartbeat"},
    {16, "ALProtocolNegotiation"},
    {18, "SCT"},
    {19, "ClientCertificateType"},
    {20, "ServerCertificateType"},
    {21, "Padding"},
    {23, "ExtendedMasterSecret"},
    {27, "CompressCertificate"},
    {35, "SessionTicket"},
    {41, "PreSharedKey"},
    {42, "EarlyData"},
    {43, "SupportedVersions"},
    {44, "Cookie"},
    {45, "PSKKeyExchangeModes"},
    {46, "TicketEarlyDataInfo"},
    {47, "CertificateAuthorities"},
    {48, "OIDFilters"},
    {49, "PostHandshakeAuth"},
    {50, "SignatureAlgorithmsCert"},
    {51, "KeyShare"},
    {57, "TransportParameters"},
    {13172, "NextProtocolNegotiation"},
    {30031, "ChannelId"},
    {65281, "RenegotiationInfo"},
    {65445, "TransportParametersDraft"},
    {65037, "EncryptedClientHello"},
    {64768, "EncryptedClientHelloOuterExtensions"},
}};

// Holds elliptic-curve groups, finite-field groups, ML-KEM alone and the hybrids that join a curve
// with ML-KEM.
constexpr std::array<Name, 15> kNamedGroups{{
    {0x0017, "secp256r1"},
    {0x0018, "secp384r1"},
    {0x0019, "secp521r1"},
    {0x001d, "X25519"},
    {0x001e, "X448"},
    {0x0100, "FFDHE2048"},
    {0x0101, "FFDHE3072"},
    {0x0102, "FFDHE4096"},
    {0x0103, "FFDHE6144"},
    {0x0104, "FFDHE8192"},
    {0x0200, "MLKEM512"},
    {0x0201, "MLKEM768"},
    {0x0202, "MLKEM1024"},
    {0x11eb, "secp256r1MLKEM768"},
    {0x11ec, "X25519MLKEM768"},
}};

// The ML_DSA rows give these schemes a name only; signature_algorithm_of has no case for them and
// answers Unknown.
constexpr std::array<Name, 16> kSignatureSchemes{{
    {0x0201, "RSA_PKCS1_SHA1"},
    {0x0203, "ECDSA_SHA1_Legacy"},
    {0x0401, "RSA_PKCS1_SHA256"},
    {0x0403, "ECDSA_NISTP256_SHA256"},
    {0x0501, "RSA_PKCS1_SHA384"},
    {0x0503, "ECDSA_NISTP384_SHA384"},
    {0x0601, "RSA_PKCS1_SHA512"},
    {0x0603, "ECDSA_NISTP521_SHA512"},
    {0x0804, "RSA_PSS_SHA256"},
    {0x0805, "RSA_PSS_SHA384"},
    {0x0806, "RSA_PSS_SHA512"},
    {0x0807, "ED25519"},
    {0x0808, "ED448"},
    {0x0904, "ML_DSA_44"},
    {0x0905, "ML_DSA_65"},
    {0x0906, "ML_DSA_87"},
}};

// The same number as the EncryptedClientHello extension type, written there as 65037.
constexpr std::array<Name, 1> kEchVersions{{{0xfe0d, "V18"}}};

constexpr std::array<Name, 5> kHpkeKems{{
    {0x0010, "DHKEM_P256_HKDF_SHA256"},
    {0x0011, "DHKEM_P384_HKDF_SHA384"},
    {0x0012, "DHKEM_P521_HKDF_SHA512"},
    {0x0020, "DHKEM_X25519_HKDF_SHA256"},
    {0x0021, "DHKEM_X448_HKDF_SHA512"},
}};

constexpr std::array<Name, 3> kHpkeKdfs{{{1, "HKDF_SHA256"}, {2, "HKDF_SHA384"}, {3, "HKDF_SHA512"}}};

// EXPORT_ONLY marks HPKE use for exporting secrets, with no encryption of messages. The ChaCha20
// name has an underscore before 1305, unlike the cipher suite names, which matters when searching
// logs.
constexpr std::array<Name, 4> kHpkeAeads{{
    {1, "AES_128_GCM"}, {2, "AES_256_GCM"}, {3, "CHACHA20_POLY_1305"}, {0xffff, "EXPORT_ONLY"},
}};

// Compression of records, not of certificates: code 1 is Deflate here but Zlib in
// kCompressionAlgorithms.
constexpr std::array<Name, 3> kCompressions{{{0, "Null"}, {1, "Deflate"}, {64, "LSZ"}}};

constexpr std::array<Name, 3> kCurveTypes{{{1, "ExplicitPrime"}, {2, "ExplicitChar2"}, {3, "NamedCurve"}}};

// The key and signing methods of a TLS 1.2 certificate request, a separate number space from
// kCertificateTypes: 1 is RSASign here and has no name there.
constexpr std::array<Name, 10> kClientCertificateTypes{{
    {1, "RSASign"},
    {2, "DSSSign"},
    {3, "RSAFixedDH"},
    {4, "DSSFixedDH"},
    {5, "RSAEphemeralDH"},
    {6, "DSSEphemeralDH"},
    {20, "FortezzaDMS"},
    {64, "ECDSASign"},
    {65, "RSAFixedECDH"},
    {66, "ECDSAFixedECDH"},
}};

constexpr std::array<Name, 2> kCertificateTypes{{{0, "X509"}, {2, "RawPublicKey"}}};

}  // namespace

// In this and the following overloads the argument's type picks the table. The quoted type name
// appears only in the fallback text, so a wrong one would go unnoticed until an unknown code is
// printed.
std::string debug_name(ContentType v) { return name_or_unknown(kContentTypes, "ContentType", code_of(v)); }
std::string debug_name(HandshakeType v) { return name_or_unknown(kHandshakeTypes, "HandshakeType", code_of(v)); }
std::string debug_name(AlertLevel v) { return name_or_unknown(kAlertLevels, "AlertLevel", code_of(v)); }
std::string debug_name(AlertDescription v) {
  return name_or_unknown(kAlertDescriptions, "AlertDescription", code_of(v));
}
std::string debug_name(ProtocolVersion v) {
  return name_or_unknown(kProtocolVersions, "ProtocolVersion", code_of(v));
}
std::string debug_name(KeyUpdateRequest v) {
  return name_or_unknown(kKeyUpdateRequests, "KeyUpdateRequest", code_of(v));
}
std::string debug_name(EchClientHelloType v) {
  return name_or_unknown(kEchClientHelloTypes, "EchClientHelloType", code_of(v));
}
std::string debug_name(CertificateCompressionAlgorithm v) {
  return name_or_unknown(kCompressionAlgorithms, "CertificateCompressionAlgorithm", code_of(v));
}
std::string debug_name(CipherSuite v) { return name_or_unknown(kCipherSuites, "CipherSuite", code_of(v)); }
std::string debug_name(ExtensionType v) { return name_or_unknown(kExtensionTypes, "ExtensionType", code_of(v)); }
std::string debug_name(NamedGroup v) { return name_or_unknown(kNamedGroups, "NamedGroup", code_of(v)); }
std::string debug_name(SignatureScheme v) {
  return name_or_unknown(kSignatureSchemes, "SignatureScheme", code_of(v));
}
std::string debug_name(EchVersion v) { return name_or_unknown(kEchVersions, "EchVersion", code_of(v)); }
std::string debug_name(HpkeKem v) { return name_or_unknown(kHpkeKems, "HpkeKem", code_of(v)); }
std::string debug_name(HpkeKdf v) { return name_or_unknown(kHpkeKdfs, "HpkeKdf", code_of(v)); }
std::string debug_name(HpkeAead v) { return name_or_unknown(kHpkeAeads, "HpkeAead", code_of(v)); }
std::string debug_name(Compression v) { return name_or_unknown(kCompressions, "Compression", code_of(v)); }
std::string debug_name(ECCurveType v) { return name_or_unknown(kCurveTypes, "ECCurveType", code_of(v)); }
std::string debug_name(ClientCertificateType v) {
  return name_or_unknown(kClientCertificateTypes, "ClientCertificateType", code_of(v));
}
std::string debug_name(CertificateType v) {
  return name_or_unknown(kCertificateTypes, "CertificateType", code_of(v));
}
// There is no hex fallback here: any value other than DHE prints as "ECDHE", so a further
// enumerator would need its own branch.
std::string debug_name(KeyExchangeAlgorithm v) {
  return v == KeyExchangeAlgorithm::DHE ? "DHE" : "ECDHE";
}

std::string debug_name(SignatureAlgorithm v) {
  using K = SignatureAlgorithm::Kind;
  // Without a default label, compilers that check switches over enums can warn when a new kind is
  // not handled. Unknown leaves the switch and prints its stored number, so 9 gives
  // "SignatureAlgorithm(0x9)".
  switch (v.kind) {
    case K::Anonymous: return "Anonymous";
    case K::RSA: return "RSA";
    case K::DSA: return "DSA";
    case K::ECDSA: return "ECDSA";
    case K::ED25519: return "ED25519";
    case K::ED448: return "ED448";
    case K::Unknown: break;
  }
  return unknown_form("SignatureAlgorithm", v.unknown_value);
}

// True exactly when debug_name would give a name and not the hex form. Only the eight types below
// have this test, and it says nothing about whether the value is supported.
bool is_named(ContentType v) { return find_name(kContentTypes, code_of(v)).has_value(); }
bool is_named(HandshakeType v) { return find_name(kHandshakeTypes, code_of(v)).has_value(); }
bool is_named(AlertDescription v) { return find_name(kAlertDescriptions, code_of(v)).has_value(); }
bool is_named(ProtocolVersion v) { return find_name(kProtocolVersions, code_of(v)).has_value(); }
bool is_named(CipherSuite v) { return find_name(kCipherSuites, code_of(v)).has_value(); }
bool is_named(ExtensionType v) { return find_name(kExtensionTypes, code_of(v)).has_value(); }
bool is_named(NamedGroup v) { return find_name(kNamedGroups, code_of(v)).has_value(); }
bool is_named(SignatureScheme v) { return find_name(kSignatureSchemes, code_of(v)).has_value(); }

// Keeps only the key's algorithm and drops hash and padding, so the PKCS#1 and PSS schemes all
// become RSA and each NIST curve becomes ECDSA. The second member is the number shown for Unknown;
// the named kinds do not print it.
SignatureAlgorithm signature_algorithm_of(SignatureScheme scheme) {
  using S = SignatureScheme;
  using K = SignatureAlgorithm::Kind;
  switch (scheme) {
    case S::RSA_PKCS1_SHA1:
    case S::RSA_PKCS1_SHA256:
    case S::RSA_PKCS1_SHA384:
    case S::RSA_PKCS1_SHA512:
    case S::RSA_PSS_SHA256:
    case S::RSA_PSS_SHA384:
    case S::RSA_PSS_SHA512:
      return {K::RSA, 0};
    case S::ECDSA_SHA1_Legacy:
    case S::ECDSA_NISTP256_SHA256:
    case S::ECDSA_NISTP384_SHA384:
    case S::ECDSA_NISTP521_SHA512:
      return {K::ECDSA, 0};
    case S::ED25519: return {K::ED25519, 0};
    case S::ED448: return {K::ED448, 0};
    // Needed because an enum can hold a number that has no enumerator, such as a code received
    // from a peer.
    default: break;
  }
  // The scheme's own code is not carried over: any unmatched scheme, ML_DSA_44 included, prints as
  // "SignatureAlgorithm(0x0)". A caller that wants to report the scheme must keep it.
  return {K::Unknown, 0};
}

}  // namespace zelmio::tls
