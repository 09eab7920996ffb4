#pragma once
// The certificate-verification tests' PKI, made by
// tests/fixtures/make_pki.sh with the openssl command: under ctest once per
// run (the zelmio_test_pki fixture fills ZELMIO_TEST_PKI_DIR), otherwise in
// a scratch folder that goes with the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/pem.h"
#include "tls/crypto/test_support.h"

namespace zelmio::tests {

class TestPki : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    if (std::filesystem::exists(std::string(ZELMIO_TEST_PKI_DIR) + "/done", ec)) {
      path_ = ZELMIO_TEST_PKI_DIR;
      ok_ = true;
      return;
    }
    dir_ = std::make_unique<tls::testing::ScratchDir>("zelmio-pki");
    ok_ = dir_->run(std::string("sh ") + ZELMIO_SOURCE_DIR + "/tests/fixtures/make_pki.sh . >make_pki.log 2>&1");
    path_ = dir_->path().string();
  }
  void TearDown() override { dir_.reset(); }

  static bool ok() { return ok_; }
  static std::string path(const std::string& name) { return path_ + "/" + name; }
  static base::Bytes file(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static base::Bytes der(const std::string& name) { return file(name + ".der"); }
  // The certificates of a PEM file, DER, in file order.
  static std::vector<base::Bytes> pem_file(const std::string& name) {
    auto text = file(name);
    auto certs = base::pem_certificates(base::as_text(text));
    return certs ? *certs : std::vector<base::Bytes>{};
  }

 private:
  static inline std::unique_ptr<tls::testing::ScratchDir> dir_;
  static inline std::string path_;
  static inline bool ok_ = false;
};

}  // namespace zelmio::tests
