/*
 * Writes and reads gzip members that state their own size in an extra subfield. BlockCompressor
 * deflates a block first and fills in the header afterwards, because the size is known only then.
 * On the reading side, read_member_head finds where a member ends without inflating it,
 * member_isize takes the content length from the trailer, and MemberInflater uses that length as
 * the exact output size and rejects a member that disagrees with it.
 */
#include "korvane/util/internal/gzip_blocks.hpp"

#include <libdeflate.h>

#include <new>
#include <string>

#include "korvane/util/error.hpp"
#include "korvane/util/internal/gzip_inflater.hpp"

namespace korvane::gzip_blocks {

namespace {

constexpr int kLevel = 9;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kExtraFlagsBest = 2;
constexpr std::uint8_t kOsUnknown = 255;
constexpr std::size_t kFixedBytes = 10;        // ID1 ID2 CM FLG MTIME XFL OS
constexpr std::size_t kSubfieldHeadBytes = 4;  // SI1 SI2 LEN
constexpr std::size_t kSizeFieldBytes = 4;

std::uint32_t get_le32(const std::uint8_t* at) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 as a plain int
  // would reach the sign bit.
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t get_le16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

MemberHead read_member_head(ByteView start) {
  MemberHead head;
  // Asking can take two rounds: 12 bytes reach through XLEN, and only then is the end of the extra
  // field known.
  const auto need = [&](std::size_t bytes) {
    head.kind = MemberHead::Kind::kNeedMore;
    head.need = bytes;
    return head;
  };
  // Each byte of the fixed part that is known already can rule the member out.
  constexpr std::uint8_t kMagic[] = {0x1f, 0x8b, 8};
  for (std::size_t i = 0; i < sizeof kMagic; ++i) {
    if (start.size() <= i) return need(kFixedBytes + 2);
    if (start[i] != kMagic[i]) return head;
  }
  if (start.size() <= 3) return need(kFixedBytes + 2);
  if ((start[3] & kFlagExtra) == 0) return head;
  if (start.size() < kFixedBytes + 2) return need(kFixedBytes + 2);
  // An XLEN of 8, as compress() writes it, gives 10 + 2 + 8 = 20, which is kHeaderBytes.
  const std::size_t extra_end = kFixedBytes + 2 + get_le16(&start[kFixedBytes]);
  if (start.size() < extra_end) return need(extra_end);
  // The subfields must fill the extra field exactly; the size is the one subfield of its id.
  bool sized = false;
  // Each turn advances by at least the 4-byte subfield head, so the loop ends even when the
  // lengths are zero. Both checks compare against the bytes left, so no read passes extra_end.
  for (std::size_t at = kFixedBytes + 2; at < extra_end;) {
    if (extra_end - at < kSubfieldHeadBytes) return head;
    const std::size_t length = get_le16(&start[at + 2]);
    const std::size_t data = at + kSubfieldHeadBytes;
    if (extra_end - data < length) return head;
    if (start[at] == kSizeId1 && start[at + 1] == kSizeId2) {
      // A second size subfield makes the member kPlain although member_bytes is already filled, so
      // kind must be looked at before the other fields.
      if (length != kSizeFieldBytes || sized) return head;
      sized = true;
      head.member_bytes = get_le32(&start[data]);
    }
    at = data + length;
  }
  if (sized) {
    head.kind = MemberHead::Kind::kSized;
    head.header_bytes = extra_end;
  }
  return head;
}

std::uint32_t member_isize(ByteView member) { return get_le32(&member[member.size() - 4]); }

BlockCompressor::BlockCompressor() : compressor_(libdeflate_alloc_compressor(kLevel)) {
  if (compressor_ == nullptr) throw std::bad_alloc();
}

BlockCompressor::~BlockCompressor() { libdeflate_free_compressor(compressor_); }

void BlockCompressor::compress(ByteView block, Bytes& member) {
  if (block.size() > kMaxBlockBytes) throw Error("gzip block: the block is too large");
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, block.size());
  // Room for the worst case is taken first; the later resize only shortens the member and keeps
  // the deflated body in place behind the header.
  member.resize(kHeaderBytes + bound + kTrailerBytes);
  const std::size_t body = libdeflate_deflate_compress(compressor_, block.data(), block.size(),
                                                       member.data() + kHeaderBytes, bound);
  // Within the bound libdeflate never runs out of room.
  if (body == 0) throw Error("gzip block: deflate found no room within its own bound");
  const std::size_t size = kHeaderBytes + body + kTrailerBytes;
  if (size > kMaxMemberBytes) throw Error("gzip block: the member is too large");
  member.resize(size);
  std::uint8_t* h = member.data();
  h[0] = 0x1f;
  h[1] = 0x8b;
  h[2] = 8;
  h[3] = kFlagExtra;
  put_le32(h + kMtimeOffset, 0);
  h[8] = kExtraFlagsBest;
  h[9] = kOsUnknown;
  // XLEN counts the subfield head and its data, 4 + 4 = 8 bytes, which are h[12] to h[19].
  h[10] = static_cast<std::uint8_t>(kSubfieldHeadBytes + kSizeFieldBytes);
  h[11] = 0;
  h[12] = kSizeId1;
  h[13] = kSizeId2;
  h[14] = static_cast<std::uint8_t>(kSizeFieldBytes);
  h[15] = 0;
  // A body of 1000 bytes makes a size of 20 + 1000 + 8 = 1028, stored as 04 04 00 00. The cast
  // loses nothing, as the size is capped above.
  put_le32(h + 16, static_cast<std::uint32_t>(size));
  std::uint8_t* trailer = member.data() + size - kTrailerBytes;
  put_le32(trailer, libdeflate_crc32(0, block.data(), block.size()));
  put_le32(trailer + 4, static_cast<std::uint32_t>(block.size()));
}

MemberInflater::MemberInflater() : decompressor_(libdeflate_alloc_decompressor()) {
  if (decompressor_ == nullptr) throw std::bad_alloc();
}

MemberInflater::~MemberInflater() { libdeflate_free_decompressor(decompressor_); }

void MemberInflater::inflate(ByteView member, std::size_t isize, Bytes& out) {
  // After a throw, `out` keeps this length and may hold partial content, so it must not be used
  // then.
  out.resize(isize);
  std::size_t used = 0;
  // With the exact length asked for, libdeflate fails a member that inflates to less or more,
  // and checks the CRC-32 and ISIZE of the trailer itself.
  const libdeflate_result rc = libdeflate_gzip_decompress_ex(
      decompressor_, member.data(), member.size(), out.data(), isize, &used, nullptr);
  switch (rc) {
    case LIBDEFLATE_SUCCESS:
      // libdeflate stops after one member and reports the bytes it read. If 100 bytes are passed
      // and the trailer ends at 90, the member is refused with a count of 10.
      if (used != member.size()) {
        throw InflateError("the member's size counts " + std::to_string(member.size() - used) +
                           " bytes after its trailer");
      }
      return;
    case LIBDEFLATE_SHORT_OUTPUT:
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      throw InflateError("the member does not inflate to the length its trailer says");
    case LIBDEFLATE_BAD_DATA:
    default:
      throw InflateError("invalid compressed data or CRC mismatch");
  }
}

}  // namespace korvane::gzip_blocks
