/*
 * Reads a ZIP archive strictly front to back from a pull source, without seeking. Each local entry
 * is copied or inflated, checked against its size and CRC-32, and streamed to the sink as it goes.
 * Then the central directory, the optional ZIP64 end record and locator, and the end record must
 * agree exactly with the entries read, and nothing may follow. ByteStream keeps a read-ahead
 * buffer and the absolute offset of what has been taken, which the checks compare with the offsets
 * the directory records. The sink may already have received data when a later check raises Error.
 */
#include "backup/ZipReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Error.h"

namespace mirevo {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64EndLocator = 0x07064b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// The archive's bytes, read ahead in a buffer, with the offset of what is taken.
class ByteStream {
 public:
  explicit ByteStream(const ZipSource& source) : source_(source) {}

  // Makes n bytes available; false when the input ends first.
  bool have(std::size_t n) {
    // Pointers returned by take or takeSome stay valid only until the next call that reads more,
    // because the buffer is then shifted and resized.
    if (buffer_.size() - at_ >= n) return true;
    // Taken bytes are dropped first, so the buffer holds only the untaken tail plus what is read
    // now.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
    while (buffer_.size() < n && !ended_) {
      const std::size_t old = buffer_.size();
      // Reads at least 256 KiB at a time, or more when one request needs it. A read that returns 0
      // marks the end for good.
      const std::size_t want = std::max<std::size_t>(n - old, 256 * 1024);
      buffer_.resize(old + want);
      const std::size_t got = source_(buffer_.data() + old, want);
      buffer_.resize(old + got);
      if (got == 0) ended_ = true;
    }
    return buffer_.size() >= n;
  }

  // The offset in the message is where the input ran out: the bytes taken so far plus those still
  // buffered.
  const unsigned char* take(std::size_t n) {
    if (!have(n)) throw Error("O arquivo ZIP está truncado (termina no byte " +
                              std::to_string(offset_ + (buffer_.size() - at_)) + ").");
    const unsigned char* p = buffer_.data() + at_;
    at_ += n;
    offset_ += n;
    return p;
  }

  // Up to max bytes of what is buffered (reading more when nothing is).
  std::size_t takeSome(std::size_t max, const unsigned char*& p) {
    // Hands out what is already buffered before reading more, so n can be below max in the middle
    // of the file; it is 0 only at the end of input.
    if (at_ == buffer_.size() && !have(1)) return 0;
    const std::size_t n = std::min(max, buffer_.size() - at_);
    p = buffer_.data() + at_;
    at_ += n;
    offset_ += n;
    return n;
  }

  // Gives 0 at the end of input, which matches none of the header constants, so the loops that
  // test peek32 stop there.
  std::uint32_t peek32() {
    if (!have(4)) return 0;
    return Read32(buffer_.data() + at_);
  }

  bool atEnd() { return !have(1); }
  std::uint64_t offset() const { return offset_; }

  // Little-endian, as ZIP stores its numbers.
  static std::uint16_t Read16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  static std::uint32_t Read32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
  }
  static std::uint64_t Read64(const unsigned char* p) {
    return std::uint64_t{Read32(p)} | (std::uint64_t{Read32(p + 4)} << 32);
  }

 private:
  // Held by reference: the source must outlive the stream.
  const ZipSource& source_;
  std::vector<unsigned char> buffer_;
  std::size_t at_ = 0;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

using B = ByteStream;

// The ZIP64 extra field's values, in the order the format gives them, for each field
// whose 32-bit value is all ones.
void ApplyZip64(const std::string& extra, const std::string& entry,
                std::initializer_list<std::uint64_t*> fields) {
  // Walks the extra field's records, each an id, a size and its data; a record that would run past
  // the field's end stops the walk.
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data()) + at;
    const std::uint16_t id = B::Read16(p), size = B::Read16(p + 2);
    if (at + 4 + size > extra.size()) break;
    if (id == kZip64ExtraId) {
      std::size_t used = 0;
      for (std::uint64_t* field : fields) {
        // Only fields holding all ones take a ZIP64 value, in the caller's order. With size and
        // compressedSize both all ones, the first 8 bytes go to size and the next 8 to
        // compressedSize.
        if (*field != 0xffffffffu) continue;
        if (used + 8 > size)
          throw Error("A entrada \"" + entry + "\" tem um campo ZIP64 incompleto.");
        *field = B::Read64(p + 4 + used);
        used += 8;
      }
      // Only the first ZIP64 record is used.
      return;
    }
    at += 4 + size;
  }
  // Reached when no ZIP64 record was found; any field still holding all ones cannot be resolved.
  for (std::uint64_t* field : fields)
    if (*field == 0xffffffffu)
      throw Error("A entrada \"" + entry + "\" não tem o campo ZIP64 de que precisa.");
}

struct LocalEntry {
  std::string name;
  std::uint64_t offset = 0, compressedSize = 0, size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
};

