#pragma once
// Two small meeting points between tasks.
//
// AsyncQueue: a queue without a bound of its own (its users keep one); any thread pushes without
// waiting, one task at a time awaits the next item. Closing ends the queue once the items
// already in it are taken. A waiting
// receive can be cancelled (as by `||` of the awaitable operators); it then completes with
// nothing, as at the end. With at most one item pushed it serves as a one-shot slot.
//
// AsyncLock: a lock that a task may hold across its awaits; others wait for it in turn. Given
// more than one permit, that many tasks may hold it at once.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmore::shell_core {

template <typename T>
class AsyncQueue {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;

  explicit AsyncQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // False when the queue was closed already; the item is then dropped.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (waiter_) {
      Handler waiter = take_waiter();
      lock.unlock();
      complete(std::move(waiter), std::move(item));
    } else {
      items_.push_back(std::move(item));
    }
    return true;
  }

  // Ends the queue after the items it holds. Idempotent.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (!waiter_) return;
    Handler waiter = take_waiter();
    lock.unlock();
    complete(std::move(waiter), std::nullopt);
  }

  // Drops the items it holds and ends the queue after `last`. Nothing when closed already.
  void close_with(T last) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    items_.clear();
    if (waiter_) {
      Handler waiter = take_waiter();
      lock.unlock();
      complete(std::move(waiter), std::move(last));
    } else {
      items_.push_back(std::move(last));
    }
  }

  // The next item, or nothing once the queue is closed and empty (or the wait is cancelled).
  // One receive at a time.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<T>)>(
        [this](auto raw_handler) {
          Handler handler(std::move(raw_handler));
          std::unique_lock lock(mutex_);
          if (!items_.empty() || closed_) {
            std::optional<T> item;
            if (!items_.empty()) {
              item = std::move(items_.front());
              items_.pop_front();
            }
            lock.unlock();
            complete(std::move(handler), std::move(item));
            return;
          }
          // The slot of the type-erased handler: the one of the handler it wraps is taken by
          // the wrapper's own cancellation state. The cancellation handler lives as long as
          // the wrapper and does nothing once the wait is over.
          auto slot = handler.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) {
              std::unique_lock cancel_lock(mutex_);
              if (!waiter_) return;
              Handler waiter = take_waiter();
              cancel_lock.unlock();
              complete(std::move(waiter), std::nullopt);
            });
          }
          waiter_.emplace(std::move(handler));
        },
        token);
  }

 private:
  // Under the lock.
  Handler take_waiter() {
    Handler waiter = std::move(*waiter_);
    waiter_.reset();
    return waiter;
  }

  // Never inline: the receiver resumes on its own executor, not inside push or close.
  void complete(Handler handler, std::optional<T> item) {
    boost::asio::post(executor_, boost::asio::append(std::move(handler), std::move(item)));
  }

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::optional<Handler> waiter_;
};

// A channel of one slot per permit: taking the lock fills one, releasing empties one.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncLock* lock_;
  };

  explicit AsyncLock(boost::asio::any_io_executor executor, std::size_t permits = 1) : slot_(executor, permits) {}

  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(*this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace quillmore::shell_core
