// The tar stream of a folder archive, inflated the way its form allows: an archive whose first
// gzip member carries its size (the blocked form that insertion writes) is inflated member by
// member on several threads; any other gzip stream (archives made before) streams through one
// inflater on a thread of its own, after a thread that reads the archive.
#pragma once

#include <optional>

#include "korvane/restore/internal/byte_source.hpp"
#include "korvane/restore/internal/gunzip.hpp"
#include "korvane/restore/internal/parallel_gunzip.hpp"
#include "korvane/restore/internal/threaded_source.hpp"

namespace korvane::restore_data {

class TarStream {
 public:
  // Reads the start of `archive` (on the calling thread) to see its form, then starts the
  // threads. `archive` is used by those threads alone from then on. The errors of `archive`
  // travel as they are.
  explicit TarStream(ByteSource& archive);
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // The inflated tar stream, with the errors of ParallelGunzip or Gunzip.
  ByteSource& tar() { return *tar_; }
  // True for the blocked form.
  bool parallel() const { return parallel_.has_value(); }

 private:
  // The archive with the bytes read to see its form put back in front.
  class Head final : public ByteSource {
   public:
    explicit Head(ByteSource& archive);
    bool blocked() const { return blocked_; }
    ByteView next() override;

   private:
    ByteSource& archive_;
    Bytes head_;
    bool head_given_ = false;
    bool blocked_ = false;
  };

  Head head_;
  std::optional<ParallelGunzip> parallel_;
  std::optional<ThreadedSource> read_;
  std::optional<Gunzip> gunzip_;
  std::optional<ThreadedSource> inflated_;
  ByteSource* tar_ = nullptr;
};

}  // namespace korvane::restore_data