LocalEntry ReadEntry(ByteStream& in, const ZipEntrySink& sink) {
  LocalEntry entry;
  // Taken before the header, to compare later with the offset the central directory records for
  // this entry.
  entry.offset = in.offset();
  // The 30-byte fixed part of a local header; the name and the extra field follow, with the
  // lengths it gives.
  const unsigned char* h = in.take(30);
  const std::uint16_t flags = B::Read16(h + 6);
  entry.method = B::Read16(h + 8);
  entry.crc32 = B::Read32(h + 14);
  entry.compressedSize = B::Read32(h + 18);
  entry.size = B::Read32(h + 22);
  const std::uint16_t nameLength = B::Read16(h + 26), extraLength = B::Read16(h + 28);
  entry.name.assign(reinterpret_cast<const char*>(in.take(nameLength)), nameLength);
  const std::string extra(reinterpret_cast<const char*>(in.take(extraLength)), extraLength);
  const std::string quoted = "A entrada \"" + entry.name + "\"";
  // The sizes must be in the header, because each entry's data is bounded and checked in one
  // forward pass.
  if (flags & 0x0001) throw Error(quoted + " está cifrada com a criptografia do ZIP.");
  if (flags & 0x0008) throw Error(quoted + " não traz seus tamanhos no cabeçalho.");
  // Only stored (0) and deflated (8) data are read.
  if (entry.method != 0 && entry.method != 8)
    throw Error(quoted + " usa o método de compressão " + std::to_string(entry.method) + ".");
  ApplyZip64(extra, entry.name, {&entry.size, &entry.compressedSize});

  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::uint64_t produced = 0;
  // Every output byte passes through deliver, which keeps the running CRC and count and raises as
  // soon as the header's size is exceeded, before the sink sees the extra bytes.
  const auto deliver = [&](const unsigned char* data, std::size_t n) {
    crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
    produced += n;
    if (produced > entry.size)
      throw Error(quoted + " está corrompida: tem mais bytes do que os " +
                  std::to_string(entry.size) + " do seu cabeçalho.");
    sink(entry.name, reinterpret_cast<const char*>(data), n);
  };
  std::uint64_t left = entry.compressedSize;
  if (entry.method == 0) {
    while (left > 0) {
      const unsigned char* p = nullptr;
      // Up to 1 MiB per step, bounded by what remains of the entry, so no byte of the next header
      // is taken.
      const std::size_t n = in.takeSome(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)), p);
      // take(1) at the end of input raises the truncation error with its offset.
      if (n == 0) in.take(1);  // raises: truncated
      deliver(p, n);
      left -= n;
    }
  } else {
    auto stream = std::make_unique<z_stream>();
    // Negative window bits select raw deflate data without a zlib header, as ZIP stores it.
    if (inflateInit2(stream.get(), -MAX_WBITS) != Z_OK) throw Error("zlib: sem memória");
    // owner calls inflateEnd on every exit, throws included.
    const std::unique_ptr<z_stream, int (*)(z_streamp)> owner(stream.release(), inflateEnd);
    std::vector<unsigned char> out(256 * 1024);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      const unsigned char* p = nullptr;
      std::size_t n = 0;
      // Input is fed only up to compressedSize; after that, inflate is called with no input so it
      // can drain pending output.
      if (left > 0) {
        n = in.takeSome(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)), p);
        if (n == 0) in.take(1);  // raises: truncated
        left -= n;
      }
      owner->next_in = const_cast<Bytef*>(p);
      owner->avail_in = static_cast<uInt>(n);
      // Repeats while the output buffer came back full (more output may be pending) or input
      // remains unconsumed.
      do {
        owner->next_out = out.data();
        owner->avail_out = static_cast<uInt>(out.size());
        status = inflate(owner.get(), Z_NO_FLUSH);
        if (status == Z_STREAM_END) break;
        // No progress, with all input consumed and none left to read: the deflate data ended
        // without reaching its end.
        if (status == Z_BUF_ERROR && owner->avail_in == 0 && left == 0)
          throw Error(quoted + " está truncada: seus dados compactados terminam antes do fim.");
        if (status != Z_OK && status != Z_BUF_ERROR)
          throw Error(quoted + " está corrompida (" +
                      (owner->msg ? std::string(owner->msg) : "dados compactados inválidos") + ").");
        // Z_BUF_ERROR only means no progress on this call; whatever output was made is still
        // delivered.
        deliver(out.data(), out.size() - owner->avail_out);
      } while (owner->avail_out == 0 || owner->avail_in > 0);
      // The break above skipped delivery for the call that reached the stream's end, so its output
      // is delivered here.
      if (status == Z_STREAM_END) deliver(out.data(), out.size() - owner->avail_out);
    }
    // Compressed bytes left after the stream's end, whether buffered or still unread, are refused.
    if (owner->avail_in != 0 || left != 0)
      throw Error(quoted + " tem dados depois do fim dos dados compactados.");
  }
  // Checked once all the data has passed, since only then are the count and CRC complete.
  if (produced != entry.size)
    throw Error(quoted + " tem " + std::to_string(produced) + " bytes, e não os " +
                std::to_string(entry.size) + " do seu cabeçalho.");
  if (crc != entry.crc32)
    throw Error(quoted + " está corrompida: CRC-32 " + Hex32(crc) + ", esperado " +
                Hex32(entry.crc32) + ".");
  return entry;
}

}  // namespace

