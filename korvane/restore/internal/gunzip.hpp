// Second stage of a folder restore: the gzip layer of the archive, inflated piece by piece.
// The end of every gzip member is checked (CRC-32 and length), so damage and truncation show.
#pragma once

#include <memory>

#include "korvane/restore/internal/byte_source.hpp"

namespace korvane::restore_data {

class Gunzip final : public ByteSource {
 public:
  explicit Gunzip(ByteSource& compressed);
  ~Gunzip() override;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Throws RestoreError ("corrupt archive: ...") for data that does not inflate, a CRC or length
  // mismatch, data after the last member that is not another member, and a stream that ends
  // inside a member, and again at every later call; the errors of `compressed` travel as they
  // are.
  ByteView next() override;

 private:
  ByteView inflate_next();

  struct Stream;
  std::unique_ptr<Stream> stream_;
  ByteSource& compressed_;
};

}  // namespace korvane::restore_data
