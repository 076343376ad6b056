#pragma once
// The members of a JSON object (Json's object_t): kept in the order they were
// inserted, as the library's insertion-ordered map keeps them, and past a few
// members found through an index of their keys' hashes. The library's map
// walks every stored key for each insert and lookup, so building an object
// of n keys from a caller's map (`obj[k] = v` in a loop) cost time quadratic
// in n: 100,000 entries took over a minute. Here every insert, lookup and
// erase by key costs about the same whatever the size; an erase still shifts
// the members after it, as in a vector.
//
// The index follows every change made through this type's members. A member
// added or removed through the vector underneath (never done in this code
// base) leaves the index stale; a lookup sees that by the count and walks the
// members instead, and the next insert indexes them again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/ordered_map.hpp>

// A namespace of its own: a call with a Json argument looks for functions in
// the namespace of this template too (argument-dependent lookup), which must
// not add the whole of brinvel to every such call.
namespace brinvel::json_index {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedObject : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Up to this many members a walk over the keys is the cheapest lookup and
  // no index is kept.
  static constexpr size_type kLinearMembers = 32;

  IndexedObject() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedObject(const Allocator& alloc) : Container{alloc} {}
  template <class It>
  IndexedObject(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedObject(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(init.begin(), init.end());
  }
  IndexedObject(const IndexedObject& other)
      : Container(other), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
  IndexedObject(IndexedObject&& other) noexcept : Container(std::move(other)), index_(std::move(other.index_)) {}
  IndexedObject& operator=(const IndexedObject& other) {
    if (this != &other) {
      auto index = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
      Container::operator=(other);
      index_ = std::move(index);
    }
    return *this;
  }
  IndexedObject& operator=(IndexedObject&& other) noexcept {
    Container::operator=(std::move(other));
    index_ = std::move(other.index_);
    return *this;
  }
  ~IndexedObject() = default;

  template <class K>
  using if_key = nlohmann::detail::enable_if_t<
      nlohmann::detail::is_usable_as_key_type<key_compare, key_type, K>::value, int>;

  std::pair<iterator, bool> emplace(const key_type& key, T&& t) { return emplace_keyed(key, std::move(t)); }
  template <class K, if_key<K> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    return emplace_keyed(std::forward<K>(key), std::move(t));
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <class K, if_key<K> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, if_key<K> = 0>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  T& at(const key_type& key) { return Container::operator[](located(key)).second; }
  template <class K, if_key<K> = 0>
  T& at(K&& key) {
    return Container::operator[](located(key)).second;
  }
  const T& at(const key_type& key) const { return Container::operator[](located(key)).second; }
  template <class K, if_key<K> = 0>
  const T& at(K&& key) const {
    return Container::operator[](located(key)).second;
  }

  size_type count(const key_type& key) const { return locate(key) == kNone ? 0 : 1; }
  template <class K, if_key<K> = 0>
  size_type count(K&& key) const {
    return locate(key) == kNone ? 0 : 1;
  }

  iterator find(const key_type& key) { return iterator_at(locate(key)); }
  template <class K, if_key<K> = 0>
  iterator find(K&& key) {
    return iterator_at(locate(key));
  }
  const_iterator find(const key_type& key) const {
    const size_type at = locate(key);
    return at == kNone ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(at);
  }

  size_type erase(const key_type& key) { return erase_keyed(key); }
  template <class K, if_key<K> = 0>
  size_type erase(K&& key) {
    return erase_keyed(key);
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(Container::begin(), first);
    // A constant key cannot be moved into place: each member after the gap
    // is made again where the gap starts (as the library's map does).
    for (auto it = first; std::next(it, removed) != Container::end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - static_cast<size_type>(removed));
    reindex_after_erase(static_cast<size_type>(offset), static_cast<size_type>(removed));
    return Container::begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    const size_type at = locate(value.first);
    if (at != kNone) return {iterator_at(at), false};
    make_room_for_one();
    Container::push_back(value);
    note_appended();
    return {std::prev(Container::end()), true};
  }
  template <class InputIt>
  using require_input_iter = typename std::enable_if<
      std::is_convertible<typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>::value>::type;
  template <class InputIt, class = require_input_iter<InputIt>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    index_.reset();
  }

