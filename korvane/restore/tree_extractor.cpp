#include "korvane/restore/internal/tree_extractor.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "korvane/restore/internal/disk_writer.hpp"
#include "korvane/restore/internal/member_policy.hpp"
#include "korvane/restore/restore_data.hpp"
#include "korvane/util/internal/background_task.hpp"

namespace korvane::restore_data {

namespace {

struct ReadFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;

// The tar block size.
constexpr la_int64_t kTarBlock = 512;

// How often the caller's thread polls while another thread writes the members.
constexpr std::chrono::milliseconds kPollInterval{100};

std::string archive_message(archive* a, const char* fallback) {
  const char* message = archive_error_string(a);
  return message != nullptr ? message : fallback;
}

// Feeds libarchive from a ByteSource; an exception of the source is kept and rethrown after
// libarchive has given up. Before every piece the stop token is asked and `poll` runs.
struct ReadContext {
  ByteSource* source;
  std::stop_token stop;
  const std::function<void()>* poll;
  std::exception_ptr error;

  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    auto* context = static_cast<ReadContext*>(self);
    try {
      if (context->stop.stop_requested()) throw RestoreError("the extraction was stopped");
      if (*context->poll) (*context->poll)();
      const ByteView piece = context->source->next();
      *buffer = piece.data();
      return static_cast<la_ssize_t>(piece.size());
    } catch (...) {
      context->error = std::current_exception();
      archive_set_error(a, EIO, "the archive stream failed");
      return -1;
    }
  }

  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace

TreeExtractor::TreeExtractor(ByteSource& tar, std::optional<std::string> root)
    : tar_(tar), root_(std::move(root)) {}

void TreeExtractor::run(const std::function<void()>& poll) {
  if (root_) {
    run_in_root(poll);
    return;
  }
  extract({}, poll);
}

void TreeExtractor::run_in_root(const std::function<void()>& poll) {
  const std::function<void()> no_poll;
  BackgroundTask task([&](std::stop_token stop) { extract(std::move(stop), no_poll); });
  std::exception_ptr poll_error;
  while (!task.wait_for(kPollInterval)) {
    if (!poll || poll_error) continue;
    try {
      poll();
    } catch (...) {
      poll_error = std::current_exception();
      task.request_stop();
    }
  }
  if (!poll_error) {
    task.join();
    return;
  }
  // The caller's error (a progress callback that gave up, say) wins over the extraction's,
  // which is only its consequence.
  try {
    task.join();
  } catch (...) {
  }
  std::rethrow_exception(poll_error);
}

void TreeExtractor::extract(std::stop_token stop, const std::function<void()>& poll) {
  Reader reader(archive_read_new());
  if (!reader) throw RestoreError("cannot set up the archive reader");
  archive* in = reader.get();
  archive_read_support_format_tar(in);
  ReadContext context{&tar_, std::move(stop), &poll, nullptr};
  const auto corrupt = [&](const char* fallback) {
    context.rethrow();
    throw RestoreError("corrupt archive: " + archive_message(in, fallback));
  };
  if (archive_read_open(in, &context, nullptr, &ReadContext::read, nullptr) != ARCHIVE_OK) {
    corrupt("unreadable");
  }
  std::optional<DiskWriter> disk;
  if (root_) disk.emplace(*root_);
  MemberPolicy policy;
  archive_entry* entry = nullptr;
  // Where the last member's data ended in the tar stream: the end-of-archive marker (two null
  // blocks) must follow. libarchive also takes a stream that simply stops after a member, or
  // after one null block, for the end, as some writers omit the marker; ours never do, so such
  // a stream was cut short.
  la_int64_t member_end = 0;
  int rc;
  while ((rc = archive_read_next_header(in, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    policy.admit(entry);
    if (disk) disk->begin(entry);
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK ||
           rc == ARCHIVE_WARN) {
      if (disk) disk->write(block, size, offset);
    }
    if (rc != ARCHIVE_EOF) corrupt("unreadable member data");
    if (disk) disk->end();
    member_end = archive_filter_bytes(in, 0);
  }
  if (rc != ARCHIVE_EOF) corrupt("unreadable member header");
  if (archive_filter_bytes(in, 0) < member_end + 2 * kTarBlock) {
    context.rethrow();
    throw RestoreError("corrupt archive: truncated (the tar stream ends without its end marker)");
  }
  // libarchive may have read on past a failed read and still found the end marker: an error of
  // an earlier stage fails the extraction all the same.
  context.rethrow();
  // Folder modes and times are applied at the end.
  if (disk) disk->close();
  // The gzip layer's end (CRC and length) comes after the tar end marker.
  drain(tar_);
}

}  // namespace korvane::restore_data
