#pragma once
// The wire vocabulary of the TLS client: every protocol code the library reads
// or writes. Each enum is backed by its wire width, so a value may hold any
// code: the named members are the codes we know, every other code is that
// enum's "unknown" value and survives a read and a write unchanged. Two values
// are equal when their codes are equal.

#include <cstdint>
#include <string>
#include <utility>

namespace zelmio::tls {

enum class ContentType : std::uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
  Heartbeat = 24,
};

enum class HandshakeType : std::uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  HelloVerifyRequest = 3,
  NewSessionTicket = 4,
  EndOfEarlyData = 5,
  HelloRetryRequest = 6,
  EncryptedExtensions = 8,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  CertificateURL = 21,
  CertificateStatus = 22,
  KeyUpdate = 24,
  CompressedCertificate = 25,
  MessageHash = 254,
};

enum class AlertLevel : std::uint8_t {
  Warning = 1,
  Fatal = 2,
};

enum class AlertDescription : std::uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  DecryptionFailed = 21,
  RecordOverflow = 22,
  DecompressionFailure = 30,
  HandshakeFailure = 40,
  NoCertificate = 41,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCA = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ExportRestriction = 60,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  NoRenegotiation = 100,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  CertificateUnobtainable = 111,
  UnrecognisedName = 112,
  BadCertificateStatusResponse = 113,
  BadCertificateHashValue = 114,
  UnknownPSKIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
  EncryptedClientHelloRequired = 121,
};

enum class ProtocolVersion : std::uint16_t {
  Ssl2 = 0x0002,
  Ssl3 = 0x0300,
  Tls10 = 0x0301,
  Tls11 = 0x0302,
  Tls12 = 0x0303,
  Tls13 = 0x0304,
  Dtls10 = 0xfeff,
  Dtls12 = 0xfefd,
  Dtls13 = 0xfefc,
};

enum class KeyUpdateRequest : std::uint8_t {
  UpdateNotRequested = 0,
  UpdateRequested = 1,
};

enum class EchClientHelloType : std::uint8_t {
  Outer = 0,
  Inner = 1,
};

enum class CertificateCompressionAlgorithm : std::uint16_t {
  Zlib = 1,
  Brotli = 2,
  Zstd = 3,
};

// Codes that are registered but carry no name here print like unknown codes.
enum class CipherSuite : std::uint16_t {
  TLS_NULL_WITH_NULL_NULL = 0x0000,
  TLS_PSK_WITH_AES_128_GCM_SHA256 = 0x00a8,
  TLS_PSK_WITH_AES_256_GCM_SHA384 = 0x00a9,
  TLS_EMPTY_RENEGOTIATION_INFO_SCSV = 0x00ff,
  TLS13_AES_128_GCM_SHA256 = 0x1301,
  TLS13_AES_256_GCM_SHA384 = 0x1302,
  TLS13_CHACHA20_POLY1305_SHA256 = 0x1303,
  TLS13_AES_128_CCM_SHA256 = 0x1304,
  TLS13_AES_128_CCM_8_SHA256 = 0x1305,
  TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA = 0xc009,
  TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA = 0xc00a,
  TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA = 0xc013,
  TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA = 0xc014,
  TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256 = 0xc023,
  TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384 = 0xc024,
  TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256 = 0xc027,
  TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384 = 0xc028,
  TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xc02b,
  TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xc02c,
  TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xc02f,
  TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xc030,
  TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca8,
  TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 = 0xcca9,
};

enum class ExtensionType : std::uint16_t {
  ServerName = 0,
  MaxFragmentLength = 1,
  ClientCertificateUrl = 2,
  TrustedCAKeys = 3,
  TruncatedHMAC = 4,
  StatusRequest = 5,
  UserMapping = 6,
  ClientAuthz = 7,
  ServerAuthz = 8,
  CertificateType = 9,
  EllipticCurves = 10,
  ECPointFormats = 11,
  SRP = 12,
  SignatureAlgorithms = 13,
  UseSRTP = 14,
  Heartbeat = 15,
  ALProtocolNegotiation = 16,
  SCT = 18,
  ClientCertificateType = 19,
  ServerCertificateType = 20,
  Padding = 21,
  ExtendedMasterSecret = 23,
  CompressCertificate = 27,
  SessionTicket = 35,
  PreSharedKey = 41,
  EarlyData = 42,
  SupportedVersions = 43,
  Cookie = 44,
  PSKKeyExchangeModes = 45,
  TicketEarlyDataInfo = 46,
  CertificateAuthorities = 47,
  OIDFilters = 48,
  PostHandshakeAuth = 49,
  SignatureAlgorithmsCert = 50,
  KeyShare = 51,
  TransportParameters = 57,
  NextProtocolNegotiation = 13172,
  ChannelId = 30031,
  RenegotiationInfo = 65281,
  TransportParametersDraft = 65445,
  EncryptedClientHello = 65037,
  EncryptedClientHelloOuterExtensions = 64768,
};

enum class NamedGroup : std::uint16_t {
  secp256r1 = 0x0017,
  secp384r1 = 0x0018,
  secp521r1 = 0x0019,
  X25519 = 0x001d,
  X448 = 0x001e,
  FFDHE2048 = 0x0100,
  FFDHE3072 = 0x0101,
  FFDHE4096 = 0x0102,
  FFDHE6144 = 0x0103,
  FFDHE8192 = 0x0104,
  MLKEM512 = 0x0200,
  MLKEM768 = 0x0201,
  MLKEM1024 = 0x0202,
  secp256r1MLKEM768 = 0x11eb,
  X25519MLKEM768 = 0x11ec,
};

