// The blocked gzip form of folder archives: a gzip stream of several members, each member one
// block of the input deflated on its own (no preset dictionary), whose header carries the
// member's whole size in an extra subfield. Any gzip reader reads it as one stream; a reader
// that knows the subfield can cut the stream into members without inflating it, and inflate
// the members on several threads. The layout is described in docs/folder-archive.md.
//
// Member layout (all numbers little-endian):
//   1f 8b 08 04 | MTIME(4) | XFL 02 | OS ff | XLEN 08 00 | 'K' 'Z' 04 00 | SIZE(4)
//   | raw deflate | CRC-32(4) | ISIZE(4)
// SIZE is the member's size in bytes, from its first header byte to its last trailer byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvane/util/bytes.hpp"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace korvane::gzip_blocks {

// The subfield id of the member size.
constexpr std::uint8_t kSizeId1 = 'K';
constexpr std::uint8_t kSizeId2 = 'Z';
constexpr std::size_t kHeaderBytes = 20;  // fixed part, XLEN and the size subfield
constexpr std::size_t kTrailerBytes = 8;  // CRC-32 and ISIZE
constexpr std::size_t kMtimeOffset = 4;

// The largest block a member may hold, and so the largest member: a reader allocates no more
// for one member than these, whatever a header claims. A stored deflate block costs 5 bytes
// per 65535, so a block of incompressible data fits well within the member cap.
constexpr std::size_t kMaxBlockBytes = std::size_t{2} << 20;
constexpr std::size_t kMaxMemberBytes = kMaxBlockBytes + kMaxBlockBytes / 256 + 4096;
// The shortest deflate stream: an empty fixed-Huffman block.
constexpr std::size_t kMinDeflateBytes = 2;

// What the start of a gzip member says about its size.
struct MemberHead {
  enum class Kind {
    kNeedMore,  // the bytes end before the extra field does; `need` bytes would tell
    kPlain,     // no gzip member, or one without the size subfield, or a malformed extra field
    kSized,     // a member that carries the size subfield
  };
  Kind kind = Kind::kPlain;
  std::size_t need = 0;            // kNeedMore: how many bytes from the start to look at
  std::uint32_t member_bytes = 0;  // kSized: the member's size as its header says
  std::size_t header_bytes = 0;    // kSized: bytes up to the end of the extra field
};

// Looks at the first bytes of a gzip member (at most the fixed part and the extra field, so at
// most 12 + 65535 bytes are ever needed). Nothing is checked beyond the header's start: the
// size is as the header claims it.
MemberHead read_member_head(ByteView start);

// The ISIZE of a member's trailer (its last 4 bytes; the member holds at least its trailer).
std::uint32_t member_isize(ByteView member);

// Deflates blocks at level 9 into members of the blocked form. One per thread.
class BlockCompressor {
 public:
  // Throws std::bad_alloc when libdeflate cannot get memory.
  BlockCompressor();
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // Replaces `member` by the member holding `block` (at most kMaxBlockBytes), with MTIME 0.
  // Throws korvane::Error for a block that is too large.
  void compress(ByteView block, Bytes& member);

 private:
  libdeflate_compressor* compressor_;
};

// Inflates whole members of any gzip form. One per thread.
class MemberInflater {
 public:
  // Throws std::bad_alloc when libdeflate cannot get memory.
  MemberInflater();
  ~MemberInflater();
  MemberInflater(const MemberInflater&) = delete;
  MemberInflater& operator=(const MemberInflater&) = delete;

  // Replaces `out` by the content of `member`, which must be exactly one gzip member whose
  // content is `isize` bytes (the caller has capped it). Throws InflateError
  // (gzip_inflater.hpp) for a member that does not inflate, whose deflate stream does not end
  // right before its trailer, or whose CRC-32 or length does not match.
  void inflate(ByteView member, std::size_t isize, Bytes& out);

 private:
  libdeflate_decompressor* decompressor_;
};

}  // namespace korvane::gzip_blocks
