// A queue between threads that holds at most a fixed number of items, so that a fast producer
// waits for a slow consumer instead of filling memory. Thread-safe. The one queue of the
// library's threads: waits can also end by a stop request (std::stop_token), the library's one
// way to cancel work on threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace korvane {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item`, waiting while the queue is full. Returns false (dropping the item) once the
  // queue is cancelled or closed, or once `stop` is requested.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, stop, [&] { return ended() || items_.size() < capacity_; });
    if (ended() || stop.stop_requested()) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // The oldest item, waiting while there is none. Absent once the queue is cancelled, once
  // `stop` is requested, or once it is closed and every item has been taken.
  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, stop, [&] { return ended() || !items_.empty(); });
    if (cancelled_ || items_.empty() || stop.stop_requested()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  // No more items will come: pop() hands out what is left, then nothing.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Gives up: every waiting and later push() and pop() returns at once without an item.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  bool ended() const { return cancelled_ || closed_; }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace korvane
