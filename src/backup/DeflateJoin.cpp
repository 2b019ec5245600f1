#include "backup/DeflateJoin.h"

#include <array>
#include <bit>
#include <cstring>

#include "core/Error.h"

namespace mirevo {

namespace {

constexpr unsigned kMostCodeBits = 15;  // RFC 1951, 3.2.2
constexpr unsigned kLitLenSymbols = 288;
constexpr unsigned kDistSymbols = 32;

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
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, data_ + next_, 8);
      } else {
        for (int i = 7; i >= 0; --i) word = word << 8 | data_[next_ + i];
      }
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

// Extra bits after a length symbol (257 to 285) and after a distance symbol (RFC 1951, 3.2.5).
constexpr unsigned LengthExtraBits(unsigned symbol) {
  return symbol < 265 || symbol == 285 ? 0 : (symbol - 261) / 4;
}
constexpr unsigned DistanceExtraBits(unsigned symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }

enum class Alphabet { CodeLengths, LitLen, Distance };

// A canonical Huffman code (RFC 1951, 3.2.2), read as a walk needs it: the symbol and how
// many bits to step over, the code's and the extra bits that follow a length or distance
// symbol. Codes of up to kTableBits bits come from a small table indexed by the stream's
// next bits (almost every code); longer ones are counted out bit by bit. The table is
// small so that building it for every block and reading it stay cheap.
class HuffmanCode {
 public:
  void build(const std::uint8_t* lengths, unsigned symbols, Alphabet alphabet) {
    std::array<unsigned, kMostCodeBits + 1> count{};
    for (unsigned s = 0; s < symbols; ++s) ++count[lengths[s]];
    count[0] = 0;
    count_ = count;
    // The first code of each length; more codes than the length allows cannot be.
    std::array<unsigned, kMostCodeBits + 1> next{};
    std::array<unsigned, kMostCodeBits + 1> offset{};
    unsigned code = 0, sorted = 0;
    for (unsigned len = 1; len <= kMostCodeBits; ++len) {
      code = (code + count[len - 1]) << 1;
      if (count[len] > (1u << len) - code) Broken("a Huffman code has too many symbols");
      next[len] = code;
      offset[len] = sorted;
      sorted += count[len];
    }
    table_.fill(kInvalid);
    for (unsigned s = 0; s < symbols; ++s) {
      const unsigned len = lengths[s];
      if (!len) continue;
      sorted_[offset[len]++] = static_cast<std::uint16_t>(s);
      // Codes are packed from their highest bit on: the table sees them reversed.
      unsigned c = next[len]++, reversed = 0;
      for (unsigned i = 0; i < len; ++i, c >>= 1) reversed = reversed << 1 | (c & 1);
      if (len > kTableBits) {
        table_[reversed & (kTableSize - 1)] = kLong;
        continue;
      }
      const std::uint32_t entry = Entry(s, len, alphabet);
      for (unsigned i = reversed; i < kTableSize; i += 1u << len) table_[i] = entry;
    }
    alphabet_ = alphabet;
  }

  // The next symbol, stepped over with its extra bits; after a refill that covers a code
  // and its extra bits.
  unsigned decode(BitReader& in) const {
    std::uint32_t entry = entryAt(in);
    if (entry >= kLong) entry = decodeLong(in, entry);
    in.drop(entry & 0x1F);
    return entry >> 5;
  }

  // An entry: the symbol times 32 and the bits to step over; or kLong (a code longer than
  // the table's bits), or kInvalid (no code starts so), for decodeLong to resolve.
  static constexpr std::uint32_t kLong = 0xFFFFFFFE;
  static constexpr std::uint32_t kInvalid = 0xFFFFFFFF;
  std::uint32_t entryAt(const BitReader& in) const { return table_[in.peek(kTableBits)]; }

  static std::uint32_t Entry(unsigned symbol, unsigned len, Alphabet alphabet) {
    unsigned extra = 0;
    if (alphabet == Alphabet::LitLen && symbol > 256 && symbol <= 285)
      extra = LengthExtraBits(symbol);
    if (alphabet == Alphabet::Distance && symbol <= 29) extra = DistanceExtraBits(symbol);
    return static_cast<std::uint32_t>(symbol << 5 | (len + extra));
  }

