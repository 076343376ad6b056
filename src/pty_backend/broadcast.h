#pragma once
// A broadcast channel of bounded capacity: every receiver gets each item sent
// after it subscribed, in order. A receiver that falls behind by more than the
// capacity loses the oldest items; its next receive reports how many it
// skipped and then continues with the oldest item still held. The channel
// closes when its last sender is gone; receivers then see the end once they
// have taken what is left.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brinvel::pty_backend {

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;     // the newest `capacity` items
    std::uint64_t first = 0; // sequence number of items.front()
    size_t capacity;
    size_t senders = 0;
    size_t receivers = 0;
    std::uint64_t next_seq() const { return first + items.size(); }
  };

 public:
  struct Received {
    enum class Kind { Item, Lagged, Closed, Timeout };
    Kind kind = Kind::Closed;
    T item{};
    std::uint64_t skipped = 0;
  };

  class Receiver;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // Sends to the current receivers; false when there are none (nothing kept).
    bool send(T item) {
      if (!s_) return false;
      std::lock_guard lk(s_->mu);
      if (s_->receivers == 0) return false;
      s_->items.push_back(std::move(item));
      while (s_->items.size() > s_->capacity) {
        s_->items.pop_front();
        ++s_->first;
      }
      s_->cv.notify_all();
      return true;
    }
    size_t receiver_count() const {
      if (!s_) return 0;
      std::lock_guard lk(s_->mu);
      return s_->receivers;
    }
    Receiver subscribe() const { return Receiver(s_); }

   private:
    void release() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        if (--s_->senders == 0) s_->cv.notify_all();
      }
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits for the next item, at most `timeout` (nullopt: without limit).
    Received recv(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
      Received out;
      if (!s_) return out;
      std::unique_lock lk(s_->mu);
      auto ready = [&] { return next_ < s_->next_seq() || s_->senders == 0; };
      if (timeout) {
        if (!s_->cv.wait_for(lk, *timeout, ready)) {
          out.kind = Received::Kind::Timeout;
          return out;
        }
      } else {
        s_->cv.wait(lk, ready);
      }
      if (next_ < s_->first) {
        out.kind = Received::Kind::Lagged;
        out.skipped = s_->first - next_;
        next_ = s_->first;
        return out;
      }
      if (next_ < s_->next_seq()) {
        out.kind = Received::Kind::Item;
        out.item = s_->items[static_cast<size_t>(next_ - s_->first)];
        ++next_;
        return out;
      }
      out.kind = Received::Kind::Closed;
      return out;
    }

   private:
    friend class Sender;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->mu);
      ++s_->receivers;
      next_ = s_->next_seq();
    }
    void release() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      if (--s_->receivers == 0) {
        // Nobody can read what is held any more.
        s_->first += s_->items.size();
        s_->items.clear();
      }
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
    std::uint64_t next_ = 0;
  };

  static Sender make(size_t capacity) { return Sender(std::make_shared<Shared>(capacity)); }
};

}  // namespace brinvel::pty_backend
