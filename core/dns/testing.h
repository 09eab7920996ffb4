#pragma once
// Test helpers around resolvers: running a task to its end from a test
// body, and a resolver with canned answers that counts its look-ups.

#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "base/runtime.h"
#include "tests/support/block_on.h"
#include "core/dns/bare_resolve.h"

namespace zelmio::core::dns::testing {

using ::zelmio::testing::block_on;

// Answers from a table; a name it does not know fails with "no record".
class CannedResolver : public BareResolver {
 public:
  using Answer = std::expected<std::vector<IpAddress>, std::string>;
  void set(const std::string& name, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[name] = std::move(answer);
  }
  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  base::Task<Answer> lookup_ip(std::string name) const override {
    std::lock_guard lock(mu_);
    ++lookups_;
    auto it = answers_.find(name);
    if (it == answers_.end()) co_return std::unexpected(std::string("no record"));
    co_return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  mutable int lookups_ = 0;
};

inline IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace zelmio::core::dns::testing
