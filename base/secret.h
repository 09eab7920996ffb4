#pragma once
// Containers for secret material (keys, passwords) that overwrite their bytes
// when the value is released, moved from or replaced.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zelmio::base {

template <class Container>
class Zeroizing {
 public:
  Zeroizing() = default;
  explicit Zeroizing(Container value) : v_(std::move(value)) {}
  Zeroizing(const Zeroizing& o) : v_(o.v_) {}
  // Copies, then wipes the source: a moved-from short string would keep its
  // bytes in its inline buffer.
  Zeroizing(Zeroizing&& o) : v_(o.v_) { o.wipe(); }
  Zeroizing& operator=(const Zeroizing& o) {
    if (this != &o) {
      wipe();
      v_ = o.v_;
    }
    return *this;
  }
  Zeroizing& operator=(Zeroizing&& o) {
    if (this != &o) {
      wipe();
      v_ = o.v_;
      o.wipe();
    }
    return *this;
  }
  ~Zeroizing() { wipe(); }

  const Container& get() const { return v_; }
  const auto* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }

  void wipe() {
    secure_zero(v_.data(), v_.size());
    v_.clear();
  }

  bool operator==(const Zeroizing& o) const { return v_ == o.v_; }

 private:
  Container v_;
};

using SecretBytes = Zeroizing<Bytes>;
using SecretString = Zeroizing<std::string>;

inline ByteView view(const SecretBytes& s) { return {s.data(), s.size()}; }
inline std::string_view view(const SecretString& s) { return {s.data(), s.size()}; }

}  // namespace zelmio::base
