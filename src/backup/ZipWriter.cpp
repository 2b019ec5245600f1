#include "backup/ZipWriter.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/Error.h"
#include "platform/FileStreams.h"

namespace mirevo {

namespace {

// Record signatures and field values of the ZIP format (PKWARE APPNOTE 6.3.x, 4.3 and 4.4).
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionDeflate = 20;    // 2.0: Deflate
constexpr std::uint16_t kVersionZip64 = 45;      // 4.5: ZIP64 (APPNOTE 4.4.3.2)
constexpr std::uint16_t kMadeByDos20 = 20;       // host 0 (MS-DOS) in the high byte, 2.0
constexpr std::uint16_t kFlagUtf8Name = 0x0800;  // bit 11 (APPNOTE 4.4.4, appendix D)
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;  // also the "see the ZIP64 field" mark
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLocalZip64ExtraSize = 20;  // tag, size, original and compressed size

// Big enough to keep system calls few, small enough that memory stays flat.
constexpr std::size_t kChunkSize = 256 * 1024;

// Little-endian fields of a record, as the format stores them.
class Record {
 public:
  Record& u16(std::uint16_t v) {
    bytes_.push_back(static_cast<unsigned char>(v));
    bytes_.push_back(static_cast<unsigned char>(v >> 8));
    return *this;
  }
  Record& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  Record& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  Record& text(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

std::uint32_t Fit32(std::uint64_t v) {
  return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

// MS-DOS date and time (APPNOTE 4.4.6): two-second steps, years from 1980. A year the
// fields cannot hold gives 0 for both.
struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

DosStamp ToDos(const LocalDateTime& t) {
  if (t.year < 1980 || t.year > 2107) return {};
  DosStamp s;
  s.time = static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  s.date = static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  return s;
}

std::string EntryName(const std::string& sourcePath) {
#ifdef _WIN32
  const std::size_t cut = sourcePath.find_last_of("/\\:");
#else
  const std::size_t cut = sourcePath.find_last_of('/');
#endif
  return cut == std::string::npos ? sourcePath : sourcePath.substr(cut + 1);
}

// One raw Deflate stream, ended in its destructor.
class Deflater {
 public:
  Deflater() {
    // Negative window bits: a raw stream without zlib's header and trailer, as the
    // format's method 8 wants (APPNOTE 4.4.5).
    if (deflateInit2(&stream_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw Error(std::string("Cannot start the Deflate compression: ") +
                  (stream_.msg ? stream_.msg : "zlib error"));
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

// The entry's data: read, counted, compressed and appended. Returns the compressed size.
struct DataFigures {
  std::uint32_t crc = 0;
  std::uint64_t originalSize = 0;
  std::uint64_t compressedSize = 0;
};

DataFigures StreamData(InputFile& source, ArchiveOutput& archive) {
  std::vector<unsigned char> in(kChunkSize), out(kChunkSize);
  Deflater deflater;
  z_stream& z = deflater.stream();
  DataFigures figures;
  figures.crc = static_cast<std::uint32_t>(crc32(0, Z_NULL, 0));

  bool atEnd = false;
  while (!atEnd) {
    const std::size_t n = source.read(in.data(), in.size());
    atEnd = n == 0;
    figures.originalSize += n;
    figures.crc = static_cast<std::uint32_t>(crc32(figures.crc, in.data(), static_cast<uInt>(n)));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    const int flush = atEnd ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw Error("Deflate compression failed.");
      const std::size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        archive.append(out.data(), produced);
        figures.compressedSize += produced;
      }
    } while (z.avail_out == 0 || (atEnd && rc != Z_STREAM_END));
  }
  return figures;
}

void WriteArchive(ArchiveOutput& archive, InputFile& source, const ZipWriteOptions& options) {
  const std::string name = EntryName(source.path());
  if (name.size() > 0xFFFF) throw Error("The file name is too long for a ZIP archive.");
  const auto nameLength = static_cast<std::uint16_t>(name.size());
  const bool zip64 = options.forceZip64 || EntryNeedsZip64(source.size(), name.size());
  const std::uint16_t needed = zip64 ? kVersionZip64 : kVersionDeflate;
  const DosStamp stamp = ToDos(source.lastWriteTime());

  // Local header (APPNOTE 4.3.7): CRC and sizes are zero for now and patched below.
  // With ZIP64 both 32-bit sizes say "see the extra field", which then holds both
  // (APPNOTE 4.5.3 requires both in a local header).
  Record local;
  local.u32(kLocalHeaderSignature).u16(needed).u16(kFlagUtf8Name).u16(kMethodDeflate);
  local.u16(stamp.time).u16(stamp.date).u32(0);
  local.u32(zip64 ? kMax32 : 0).u32(zip64 ? kMax32 : 0);
  local.u16(nameLength).u16(zip64 ? kLocalZip64ExtraSize : 0).text(name);
  if (zip64) local.u16(kZip64ExtraTag).u16(16).u64(0).u64(0);
  archive.append(local.data(), local.size());

  const DataFigures data = StreamData(source, archive);
  if (!zip64 && (data.originalSize >= kMax32 || data.compressedSize >= kMax32))
    throw Error("The file \"" + source.path() + "\" grew while it was being packed.");

  Record crc;
  crc.u32(data.crc);
  archive.overwrite(14, crc.data(), crc.size());
  if (zip64) {
    Record sizes;
    sizes.u64(data.originalSize).u64(data.compressedSize);
    archive.overwrite(kLocalHeaderSize + name.size() + 4, sizes.data(), sizes.size());
  } else {
    Record sizes;
    sizes.u32(static_cast<std::uint32_t>(data.compressedSize))
        .u32(static_cast<std::uint32_t>(data.originalSize));
    archive.overwrite(18, sizes.data(), sizes.size());
  }

  // Central directory header (APPNOTE 4.3.12). The local header starts at offset 0,
  // which always fits, so the ZIP64 field carries the two sizes only (APPNOTE 4.5.3).
  const std::uint64_t centralStart = local.size() + data.compressedSize;
  Record central;
  central.u32(kCentralHeaderSignature).u16(kMadeByDos20).u16(needed).u16(kFlagUtf8Name);
  central.u16(kMethodDeflate).u16(stamp.time).u16(stamp.date).u32(data.crc);
  central.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(data.compressedSize));
  central.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(data.originalSize));
  central.u16(nameLength).u16(zip64 ? 20 : 0).u16(0);            // extra length, comment length
  central.u16(0).u16(0).u32(source.windowsAttributes()).u32(0);  // disk, internal, external, offset
  central.text(name);
  if (zip64) central.u16(kZip64ExtraTag).u16(16).u64(data.originalSize).u64(data.compressedSize);
  archive.append(central.data(), central.size());

  const std::uint64_t centralSize = central.size();
  const std::uint64_t centralEnd = centralStart + centralSize;
  if (zip64 || centralStart >= kMax32) {
    // ZIP64 end of central directory record and its locator (APPNOTE 4.3.14, 4.3.15).
    Record end64;
    end64.u32(kZip64EndSignature).u64(44).u16(kMadeByDos20).u16(kVersionZip64);
    end64.u32(0).u32(0).u64(1).u64(1).u64(centralSize).u64(centralStart);
    end64.u32(kZip64LocatorSignature).u32(0).u64(centralEnd).u32(1);
    archive.append(end64.data(), end64.size());
  }
  // End of central directory record (APPNOTE 4.3.16); no comment.
  Record end;
  end.u32(kEndSignature).u16(0).u16(0).u16(1).u16(1);
  end.u32(Fit32(centralSize)).u32(Fit32(centralStart)).u16(0);
  archive.append(end.data(), end.size());
  archive.finish();
}

}  // namespace

bool EntryNeedsZip64(std::uint64_t sourceSize, std::size_t nameLength) {
  // zlib's bound for Deflate with a 15-bit window and memory level 8 (deflateBound),
  // counted in 64 bits: stored blocks for incompressible data cost 5 bytes per 64 KiB,
  // well inside the 1/4096 + 1/16384 of the bound. 64 bytes of slack on top.
  const std::uint64_t worstCompressed =
      sourceSize + (sourceSize >> 12) + (sourceSize >> 14) + (sourceSize >> 25) + 7 + 64;
  const std::uint64_t largest = worstCompressed > sourceSize ? worstCompressed : sourceSize;
  // The central directory starts after the local header and the data; its offset
  // must fit as well.
  return largest + kLocalHeaderSize + nameLength >= kMax32;
}

// ---- ArchiveFile ----

ArchiveFile::ArchiveFile(const std::string& path) : file_(std::make_unique<OutputFile>(path)) {}
ArchiveFile::~ArchiveFile() = default;

void ArchiveFile::append(const void* data, std::size_t size) { file_->write(data, size); }

void ArchiveFile::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
  file_->writeAt(offset, data, size);
}

void ArchiveFile::finish() { file_->close(); }

void ArchiveFile::discard() noexcept { file_->remove(); }

// ---- the writer ----

void CompactarArquivo(ArchiveOutput& archive, const std::string& sourcePath,
                      const ZipWriteOptions& options) {
  try {
    InputFile source(sourcePath);
    WriteArchive(archive, source, options);
  } catch (...) {
    archive.discard();
    throw;
  }
}

void CompactarArquivo(const std::string& archivePath, const std::string& sourcePath) {
  // The source first: a dump file that is missing leaves no empty archive behind.
  InputFile source(sourcePath);
  ArchiveFile archive(archivePath);
  try {
    WriteArchive(archive, source, {});
  } catch (...) {
    archive.discard();
    throw;
  }
}

}  // namespace mirevo
