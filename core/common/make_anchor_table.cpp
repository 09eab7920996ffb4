// Build-time tool: turns a PEM bundle of root certificates (the
// distribution's CA bundle) into the C++ source of the built-in anchor
// table, with the same parser the verifier uses. Certificates it cannot use
// as anchors are left out and counted on standard error.
//
//   zelmio_make_anchor_table BUNDLE.pem OUTPUT.cpp

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/pem.h"
#include "tls/webpki/verifier.h"

namespace {

void write_array(std::ostream& out, const std::string& name, zelmio::base::ByteView bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n    ";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
    out << hex;
  }
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelmio_make_anchor_table BUNDLE.pem OUTPUT.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string text(std::istreambuf_iterator<char>(in), {});
  auto certs = zelmio::base::pem_certificates(text);
  if (!certs) {
    std::cerr << argv[1] << ": " << certs.error().display() << "\n";
    return 1;
  }
  zelmio::tls::RootCertStore store;
  std::size_t skipped = 0;
  for (const auto& der : *certs) {
    if (!zelmio::tls::root_store_add(store, der)) ++skipped;
  }
  if (store.roots.empty()) {
    std::cerr << argv[1] << ": no usable root certificate\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated at build time from " << argv[1] << " by zelmio_make_anchor_table. Do not edit.\n"
      << "#include \"core/common/cert.h\"\n\nnamespace zelmio::core::common {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < store.roots.size(); ++i) {
    const auto& a = store.roots[i];
    write_array(out, "kSubject" + std::to_string(i), a.subject);
    write_array(out, "kSpki" + std::to_string(i), a.subject_public_key_info);
    if (a.name_constraints) write_array(out, "kConstraints" + std::to_string(i), *a.name_constraints);
  }
  out << "\n}  // namespace\n\nextern const BuiltinAnchor kBuiltinAnchorTable[];\n"
      << "extern const std::size_t kBuiltinAnchorCount;\n\nconst BuiltinAnchor kBuiltinAnchorTable[] = {\n";
  for (std::size_t i = 0; i < store.roots.size(); ++i) {
    std::string n = std::to_string(i);
    out << "    {kSubject" << n << ", kSpki" << n << ", "
        << (store.roots[i].name_constraints ? "kConstraints" + n : std::string("{}")) << "},\n";
  }
  out << "};\nconst std::size_t kBuiltinAnchorCount = " << store.roots.size() << ";\n\n}  // namespace zelmio::core::common\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cerr << "anchor table: " << store.roots.size() << " anchors, " << skipped << " certificates left out\n";
  return 0;
}
