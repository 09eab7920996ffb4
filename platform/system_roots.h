#pragma once
// The operating system's trust anchors for TLS server authentication, as DER
// certificates. Windows: the certificate store. Linux: the distribution's CA
// bundle, or the PEM file that SSL_CERT_FILE names.

#include <string>
#include <vector>

#include "base/bytes.h"

namespace zelmio::platform {

// The bundle file read on Linux: SSL_CERT_FILE when set and not empty, else
// the distribution's bundle.
std::string system_roots_file();

// Every certificate of the store, in store order. A store that cannot be
// read gives none; what each certificate is worth is for the caller to judge.
std::vector<base::Bytes> system_roots();

}  // namespace zelmio::platform
