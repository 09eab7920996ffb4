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
#include "core/dns/resolver.h"

namespace zelmio::core::dns::testing {

using ::zelmio::testing::block_on;

inline IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Answers from a table of addresses (as A and AAAA records); a name it does
// not know fails with "no record".
class CannedResolver : public Resolver {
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
  base::Task<std::expected<std::vector<Record>, std::string>> lookup(std::string name) const override {
    std::lock_guard lock(mu_);
    ++lookups_;
    auto it = answers_.find(name);
    if (it == answers_.end()) co_return std::unexpected(std::string("no record"));
    if (!it->second) co_return std::unexpected(it->second.error());
    std::vector<Record> records;
    for (const auto& a : *it->second) {
      Record r;
      r.name = Name::parse(name).value_or(Name{});
      r.rtype = a.is_v4() ? rtype::A : rtype::AAAA;
      r.ttl = 60;
      r.data = RData::address(a);
      records.push_back(std::move(r));
    }
    co_return records;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  mutable int lookups_ = 0;
};

}  // namespace zelmio::core::dns::testing
