// A GCC plugin that loads one of AFL++'s GCC plugins (the one in AFL_REAL_DIR
// with this file's own name) into a compiler newer than the one it was
// packaged against. Debian's afl++ plugin records the exact configuration
// text of the GCC it was built with and refuses a compiler whose text
// differs in the package revision alone (12.2.0-14 against
// 12.2.0-14+deb12u1), although the plugin interface is the same. This shim
// is built against the installed compiler, so GCC accepts it, and it hands
// the real plugin the version record it expects; every other field stays
// the compiler's own.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gcc-plugin.h>
#include <plugin-version.h>

#ifndef AFL_REAL_DIR
#define AFL_REAL_DIR "/usr/lib/afl"
#endif

int plugin_is_GPL_compatible;

namespace {

// The configuration text compiled into the real plugin: the string that
// contains "--with-pkgversion=".
std::string recorded_configuration(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = blob.find("--with-pkgversion=");
  if (at == std::string::npos) return {};
  auto start = blob.rfind('\0', at);
  start = start == std::string::npos ? 0 : start + 1;
  auto end = blob.find('\0', at);
  return blob.substr(start, end - start);
}

}  // namespace

extern "C" int plugin_init(plugin_name_args* info, plugin_gcc_version* version) {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&plugin_init), &self) == 0 || self.dli_fname == nullptr) return 1;
  const char* slash = std::strrchr(self.dli_fname, '/');
  std::string real = std::string(AFL_REAL_DIR) + "/" + (slash ? slash + 1 : self.dli_fname);

  static std::string configuration = recorded_configuration(real);
  if (configuration.empty()) {
    std::fprintf(stderr, "afl gcc shim: no configuration text in %s\n", real.c_str());
    return 1;
  }
  void* handle = dlopen(real.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "afl gcc shim: %s\n", dlerror());
    return 1;
  }
  using Init = int (*)(plugin_name_args*, plugin_gcc_version*);
  auto init = reinterpret_cast<Init>(dlsym(handle, "plugin_init"));
  if (init == nullptr) {
    std::fprintf(stderr, "afl gcc shim: %s has no plugin_init\n", real.c_str());
    return 1;
  }
  static plugin_gcc_version expected = *version;
  expected.configuration_arguments = configuration.c_str();
  return init(info, &expected);
}
