#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/crypto.h>

#include "base/log.h"
#include "platform/files.h"
#include "service/service_main.h"

int main() {
  // libcrypto serves us fixed primitives from its default provider, which it
  // loads by itself on first use. The machine's openssl.cnf has nothing to
  // add to that, and reading it (its modules, engines and their tables)
  // would keep a good part of libcrypto resident in an idle service.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    std::fputs("Error: libcrypto could not be initialised\n", stderr);
    return 1;
  }
  // A developer's aid: ZELMIO_LOG=debug shows the service's own steps.
  if (const char* level = std::getenv("ZELMIO_LOG"); level && std::string_view(level) == "debug") {
    zelmio::base::set_log_level(zelmio::base::LogLevel::Debug);
  }
  int code = zelmio::service::service_entry();
  // The runtime's threads end with the process, as they do on Windows once
  // the dispatcher returns; nothing is torn down behind their backs.
  std::fflush(stdout);
  std::fflush(stderr);
  zelmio::platform::exit_now(code);
}
