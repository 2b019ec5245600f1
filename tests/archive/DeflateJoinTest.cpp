// The join of whole Deflate streams into one: the walk over a stream's blocks checked
// against zlib's own reading of the same bits, and joined pieces inflated by zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#ifdef MIREVO_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <random>
#include <string>
#include <vector>

#include "backup/DeflateJoin.h"
#include "backup/ZipWriter.h"
#include "core/Error.h"

namespace mirevo {
namespace {

using Bytes = std::vector<unsigned char>;

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Text that looks like a dump, which Deflate codes with codes of its own (dynamic blocks).
std::string DumpText(std::size_t lines, unsigned seed) {
  std::mt19937 random(seed);
  const char* words[] = {"pão", "queijo", "café", "leite", "açúcar", "manteiga", "balcão"};
  std::string text = "INSERT INTO `itens` VALUES ";
  for (std::size_t i = 0; i < lines; ++i)
    text += "(" + std::to_string(i) + ",'" + words[random() % 7] + "'," +
            std::to_string(random() % 100000) + "),\n";
  return text;
}

// A complete raw Deflate stream of `input`, as the writer's compressor makes it.
using Compress = Bytes (*)(const std::string& input);

Bytes ZlibStream(const std::string& input) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, input.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

#ifdef MIREVO_WITH_LIBDEFLATE
Bytes LibdeflateStream(const std::string& input) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kDeflateLevel);  // the writer's
  Bytes out(libdeflate_deflate_compress_bound(c, input.size()));
  out.resize(libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  EXPECT_FALSE(out.empty());
  return out;
}
#endif

struct Compressor {
  const char* name;
  Compress compress;
};

std::vector<Compressor> Compressors() {
  std::vector<Compressor> all = {{"zlib", ZlibStream}};
#ifdef MIREVO_WITH_LIBDEFLATE
  all.push_back({"libdeflate", LibdeflateStream});
#endif
  return all;
}

// What zlib itself sees in a stream, read block by block (a raw inflate with Z_BLOCK stops
// after each block, before the next header): where the blocks after the first start, in
// bits, and where the final block ends.
struct ZlibView {
  std::vector<std::uint64_t> blockStarts;
  std::uint64_t end = 0;
  std::string output;
  bool complete = false;  // the final block's end reached, and every byte taken
};

ZlibView InflateByBlocks(const Bytes& stream) {
  ZlibView view;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::vector<unsigned char> out(1 << 16);
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_BLOCK);
    view.output.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      view.complete = z.total_in == stream.size();
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // data_type: the unused bits of the last byte taken, +128 when stopped at a block's
    // end, +64 when that block was the final one (zlib.h, inflate()).
    const std::uint64_t bit = std::uint64_t{z.total_in} * 8 - (z.data_type & 7);
    if (z.data_type & 128) {
      if (z.data_type & 64)
        view.end = bit;
      else if (view.blockStarts.empty() || view.blockStarts.back() != bit)
        view.blockStarts.push_back(bit);
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return view;
}

// The type bits (RFC 1951, 3.2.3) of the block whose header starts at `bit`.
unsigned BlockType(const Bytes& stream, std::uint64_t bit) {
  auto at = [&](std::uint64_t b) { return (stream[b / 8] >> (b % 8)) & 1u; };
  return at(bit + 1) | at(bit + 2) << 1;
}

// Pieces joined as the writer joins them: every one but the last ended on a byte.
Bytes Join(const std::vector<Bytes>& streams) {
  Bytes joined;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Bytes piece = streams[i];
    if (i + 1 < streams.size()) {
      piece.resize(piece.size() + kDeflatePieceEndRoom);
      piece.resize(EndDeflatePieceOnByte(piece.data(), streams[i].size()));
    }
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  return joined;
}

std::string Inflate(const Bytes& stream, bool* complete) {
  const ZlibView view = InflateByBlocks(stream);
  *complete = view.complete;
  return view.output;
}

constexpr unsigned kStored = 0, kFixed = 1, kDynamic = 2;

// A piece of the input whose compressed form ends in each kind of block: stored for
// incompressible input and for the tiniest (libdeflate passes up to a few dozen bytes
// through as they are), fixed codes for a short line, codes of its own for text; and
// inputs that mix them.
struct Case {
  const char* name;
  std::string input;
  unsigned lastType;
};

std::vector<Case> Cases() {
  return {
      {"one byte", "x", kStored},
      {"a very short line", "INSERT INTO t VALUES (1);\n", kStored},
      {"a line", "INSERT INTO `itens` VALUES (1,'pão',0.75),(2,'queijo',12.5),(3,'café',8.9);\n",
       kFixed},
      {"a short run of one byte", std::string(200, 'a'), kFixed},
      {"text", DumpText(3000, 1), kDynamic},
      {"noise", Noise(200000, 2), kStored},
      {"text then noise", DumpText(20000, 3) + Noise(100000, 4), kStored},
      {"noise then text", Noise(100000, 5) + DumpText(20000, 6), kDynamic},
      {"one repeated byte", std::string(3 << 20, 'a'), kDynamic},
  };
}

TEST(DeflateJoin, TheWalkFindsTheBitsZlibReads) {
  for (const Compressor& compressor : Compressors()) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(compressor.name) + ": " + c.name);
      const Bytes stream = compressor.compress(c.input);
      const ZlibView view = InflateByBlocks(stream);
      ASSERT_TRUE(view.complete);
      ASSERT_TRUE(view.output == c.input);
      const DeflateStreamBits bits = WalkDeflateStream(stream.data(), stream.size());
      EXPECT_EQ(bits.lastBlockStart, view.blockStarts.empty() ? 0 : view.blockStarts.back());
      EXPECT_EQ(bits.end, view.end);
      // zlib packs text of this kind in fixed codes too: only libdeflate's choice is the
      // writer's, so only its kinds are held to the table.
      if (std::string(compressor.name) != "zlib") {
        EXPECT_EQ(BlockType(stream, bits.lastBlockStart), c.lastType);
      }
    }
  }
}

