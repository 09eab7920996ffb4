#include <cstdio>
#include <unistd.h>

#include "service/service_main.h"

int main() {
  int code = zelmio::service::service_entry();
  // The runtime's threads end with the process, as they do on Windows once
  // the dispatcher returns; nothing is torn down behind their backs.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
