// Second stage of a folder restore for archives of the blocked form (gzip members that carry
// their size, korvane/util/internal/gzip_blocks.hpp): one thread cuts the compressed stream into
// members by their sizes, several threads inflate them with libdeflate, and the contents come
// out in order.
//
// The archive is hostile input: a member's size and length are checked against the caps of the
// form before anything is allocated for it, and a size that lies fails the member's inflation
// or the next member's header. Memory stays bounded: a fixed ring of members goes round, each
// holding at most one member and its content.
#pragma once

#include <memory>

#include "korvane/restore/internal/byte_source.hpp"

namespace korvane::restore_data {

class ParallelGunzip final : public ByteSource {
 public:
  // Starts reading `compressed`, which from now on is used by a thread of this object alone,
  // and inflating on `workers` threads (0: one per core, at most 4).
  explicit ParallelGunzip(ByteSource& compressed, unsigned workers = 0);
  // Stops the threads (each finishes the member it holds) and waits for them.
  ~ParallelGunzip() override;
  ParallelGunzip(const ParallelGunzip&) = delete;
  ParallelGunzip& operator=(const ParallelGunzip&) = delete;

  // The content of the next member (members with no content are passed over), valid until the
  // next call. Throws RestoreError ("corrupt archive: ...") for a member without the size field,
  // a size or length beyond the caps or too small for a member, a member that does not inflate
  // or whose CRC-32 or length does not match, data after a member that is no member, and a
  // stream that ends inside a member; the errors of `compressed` travel as they are. Every
  // error comes after the contents of the members before it, and again at every later call.
  ByteView next() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::restore_data
