#pragma once
// A reader of PEM documents (RFC 7468): the sections between "-----BEGIN
// LABEL-----" and "-----END LABEL-----" lines, in order, with their base64
// bodies decoded. Text outside sections is skipped. A section whose body
// does not decode, or that has no matching END line, is an error that ends
// the reading; the error text never repeats the document's content.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace zelmio::base {

struct PemSection {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  Bytes der;
};

class PemReader {
 public:
  explicit PemReader(std::string_view text) : text_(text) {}
  // The next section, an error, or nothing at the end.
  std::optional<Result<PemSection>> next();

 private:
  std::string_view text_;
  bool failed_ = false;
};

// The DER of every CERTIFICATE section, or the first error.
[[nodiscard]] Result<std::vector<Bytes>> pem_certificates(std::string_view text);

}  // namespace zelmio::base
