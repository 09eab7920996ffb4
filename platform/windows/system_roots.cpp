/*
 * Collects the DER bytes of the certificates in the Windows ROOT store; a store that cannot be
 * opened gives an empty list.
 */
#include "platform/system_roots.h"

#include <windows.h>
#include <wincrypt.h>

namespace zelmio::platform {

std::string system_roots_file() {
  // Windows keeps its roots in a store, not a file.
  return "the Windows ROOT certificate store";
}

std::vector<base::Bytes> system_roots() {
  std::vector<base::Bytes> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so the loop must run to its end or free the last one
  // itself.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
      out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace zelmio::platform
