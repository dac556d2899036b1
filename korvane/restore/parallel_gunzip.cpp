#include "korvane/restore/internal/parallel_gunzip.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "korvane/restore/restore_data.hpp"
#include "korvane/util/bounded_queue.hpp"
#include "korvane/util/internal/gzip_blocks.hpp"
#include "korvane/util/internal/gzip_inflater.hpp"
#include "korvane/util/internal/thread_group.hpp"

namespace korvane::restore_data {

namespace {

namespace blocks = gzip_blocks;

// More threads would wait for the one that writes the files.
constexpr unsigned kMaxWorkers = 4;

[[noreturn]] void corrupt(const std::string& reason) {
  throw RestoreError("corrupt archive: " + reason);
}

unsigned worker_count(unsigned wanted) {
  if (wanted == 0) wanted = std::min(std::thread::hardware_concurrency(), kMaxWorkers);
  return std::max(wanted, 1u);
}

// One member on its way: its compressed bytes as read, then its content once inflated, or the
// error that ends the stream where this member would have been.
struct Member {
  Bytes packed;
  Bytes plain;
  std::uint32_t isize = 0;
  // Under the state's mutex once the member is handed on; set when `plain` or `error` is final.
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

struct ParallelGunzip::State {
  State(ByteSource& source, unsigned worker_threads)
      : compressed(source),
        workers(worker_count(worker_threads)),
        // One member being read, two per worker in flight, and the one the consumer holds.
        slots(2 * std::size_t{workers} + 2),
        free_members(slots),
        to_inflate(slots),
        in_order(slots) {
    members.reserve(slots);
    for (std::size_t i = 0; i < slots; ++i) {
      members.push_back(std::make_unique<Member>());
      static_cast<void>(free_members.push(members.back().get()));
    }
    threads.spawn([this](const std::stop_token& stop) { split(stop); });
    for (unsigned i = 0; i < workers; ++i) {
      threads.spawn([this](const std::stop_token& stop) { inflate(stop); });
    }
  }

  ~State() { stop(); }

  void stop() noexcept {
    threads.request_stop();
    free_members.cancel();
    to_inflate.cancel();
    in_order.cancel();
    threads.stop();
  }

  // ---- The splitting thread ----

  // Copies bytes of the compressed stream into `out` until it holds `want`; false when the
  // stream ends first.
  bool fill(Bytes& out, std::size_t want) {
    while (out.size() < want) {
      if (rest.empty()) {
        rest = compressed.next();
        if (rest.empty()) return false;
      }
      const std::size_t take = std::min(rest.size(), want - out.size());
      out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      rest = rest.subspan(take);
    }
    return true;
  }

  // Reads the next member into `member`; false at the end of the stream.
  bool read_member(Member& member) {
    Bytes& packed = member.packed;
    packed.clear();
    if (!fill(packed, 1)) {
      if (!first) return false;
      corrupt("empty compressed stream");
    }
    blocks::MemberHead head = blocks::read_member_head(packed);
    while (head.kind == blocks::MemberHead::Kind::kNeedMore) {
      if (!fill(packed, head.need)) corrupt("truncated (the compressed stream ends early)");
      head = blocks::read_member_head(packed);
    }
    if (head.kind != blocks::MemberHead::Kind::kSized) {
      corrupt(first ? "no member of the blocked form"
                    : "data after a member that is no member of the blocked form");
    }
    const std::size_t size = head.member_bytes;
    if (size < head.header_bytes + blocks::kMinDeflateBytes + blocks::kTrailerBytes) {
      corrupt("a member's size field (" + std::to_string(size) + ") is too small for a member");
    }
    if (size > blocks::kMaxMemberBytes) {
      corrupt("a member's size field (" + std::to_string(size) + ") is beyond the largest member");
    }
    packed.reserve(size);
    if (!fill(packed, size)) corrupt("truncated (the compressed stream ends inside a member)");
    member.isize = blocks::member_isize(packed);
    if (member.isize > blocks::kMaxBlockBytes) {
      corrupt("a member's length (" + std::to_string(member.isize) +
              ") is beyond the largest block");
    }
    first = false;
    return true;
  }

  void split(const std::stop_token& stop) noexcept {
    while (std::optional<Member*> taken = free_members.pop(stop)) {
      Member* member = *taken;
      member->done = false;
      member->error = nullptr;
      bool more = false;
      try {
        more = read_member(*member);
      } catch (const std::bad_alloc&) {
        member->error = std::make_exception_ptr(RestoreError("corrupt archive: out of memory"));
      } catch (...) {
        member->error = std::current_exception();
      }
      if (member->error) member->done = true;
      if (!more && !member->error) break;
      if (!in_order.push(member, stop)) return;
      if (member->error) break;
      if (!to_inflate.push(member, stop)) return;
    }
    in_order.close();
  }

  // ---- The inflating threads ----

  void inflate(const std::stop_token& stop) noexcept {
    std::optional<blocks::MemberInflater> inflater;
    while (std::optional<Member*> taken = to_inflate.pop(stop)) {
      Member* member = *taken;
      std::exception_ptr error;
      try {
        if (!inflater) inflater.emplace();
        inflater->inflate(member->packed, member->isize, member->plain);
      } catch (const InflateError& e) {
        error = std::make_exception_ptr(RestoreError(std::string("corrupt archive: ") + e.what()));
      } catch (const std::bad_alloc&) {
        error = std::make_exception_ptr(RestoreError("corrupt archive: out of memory"));
      } catch (...) {
        error = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex);
        member->error = error;
        member->done = true;
      }
      member_done.notify_all();
    }
  }

  // ---- The consumer ----

  ByteView next() {
    if (error) std::rethrow_exception(error);
    if (held != nullptr) {
      static_cast<void>(free_members.push(held));
      held = nullptr;
    }
    try {
      for (;;) {
        const std::optional<Member*> taken = in_order.pop();
        if (!taken) return {};
        Member* member = *taken;
        {
          std::unique_lock lock(mutex);
          member_done.wait(lock, [&] { return member->done; });
        }
        if (member->error) std::rethrow_exception(member->error);
        if (member->plain.empty()) {
          static_cast<void>(free_members.push(member));
          continue;
        }
        held = member;
        return member->plain;
      }
    } catch (...) {
      error = std::current_exception();
      stop();
      throw;
    }
  }

  ByteSource& compressed;
  const unsigned workers;
  const std::size_t slots;

  // The splitting thread's alone.
  ByteView rest;  // what is left of the compressed stream's current piece
  bool first = true;

  // The consumer's alone.
  Member* held = nullptr;  // handed out by the last next()
  std::exception_ptr error;

  std::mutex mutex;  // the members' done and error once handed on
  std::condition_variable member_done;
  BoundedQueue<Member*> free_members;  // to the splitting thread
  BoundedQueue<Member*> to_inflate;    // to the inflating threads
  BoundedQueue<Member*> in_order;      // to the consumer, in stream order
  std::vector<std::unique_ptr<Member>> members;
  // Last, so that the threads are stopped and joined before anything they use goes.
  ThreadGroup threads;
};

ParallelGunzip::ParallelGunzip(ByteSource& compressed, unsigned workers)
    : state_(std::make_unique<State>(compressed, workers)) {}

ParallelGunzip::~ParallelGunzip() = default;

ByteView ParallelGunzip::next() { return state_->next(); }

}  // namespace korvane::restore_data