 private:
  static constexpr size_type kNone = static_cast<size_type>(-1);
  static constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);
  // A member's position by its key's hash, probed in order; the hash kept
  // beside it, so that a probe reads a key only when the hashes agree and a
  // growing table reads none.
  struct Slot {
    std::uint32_t member = kEmpty;
    std::uint32_t hash = 0;
  };
  struct Index {
    std::vector<Slot> slots;
    // How many members the slots cover; any other count means the vector
    // was changed underneath and the slots are not to be trusted.
    size_type members = 0;
  };

  template <class K>
  static std::uint32_t hash_of(const K& key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(std::string_view(key)));
  }

  bool indexed() const { return index_ && index_->members == this->size(); }

  template <class K>
  size_type locate(const K& key) const {
    if (!indexed()) {
      for (size_type i = 0; i < this->size(); ++i)
        if (compare_(Container::operator[](i).first, key)) return i;
      return kNone;
    }
    const auto& slots = index_->slots;
    const std::uint32_t hash = hash_of(key);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = hash & mask; slots[at].member != kEmpty; at = (at + 1) & mask)
      if (slots[at].hash == hash && compare_(Container::operator[](slots[at].member).first, key))
        return slots[at].member;
    return kNone;
  }

  iterator iterator_at(size_type at) {
    return at == kNone ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(at);
  }

  template <class K>
  std::pair<iterator, bool> emplace_keyed(K&& key, T&& t) {
    const size_type at = locate(key);
    if (at != kNone) return {iterator_at(at), false};
    make_room_for_one();
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    note_appended();
    return {std::prev(Container::end()), true};
  }

  // The member's position; a missing key throws, as the library's map does.
  template <class K>
  size_type located(const K& key) const {
    const size_type at = locate(key);
    if (at == kNone) throw std::out_of_range("key not found");
    return at;
  }

  template <class K>
  size_type erase_keyed(const K& key) {
    const size_type at = locate(key);
    if (at == kNone) return 0;
    auto it = Container::begin() + static_cast<std::ptrdiff_t>(at);
    erase(it, std::next(it));
    return 1;
  }

  // A full list grows here rather than in the vector: a member's constant
  // key makes the pair's move one that may throw, so the vector would copy
  // every member's value (a whole tree each) at every growth; here each value
  // is moved and only the keys are copied.
  void make_room_for_one() {
    if (this->size() < this->capacity()) return;
    Container bigger(this->get_allocator());
    bigger.reserve(std::max<size_type>(8, 2 * this->size()));
    try {
      for (auto& member : static_cast<Container&>(*this)) bigger.emplace_back(member.first, std::move(member.second));
    } catch (...) {
      // A key that could not be copied: every value moved so far goes back.
      for (size_type i = 0; i < bigger.size(); ++i) Container::operator[](i).second = std::move(bigger[i].second);
      throw;
    }
    Container::swap(bigger);
  }

  static void place(std::vector<Slot>& slots, const Slot& s) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = s.hash & mask;
    while (slots[at].member != kEmpty) at = (at + 1) & mask;
    slots[at] = s;
  }

  // The table for `members` members, kept at most three quarters full.
  static std::size_t table_size(size_type members) {
    std::size_t size = 64;
    while (4 * members > 3 * size) size *= 2;
    return size;
  }

  // Every member's slot anew, each key hashed.
  void index_all() {
    if (this->size() <= kLinearMembers || this->size() >= kEmpty) {
      index_.reset();
      return;
    }
    auto index = std::make_unique<Index>();
    index->slots.resize(table_size(this->size()));
    for (size_type i = 0; i < this->size(); ++i)
      place(index->slots, Slot{static_cast<std::uint32_t>(i), hash_of(Container::operator[](i).first)});
    index->members = this->size();
    index_ = std::move(index);
  }

  // After a member was added at the end.
  void note_appended() {
    const size_type n = this->size();
    if (!index_ || index_->members + 1 != n) {
      if (n > kLinearMembers) index_all();
      return;
    }
    if (n >= kEmpty) {
      index_.reset();
      return;
    }
    auto& slots = index_->slots;
    if (4 * n > 3 * slots.size()) {
      std::vector<Slot> bigger(slots.size() * 2);
      for (const auto& s : slots)
        if (s.member != kEmpty) place(bigger, s);
      slots = std::move(bigger);
    }
    place(slots, Slot{static_cast<std::uint32_t>(n - 1), hash_of(Container::operator[](n - 1).first)});
    index_->members = n;
  }

  // After the members [first, first + removed) went and those behind them
  // moved up: the kept hashes placed again, no key read.
  void reindex_after_erase(size_type first, size_type removed) {
    if (!index_ || index_->members != this->size() + removed) {
      index_all();
      return;
    }
    if (this->size() <= kLinearMembers) {
      index_.reset();
      return;
    }
    std::vector<Slot> slots(index_->slots.size());
    for (const auto& s : index_->slots) {
      if (s.member == kEmpty || (s.member >= first && s.member < first + removed)) continue;
      place(slots, Slot{s.member >= first + removed ? static_cast<std::uint32_t>(s.member - removed) : s.member, s.hash});
    }
    index_->slots = std::move(slots);
    index_->members = this->size();
  }

  [[no_unique_address]] key_compare compare_ = key_compare();
  std::unique_ptr<Index> index_;
};

}  // namespace brinvel::json_index