enum class SignatureScheme : std::uint16_t {
  RSA_PKCS1_SHA1 = 0x0201,
  ECDSA_SHA1_Legacy = 0x0203,
  RSA_PKCS1_SHA256 = 0x0401,
  ECDSA_NISTP256_SHA256 = 0x0403,
  RSA_PKCS1_SHA384 = 0x0501,
  ECDSA_NISTP384_SHA384 = 0x0503,
  RSA_PKCS1_SHA512 = 0x0601,
  ECDSA_NISTP521_SHA512 = 0x0603,
  RSA_PSS_SHA256 = 0x0804,
  RSA_PSS_SHA384 = 0x0805,
  RSA_PSS_SHA512 = 0x0806,
  ED25519 = 0x0807,
  ED448 = 0x0808,
  ML_DSA_44 = 0x0904,
  ML_DSA_65 = 0x0905,
  ML_DSA_87 = 0x0906,
};

// The signature family of a signing key; only its diagnostic text is used.
// It is not read from the wire, and its unknown form is apart from Anonymous
// even when both carry the value 0.
struct SignatureAlgorithm {
  enum class Kind : std::uint8_t { Anonymous, RSA, DSA, ECDSA, ED25519, ED448, Unknown };
  Kind kind = Kind::Anonymous;
  std::uint8_t unknown_value = 0;  // meaningful for Kind::Unknown only

  bool operator==(const SignatureAlgorithm&) const = default;
};

enum class EchVersion : std::uint16_t {
  V18 = 0xfe0d,
};

enum class HpkeKem : std::uint16_t {
  DHKEM_P256_HKDF_SHA256 = 0x0010,
  DHKEM_P384_HKDF_SHA384 = 0x0011,
  DHKEM_P521_HKDF_SHA512 = 0x0012,
  DHKEM_X25519_HKDF_SHA256 = 0x0020,
  DHKEM_X448_HKDF_SHA512 = 0x0021,
};

enum class HpkeKdf : std::uint16_t {
  HKDF_SHA256 = 0x0001,
  HKDF_SHA384 = 0x0002,
  HKDF_SHA512 = 0x0003,
};

enum class HpkeAead : std::uint16_t {
  AES_128_GCM = 0x0001,
  AES_256_GCM = 0x0002,
  CHACHA20_POLY_1305 = 0x0003,
  EXPORT_ONLY = 0xffff,
};

// Codes inside handshake bodies.
enum class Compression : std::uint8_t {
  Null = 0,
  Deflate = 1,
  LSZ = 64,
};

enum class ECCurveType : std::uint8_t {
  ExplicitPrime = 1,
  ExplicitChar2 = 2,
  NamedCurve = 3,
};

// Certificate types a TLS 1.2 CertificateRequest asks for.
enum class ClientCertificateType : std::uint8_t {
  RSASign = 1,
  DSSSign = 2,
  RSAFixedDH = 3,
  DSSFixedDH = 4,
  RSAEphemeralDH = 5,
  DSSEphemeralDH = 6,
  FortezzaDMS = 20,
  ECDSASign = 64,
  RSAFixedECDH = 65,
  ECDSAFixedECDH = 66,
};

// Certificate formats of the certificate-type extensions.
enum class CertificateType : std::uint8_t {
  X509 = 0,
  RawPublicKey = 2,
};

enum class CertificateStatusType : std::uint8_t {
  OCSP = 1,
};

enum class PskKeyExchangeMode : std::uint8_t {
  PSK_KE = 0,
  PSK_DHE_KE = 1,
};

enum class ServerNameType : std::uint8_t {
  HostName = 0,
};

// Not a wire code: the key-exchange kind of a TLS 1.2 suite.
enum class KeyExchangeAlgorithm : std::uint8_t {
  DHE = 0,
  ECDHE = 1,
};

template <class E>
constexpr auto code_of(E value) {
  return std::to_underlying(value);
}

// The diagnostic text of a value: the member's name, or for a code without a
// name the enum's name and the code in lower-case hex, as in
// "HandshakeType(0x63)".
std::string debug_name(ContentType v);
std::string debug_name(HandshakeType v);
std::string debug_name(AlertLevel v);
std::string debug_name(AlertDescription v);
std::string debug_name(ProtocolVersion v);
std::string debug_name(KeyUpdateRequest v);
std::string debug_name(EchClientHelloType v);
std::string debug_name(CertificateCompressionAlgorithm v);
std::string debug_name(CipherSuite v);
std::string debug_name(ExtensionType v);
std::string debug_name(NamedGroup v);
std::string debug_name(SignatureScheme v);
std::string debug_name(SignatureAlgorithm v);
std::string debug_name(EchVersion v);
std::string debug_name(HpkeKem v);
std::string debug_name(HpkeKdf v);
std::string debug_name(HpkeAead v);
std::string debug_name(Compression v);
std::string debug_name(ECCurveType v);
std::string debug_name(ClientCertificateType v);
std::string debug_name(CertificateType v);
std::string debug_name(KeyExchangeAlgorithm v);

// Whether the code has a member name of its own.
bool is_named(ContentType v);
bool is_named(HandshakeType v);
bool is_named(AlertDescription v);
bool is_named(ProtocolVersion v);
bool is_named(CipherSuite v);
bool is_named(ExtensionType v);
bool is_named(NamedGroup v);
bool is_named(SignatureScheme v);

constexpr std::uint16_t cipher_suite_to_u16(CipherSuite suite) { return code_of(suite); }

// The family a signing key reports for its scheme: every RSA scheme gives RSA,
// every ECDSA scheme ECDSA, the EdDSA schemes their namesakes, and the ML-DSA
// and unnamed schemes the unknown family with value 0.
SignatureAlgorithm signature_algorithm_of(SignatureScheme scheme);

}  // namespace zelmio::tls
