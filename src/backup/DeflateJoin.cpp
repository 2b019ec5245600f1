#include "backup/DeflateJoin.h"

#include <array>
#include <cstring>
#include <vector>

#include "core/Error.h"

namespace mirevo {

namespace {

constexpr unsigned kMostCodeBits = 15;  // RFC 1951, 3.2.2
constexpr unsigned kLitLenSymbols = 288;
constexpr unsigned kDistSymbols = 32;
constexpr std::uint16_t kNoSymbol = 0xFFFF;

[[noreturn]] void Broken(const char* what) {
  throw Error(std::string("The compressed data is not one Deflate stream: ") + what + ".");
}

// The stream's bits, lowest bit of each byte first. Past the end it reads zeros and
// counts on: position() then passes size * 8, which the walk checks at each block.
class BitReader {
 public:
  BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  // At least 56 bits in the buffer afterwards.
  void refill() {
    if (next_ + 8 <= size_) {
      std::uint64_t word = 0;
      for (int i = 7; i >= 0; --i) word = word << 8 | data_[next_ + i];
      buffer_ |= word << count_;
      next_ += (63 - count_) / 8;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      buffer_ |= std::uint64_t{next_ < size_ ? data_[next_] : 0u} << count_;
      ++next_;
      count_ += 8;
    }
  }
  // n <= 32, after a refill that covers it.
  unsigned peek(unsigned n) const {
    return static_cast<unsigned>(buffer_ & ((std::uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    buffer_ >>= n;
    count_ -= n;
  }
  unsigned take(unsigned n) {
    if (count_ < n) refill();
    const unsigned v = peek(n);
    drop(n);
    return v;
  }
  std::uint64_t position() const { return std::uint64_t{next_} * 8 - count_; }
  // To the next byte boundary, then `bytes` further on.
  void skipToByte(std::uint64_t bytes) {
    const std::uint64_t at = (position() + 7) / 8 + bytes;
    next_ = at > size_ + 1 ? size_ + 1 : static_cast<std::size_t>(at);  // past the end: fails
    buffer_ = 0;
    count_ = 0;
  }
  bool overrun() const { return position() > std::uint64_t{size_} * 8; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t next_ = 0;  // the next byte to load
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// A canonical Huffman code (RFC 1951, 3.2.2) as a table indexed by the next `bits` bits
// of the stream: each entry holds a symbol and its code's length.
class HuffmanTable {
 public:
  void build(const std::uint8_t* lengths, unsigned symbols) {
    std::array<unsigned, kMostCodeBits + 1> count{};
    for (unsigned s = 0; s < symbols; ++s) ++count[lengths[s]];
    count[0] = 0;
    bits_ = 0;
    for (unsigned len = 1; len <= kMostCodeBits; ++len)
      if (count[len]) bits_ = len;
    if (bits_ == 0) {
      // No code at all: any read of this table is an error.
      bits_ = 1;
      table_.assign(2, kNoSymbol);
      return;
    }
    // The first code of each length; more codes than the length allows cannot be.
    std::array<unsigned, kMostCodeBits + 2> next{};
    unsigned code = 0;
    for (unsigned len = 1; len <= kMostCodeBits; ++len) {
      code = (code + count[len - 1]) << 1;
      if (count[len] > (1u << len) - code) Broken("a Huffman code has too many symbols");
      next[len] = code;
    }
    table_.assign(std::size_t{1} << bits_, kNoSymbol);
    for (unsigned s = 0; s < symbols; ++s) {
      const unsigned len = lengths[s];
      if (!len) continue;
      // Codes are packed from their highest bit on: the table sees them reversed.
      unsigned c = next[len]++, reversed = 0;
      for (unsigned i = 0; i < len; ++i, c >>= 1) reversed = reversed << 1 | (c & 1);
      const auto entry = static_cast<std::uint16_t>(s | len << 9);
      for (std::size_t i = reversed; i < table_.size(); i += std::size_t{1} << len)
        table_[i] = entry;
    }
  }

  // After a refill that covers kMostCodeBits bits.
  unsigned decode(BitReader& in) const {
    const std::uint16_t entry = table_[in.peek(bits_)];
    if (entry == kNoSymbol) Broken("a code that was never assigned");
    in.drop(entry >> 9);
    return entry & 0x1FF;
  }

 private:
  std::vector<std::uint16_t> table_;
  unsigned bits_ = 1;
};

// Extra bits after a length symbol (257 to 285) and after a distance symbol (RFC 1951, 3.2.5).
constexpr unsigned LengthExtraBits(unsigned symbol) {
  return symbol < 265 || symbol == 285 ? 0 : (symbol - 261) / 4;
}
constexpr unsigned DistanceExtraBits(unsigned symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }

// Steps over the symbols of one Huffman block, up to and including its end of block.
void SkipSymbols(BitReader& in, const HuffmanTable& litLen, const HuffmanTable& dist) {
  for (;;) {
    // 15 + 5 + 15 + 13 bits at most per length and distance: one refill covers both.
    in.refill();
    const unsigned symbol = litLen.decode(in);
    if (symbol < 256) continue;
    if (symbol == 256) return;
    if (symbol > 285) Broken("a length symbol that cannot be");
    in.drop(LengthExtraBits(symbol));
    const unsigned d = dist.decode(in);
    if (d > 29) Broken("a distance symbol that cannot be");
    in.drop(DistanceExtraBits(d));
    // A stream that runs out would read zeros for ever: stop once it is past its end.
    if (in.overrun()) Broken("the data ends inside a block");
  }
}

struct FixedCodes {
  HuffmanTable litLen, dist;
  FixedCodes() {
    std::uint8_t lengths[kLitLenSymbols];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    litLen.build(lengths, kLitLenSymbols);
    std::uint8_t distances[kDistSymbols];
    std::memset(distances, 5, kDistSymbols);
    dist.build(distances, kDistSymbols);
  }
};

// The code lengths of a dynamic block's header (RFC 1951, 3.2.7), then its tables.
void ReadDynamicCodes(BitReader& in, HuffmanTable& litLen, HuffmanTable& dist) {
  static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  const unsigned hlit = in.take(5) + 257;
  const unsigned hdist = in.take(5) + 1;
  const unsigned hclen = in.take(4) + 4;
  if (hlit > 286 || hdist > 30) Broken("a code-length header that cannot be");
  std::uint8_t codeLengthLengths[19] = {};
  for (unsigned i = 0; i < hclen; ++i)
    codeLengthLengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  HuffmanTable codeLengths;
  codeLengths.build(codeLengthLengths, 19);

  std::uint8_t lengths[kLitLenSymbols + kDistSymbols] = {};
  for (unsigned i = 0; i < hlit + hdist;) {
    in.refill();
    const unsigned symbol = codeLengths.decode(in);
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    unsigned repeat = 0;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) Broken("a repeated code length with none before it");
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > hlit + hdist) Broken("code lengths past their count");
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (in.overrun()) Broken("the data ends inside a block header");
  if (lengths[256] == 0) Broken("a block without an end-of-block code");
  litLen.build(lengths, hlit);
  dist.build(lengths + hlit, hdist);
}

}  // namespace

DeflateStreamBits WalkDeflateStream(const unsigned char* data, std::size_t size) {
  static const FixedCodes fixed;
  BitReader in(data, size);
  HuffmanTable litLen, dist;
  DeflateStreamBits bits;
  for (bool final = false; !final;) {
    bits.lastBlockStart = in.position();
    final = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      // Stored (3.2.4): to the byte, LEN and its complement, LEN bytes.
      in.skipToByte(0);
      const unsigned len = in.take(16);
      const unsigned nlen = in.take(16);
      if ((len ^ 0xFFFF) != nlen) Broken("a stored block whose length fails its check");
      in.skipToByte(len);
    } else if (type == 1) {
      SkipSymbols(in, fixed.litLen, fixed.dist);
    } else if (type == 2) {
      ReadDynamicCodes(in, litLen, dist);
      SkipSymbols(in, litLen, dist);
    } else {
      Broken("a block of the reserved type");
    }
    if (in.overrun()) Broken("the data ends inside a block");
  }
  bits.end = in.position();
  if ((bits.end + 7) / 8 != size) Broken("bytes after the final block");
  return bits;
}

std::size_t EndDeflatePieceOnByte(unsigned char* data, std::size_t size) {
  const DeflateStreamBits bits = WalkDeflateStream(data, size);
  data[bits.lastBlockStart / 8] &= static_cast<unsigned char>(~(1u << (bits.lastBlockStart % 8)));
  // The stored block's three header bits are zeros and so is its padding: the bits after
  // the end in the last byte are cleared, and a byte more is needed unless three of them
  // are free.
  const unsigned used = static_cast<unsigned>(bits.end % 8);
  if (used != 0) data[size - 1] &= static_cast<unsigned char>((1u << used) - 1);
  if (used == 0 || used > 5) data[size++] = 0x00;
  static constexpr unsigned char kEmptyStoredLengths[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(data + size, kEmptyStoredLengths, sizeof kEmptyStoredLengths);
  return size + sizeof kEmptyStoredLengths;
}

}  // namespace mirevo
