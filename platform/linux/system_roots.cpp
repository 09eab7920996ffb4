/*
 * Reads the system's root certificates in DER form from one PEM bundle; SSL_CERT_FILE, when set
 * and not empty, replaces the default path.
 */
#include "platform/system_roots.h"

#include <cstdlib>

#include "base/pem.h"
#include "base/read_file.h"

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
  auto text = base::read_file(system_roots_file());
  // An unreadable bundle gives an empty list, the same as one without certificates.
  if (!text) return {};
  std::vector<base::Bytes> out;
  // A damaged section ends the reading; the certificates before it count.
  base::PemReader reader(*text);
  // An empty optional is the end of the text; a section holding an error is a damaged one.
  while (auto section = reader.next()) {
    if (!*section) break;
    if ((*section)->label == "CERTIFICATE") out.push_back(std::move((*section)->der));
  }
  return out;
}

}  // namespace zelmio::platform
