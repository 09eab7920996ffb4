#include "platform/system_roots.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/pem.h"

namespace zelmio::platform {

namespace {
constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";
}

std::string system_roots_file() {
  const char* override_file = std::getenv("SSL_CERT_FILE");
  if (override_file && *override_file) return override_file;
  return kDebianBundle;
}

std::vector<base::Bytes> system_roots() {
  std::ifstream in(system_roots_file(), std::ios::binary);
  if (!in) return {};
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<base::Bytes> out;
  // A damaged section ends the reading; the certificates before it count.
  base::PemReader reader(text);
  while (auto section = reader.next()) {
    if (!*section) break;
    if ((*section)->label == "CERTIFICATE") out.push_back(std::move((*section)->der));
  }
  return out;
}

}  // namespace zelmio::platform