  // A code longer than the table's bits: counted out from its first bit (as RFC 1951's
  // canonical codes allow: the codes of each length follow those of the shorter ones).
  std::uint32_t decodeLong(const BitReader& in, std::uint32_t entry) const {
    if (entry == kInvalid) Broken("a code that was never assigned");
    const unsigned bits = in.peek(kMostCodeBits);
    unsigned code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMostCodeBits; ++len) {
      code |= (bits >> (len - 1)) & 1;
      if (code - first < count_[len]) return Entry(sorted_[index + code - first], len, alphabet_);
      index += count_[len];
      first = (first + count_[len]) << 1;
      code <<= 1;
    }
    Broken("a code that was never assigned");
  }

 private:
  static constexpr unsigned kTableBits = 10;
  static constexpr unsigned kTableSize = 1u << kTableBits;

  std::array<std::uint32_t, kTableSize> table_{};
  std::array<unsigned, kMostCodeBits + 1> count_{};
  std::array<std::uint16_t, kLitLenSymbols + kDistSymbols> sorted_{};  // by code
  Alphabet alphabet_ = Alphabet::LitLen;
};

// Steps over the symbols of one Huffman block, up to and including its end of block.
// Literals and matches come in no order a processor can guess, so the loop does not
// branch on which one came: the distance's entry is read after every symbol and its bits
// stepped over only after a length.
void SkipSymbols(BitReader& stream, const HuffmanCode& litLen, const HuffmanCode& dist) {
  BitReader in = stream;  // a copy the compiler can keep in registers
  for (;;) {
    // 15 + 5 + 15 + 13 bits at most per length and distance: one refill covers both.
    in.refill();
    const unsigned symbol = litLen.decode(in);
    const bool length = symbol > 256;
    std::uint32_t entry = dist.entryAt(in);
    if (length && entry >= HuffmanCode::kLong) entry = dist.decodeLong(in, entry);
    in.drop((entry & 0x1F) & (0u - static_cast<unsigned>(length)));
    if (symbol >= 256) {
      if (symbol == 256) {
        stream = in;
        return;
      }
      if (symbol > 285) Broken("a length symbol that cannot be");
      if ((entry >> 5) > 29) Broken("a distance symbol that cannot be");
    }
    // A stream that runs out would read zeros for ever: stop once it is past its end.
    if (in.overrun()) Broken("the data ends inside a block");
  }
}

struct FixedCodes {
  HuffmanCode litLen, dist;
  FixedCodes() {
    std::uint8_t lengths[kLitLenSymbols];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    litLen.build(lengths, kLitLenSymbols, Alphabet::LitLen);
    std::uint8_t distances[kDistSymbols];
    std::memset(distances, 5, kDistSymbols);
    dist.build(distances, kDistSymbols, Alphabet::Distance);
  }
};

// The code lengths of a dynamic block's header (RFC 1951, 3.2.7), then its tables.
void ReadDynamicCodes(BitReader& in, HuffmanCode& litLen, HuffmanCode& dist) {
  static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  const unsigned hlit = in.take(5) + 257;
  const unsigned hdist = in.take(5) + 1;
  const unsigned hclen = in.take(4) + 4;
  if (hlit > 286 || hdist > 30) Broken("a code-length header that cannot be");
  std::uint8_t codeLengthLengths[19] = {};
  for (unsigned i = 0; i < hclen; ++i)
    codeLengthLengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  HuffmanCode codeLengths;
  codeLengths.build(codeLengthLengths, 19, Alphabet::CodeLengths);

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
  litLen.build(lengths, hlit, Alphabet::LitLen);
  dist.build(lengths + hlit, hdist, Alphabet::Distance);
}

}  // namespace

DeflateStreamBits WalkDeflateStream(const unsigned char* data, std::size_t size) {
  static const FixedCodes fixed;
  BitReader in(data, size);
  HuffmanCode litLen, dist;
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
