#pragma once
// A least-recently-used map whose entries also expire: an entry whose last
// use plus the lifetime lies before now is gone. Owned by one task or one
// thread; no lock. Times come from the caller (a steady clock), so tests can
// step them.
//
// Every look-up, insertion and purge first drops the expired entries. A hit
// refreshes its entry (last use := now, moved to the most recent end). With a
// capacity, an insertion first evicts least recently used entries until
// there is room. Values are destroyed as they leave, which is how owners tie
// resources (tasks, sockets) to entries.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zelmio::base {

template <class K, class V, class Hash = std::hash<K>>
class LruTtlMap {
 public:
  using Clock = std::chrono::steady_clock;

  // capacity nothing: unbounded.
  LruTtlMap(Clock::duration lifetime, std::optional<std::size_t> capacity)
      : lifetime_(lifetime), capacity_(capacity) {
    if (capacity_) index_.reserve(*capacity_);
  }
  LruTtlMap(const LruTtlMap&) = delete;
  LruTtlMap& operator=(const LruTtlMap&) = delete;
  // A moved list keeps its nodes, so the index stays valid.
  LruTtlMap(LruTtlMap&&) = default;
  LruTtlMap& operator=(LruTtlMap&&) = default;

  // The live entry for key, refreshed; nullptr when there is none.
  V* get(const K& key, Clock::time_point now) {
    purge_expired(now);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    it->second->last_use = now;
    order_.splice(order_.end(), order_, it->second);
    return &it->second->value;
  }

  // Without refreshing or purging (for inspection).
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }

  // Inserts or replaces key at the most recent end with last use now.
  V& insert(K key, V value, Clock::time_point now) {
    purge_expired(now);
    if (auto it = index_.find(key); it != index_.end()) erase_node(it->second);
    if (capacity_) {
      while (!order_.empty() && order_.size() >= *capacity_) erase_node(order_.begin());
    }
    order_.push_back(Node{key, std::move(value), now});
    auto node = std::prev(order_.end());
    index_.emplace(std::move(key), node);
    return node->value;
  }

  bool remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    erase_node(it->second);
    return true;
  }

  // Removes every entry for which pred(key, value) holds.
  template <class Pred>
  std::size_t remove_if(Pred pred) {
    std::size_t n = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      auto next = std::next(it);
      if (pred(it->key, it->value)) {
        erase_node(it);
        ++n;
      }
      it = next;
    }
    return n;
  }

  // Drops every expired entry; returns how many.
  std::size_t purge_expired(Clock::time_point now) {
    // Refreshing moves an entry to the back, so the list runs from the
    // oldest last use to the newest and the expired ones lead it.
    std::size_t n = 0;
    while (!order_.empty() && order_.front().last_use + lifetime_ < now) {
      erase_node(order_.begin());
      ++n;
    }
    return n;
  }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  Clock::duration lifetime() const { return lifetime_; }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  struct Node {
    K key;
    V value;
    Clock::time_point last_use;
  };
  using NodeIt = typename std::list<Node>::iterator;

  void erase_node(NodeIt node) {
    index_.erase(node->key);
    // The value may own a task whose abort touches other state; take it out
    // of the list first so that nothing sees a half-removed entry.
    std::list<Node> gone;
    gone.splice(gone.begin(), order_, node);
  }

  Clock::duration lifetime_;
  std::optional<std::size_t> capacity_;
  std::list<Node> order_;  // least recently used first
  std::unordered_map<K, NodeIt, Hash> index_;
};

}  // namespace zelmio::base