std::vector<ZipEntryContents> ReadZipStream(const ZipSource& source, const ZipEntrySink& sink) {
  ByteStream in(source);
  std::vector<LocalEntry> entries;
  // The archive must begin with a local header; entries are read for as long as local headers
  // follow.
  if (in.peek32() != kLocalHeader) throw Error("O arquivo não é um arquivo ZIP.");
  while (in.peek32() == kLocalHeader) entries.push_back(ReadEntry(in, sink));

  if (in.atEnd()) throw Error("O arquivo ZIP está truncado: falta o diretório central.");
  // The central directory must name exactly what was read, in order.
  const std::uint64_t centralOffset = in.offset();
  std::size_t index = 0;
  while (in.peek32() == kCentralHeader) {
    const unsigned char* h = in.take(46);
    LocalEntry listed;
    listed.method = B::Read16(h + 10);
    listed.crc32 = B::Read32(h + 16);
    listed.compressedSize = B::Read32(h + 20);
    listed.size = B::Read32(h + 24);
    const std::uint16_t nameLength = B::Read16(h + 28), extraLength = B::Read16(h + 30),
                        commentLength = B::Read16(h + 32);
    listed.offset = B::Read32(h + 42);
    listed.name.assign(reinterpret_cast<const char*>(in.take(nameLength)), nameLength);
    const std::string extra(reinterpret_cast<const char*>(in.take(extraLength)), extraLength);
    in.take(commentLength);
    ApplyZip64(extra, listed.name, {&listed.size, &listed.compressedSize, &listed.offset});
    if (index >= entries.size())
      throw Error("O diretório central lista a entrada \"" + listed.name +
                  "\", que não está no arquivo.");
    // Matched by position: the nth directory record must equal the nth entry read in every field,
    // the offset included.
    const LocalEntry& read = entries[index++];
    if (listed.name != read.name || listed.crc32 != read.crc32 || listed.size != read.size ||
        listed.compressedSize != read.compressedSize || listed.offset != read.offset ||
        listed.method != read.method)
      throw Error("O diretório central não confere com a entrada \"" + read.name + "\".");
  }
  if (index != entries.size())
    throw Error("O diretório central não lista a entrada \"" + entries[index].name + "\".");
  const std::uint64_t centralSize = in.offset() - centralOffset;

  std::uint64_t zip64Count = 0, zip64Size = 0, zip64Offset = 0;
  bool zip64 = false;
  if (in.peek32() == kZip64EndRecord) {
    // Kept so the locator can be checked to point back at this record.
    const std::uint64_t recordOffset = in.offset();
    const unsigned char* r = in.take(56);
    const std::uint64_t recordSize = B::Read64(r + 4);
    // recordSize counts the bytes after its own field, of which 44 are the fixed part read here;
    // the rest is skipped.
    if (recordSize < 44) throw Error("O registro final ZIP64 está corrompido.");
    zip64Count = B::Read64(r + 32);
    zip64Size = B::Read64(r + 40);
    zip64Offset = B::Read64(r + 48);
    in.take(static_cast<std::size_t>(recordSize - 44));
    if (in.peek32() != kZip64EndLocator) throw Error("Falta o localizador do registro final ZIP64.");
    const unsigned char* l = in.take(20);
    if (B::Read64(l + 8) != recordOffset) throw Error("O localizador ZIP64 aponta para outro lugar.");
    zip64 = true;
  }
  if (in.peek32() != kEndRecord)
    throw Error("O arquivo ZIP está truncado ou corrompido: falta o registro final.");
  const unsigned char* e = in.take(22);
  std::uint64_t count = B::Read16(e + 10), size = B::Read32(e + 12), offset = B::Read32(e + 16);
  const std::uint16_t commentLength = B::Read16(e + 20);
  in.take(commentLength);
  // The end record's all-ones values (0xffff for the count) are replaced by the ZIP64 record's
  // values; without a ZIP64 record they are compared as they stand.
  if (zip64) {
    if (count == 0xffff) count = zip64Count;
    if (size == 0xffffffffu) size = zip64Size;
    if (offset == 0xffffffffu) offset = zip64Offset;
  }
  // The count, the directory's size and its start must equal what was measured while reading.
  if (count != entries.size() || size != centralSize || offset != centralOffset)
    throw Error("O registro final não confere com o diretório central.");
  // The end record's comment is the last thing allowed; any byte after it is refused.
  if (!in.atEnd()) throw Error("O arquivo ZIP tem bytes depois do registro final.");

  std::vector<ZipEntryContents> contents;
  // Names, sizes and CRCs are returned only after every check has passed; the data itself went to
  // the sink earlier.
  for (const LocalEntry& entry : entries) contents.push_back({entry.name, entry.size, entry.crc32});
  return contents;
}

}  // namespace mirevo
