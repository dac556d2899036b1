#include "korvane/restore/internal/tar_stream.hpp"

#include "korvane/util/internal/gzip_blocks.hpp"

namespace korvane::restore_data {

TarStream::Head::Head(ByteSource& archive) : archive_(archive) {
  // At most the first member's fixed part and extra field are needed (12 + 65535 bytes); the
  // pieces of the archive are taken whole until then.
  for (;;) {
    const gzip_blocks::MemberHead head = gzip_blocks::read_member_head(head_);
    if (head.kind != gzip_blocks::MemberHead::Kind::kNeedMore) {
      blocked_ = head.kind == gzip_blocks::MemberHead::Kind::kSized;
      return;
    }
    const ByteView piece = archive_.next();
    if (piece.empty()) return;
    head_.insert(head_.end(), piece.begin(), piece.end());
  }
}

ByteView TarStream::Head::next() {
  if (!head_given_) {
    head_given_ = true;
    if (!head_.empty()) return head_;
  }
  return archive_.next();
}

TarStream::TarStream(ByteSource& archive) : head_(archive) {
  if (head_.blocked()) {
    tar_ = &parallel_.emplace(head_);
    return;
  }
  read_.emplace(head_);
  gunzip_.emplace(*read_);
  tar_ = &inflated_.emplace(*gunzip_);
}

}  // namespace korvane::restore_data
