#pragma once

#include <cstddef>
#include <cstdint>

namespace mirevo {

// Where the last block of a complete raw Deflate stream (RFC 1951) starts and where the
// stream ends, in bits from the first bit of its first byte (bits are counted from each
// byte's lowest one, as Deflate packs them).
struct DeflateStreamBits {
  std::uint64_t lastBlockStart = 0;  // the last block's BFINAL bit
  std::uint64_t end = 0;             // the bit after the final block's end of block
};

// Walks the blocks of one complete raw Deflate stream, decoding their Huffman codes only as
// far as needed to step over them (no output is made). Raises Error when the bytes are not
// exactly one stream: a block type or code that cannot be, a final block that is missing,
// or bytes left over after the byte that holds the stream's end.
DeflateStreamBits WalkDeflateStream(const unsigned char* data, std::size_t size);

// The room that EndDeflatePieceOnByte may need after a stream.
constexpr std::size_t kDeflatePieceEndRoom = 5;

// Turns a complete raw Deflate stream into a piece that another complete stream may follow
// within the same stream: the final block's BFINAL bit is cleared and an empty non-final
// stored block (RFC 1951, 3.2.4: header bits 000, padding to the byte, LEN 0, NLEN 0xFFFF)
// starts at the exact bit where the stream ended, so the piece ends on a byte boundary, as
// zlib's sync flush ends its output. `data` has room for kDeflatePieceEndRoom more bytes;
// returns the piece's size. Raises Error as WalkDeflateStream does.
std::size_t EndDeflatePieceOnByte(unsigned char* data, std::size_t size);

}  // namespace mirevo