// Each kind of piece followed by each kind of piece: one stream, the inputs in order.
TEST(DeflateJoin, JoinedPiecesInflateAsOneStream) {
  const std::vector<Case> cases = Cases();
  for (const Compressor& compressor : Compressors()) {
    for (const Case& first : cases) {
      const Bytes firstStream = compressor.compress(first.input);
      for (const Case& second : cases) {
        SCOPED_TRACE(std::string(compressor.name) + ": " + first.name + ", " + second.name);
        const Bytes joined = Join({firstStream, compressor.compress(second.input)});
        bool complete = false;
        const std::string out = Inflate(joined, &complete);
        EXPECT_TRUE(complete);
        EXPECT_TRUE(out == first.input + second.input);
      }
      // The piece alone ends on a byte with the empty stored block, and holds no final
      // block: inflated alone, it gives its whole input and asks for more.
      Bytes piece = firstStream;
      piece.resize(piece.size() + kDeflatePieceEndRoom);
      piece.resize(EndDeflatePieceOnByte(piece.data(), firstStream.size()));
      ASSERT_GE(piece.size(), 4u);
      EXPECT_EQ(Bytes(piece.end() - 4, piece.end()), Bytes({0x00, 0x00, 0xFF, 0xFF}));
      bool complete = true;
      EXPECT_TRUE(Inflate(piece, &complete) == first.input);
      EXPECT_FALSE(complete);
    }
  }
}

// The stored block's header goes in the last byte when three bits of it are free, else
// into a byte of its own: every place of the end within its byte, many pieces in a row.
TEST(DeflateJoin, EveryEndWithinTheLastByte) {
  for (const Compressor& compressor : Compressors()) {
    SCOPED_TRACE(compressor.name);
    std::vector<bool> seen(8, false);
    std::vector<Bytes> streams;
    std::string inputs;
    std::mt19937 random(11);
    for (int i = 0; i < 400; ++i) {
      std::string input = DumpText(random() % 40, random());
      input.resize(random() % (input.size() + 1));
      const Bytes stream = compressor.compress(input);
      const unsigned used = WalkDeflateStream(stream.data(), stream.size()).end % 8;
      seen[used] = true;
      streams.push_back(stream);
      inputs += input;
    }
    for (unsigned used = 0; used < 8; ++used) EXPECT_TRUE(seen[used]) << used;
    bool complete = false;
    EXPECT_TRUE(Inflate(Join(streams), &complete) == inputs);
    EXPECT_TRUE(complete);
  }
}

// What is not exactly one stream is refused, never stepped over.
TEST(DeflateJoin, AnythingButOneStreamIsRefused) {
  const Bytes text = ZlibStream(DumpText(2000, 7));
  const Bytes stored = ZlibStream(Noise(1000, 8));
  Bytes badLength = stored;
  badLength[3] ^= 0x01;  // NLEN no longer the complement of LEN
  Bytes notFinal = text;
  notFinal[0] &= 0xFE;  // the only block loses its BFINAL: the stream never ends
  struct Broken {
    const char* name;
    Bytes bytes;
  };
  const Broken cases[] = {
      {"nothing", {}},
      {"the reserved block type", {0x07, 0x00}},
      {"cut short", Bytes(text.begin(), text.end() - 3)},
      {"a byte after the end",
       [&] {
         Bytes b = text;
         b.push_back(0x00);
         return b;
       }()},
      {"a stored length that fails its check", badLength},
      {"no final block", notFinal},
      {"a code length repeated with none before it", {0x05, 0x80, 0x00, 0x00, 0x00}},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(WalkDeflateStream(c.bytes.data(), c.bytes.size()), Error);
  }
}

}  // namespace
}  // namespace mirevo
