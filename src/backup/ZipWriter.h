#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Clock.h"

namespace mirevo {

class OutputFile;

// Where the bytes of an archive go: appended in order, with the local header patched
// once the entry's sizes are known. Tests put a device here that fails after N bytes.
class ArchiveOutput {
 public:
  virtual ~ArchiveOutput() = default;
  // All three raise Error when the bytes cannot be written.
  virtual void append(const void* data, std::size_t size) = 0;
  virtual void overwrite(std::uint64_t offset, const void* data, std::size_t size) = 0;
  // Moves every byte from offset to the end `size` bytes further, leaving a gap there
  // (whose bytes the caller then overwrites).
  virtual void openGap(std::uint64_t offset, std::size_t size) = 0;
  // Everything is written; raises Error when the last bytes do not reach their place.
  virtual void finish() = 0;
  // The archive failed: whatever was written is removed. Never raises.
  virtual void discard() noexcept = 0;
};

// An archive file on disk, created anew (a file of the same name is replaced).
class ArchiveFile final : public ArchiveOutput {
 public:
  explicit ArchiveFile(const std::string& path);  // raises Error when it cannot be created
  ~ArchiveFile() override;
  void append(const void* data, std::size_t size) override;
  void overwrite(std::uint64_t offset, const void* data, std::size_t size) override;
  void openGap(std::uint64_t offset, std::size_t size) override;
  void finish() override;
  void discard() noexcept override;

 private:
  std::unique_ptr<OutputFile> file_;
  std::uint64_t size_ = 0;
};

// The compressor of the Deflate blocks, chosen when the program is built: libdeflate or
// zlib, its level and the default block size for it (docs/DECISIONS.md). libdeflate's
// level 5 takes about 0.35x the processor time of zlib's level 6 for an archive about
// 0.96x as large; its blocks stand alone: at 1 MiB the archive is about 0.3 % larger than
// one stream over the whole input. zlib's blocks read the 32 KiB before them as their
// dictionary: at 512 KiB that costs about 2 % less processor time than at 128 KiB, and the
// archive is no larger.
#ifdef MIREVO_WITH_LIBDEFLATE
inline constexpr const char* kDeflateCompressor = "libdeflate";
inline constexpr int kDeflateLevel = 5;
inline constexpr std::size_t kDefaultDeflateBlockSize = 1024 * 1024;
#else
inline constexpr const char* kDeflateCompressor = "zlib";
inline constexpr int kDeflateLevel = 6;
inline constexpr std::size_t kDefaultDeflateBlockSize = 512 * 1024;
#endif

struct ZipWriteOptions {
  // Writes the ZIP64 fields even when every size fits in 32 bits (tests use it to prove
  // the ZIP64 layout without packing 4 GiB).
  bool forceZip64 = false;
  // Input bytes per Deflate block, each compressed on its own thread (at least 32 KiB);
  // 0: kDefaultDeflateBlockSize.
  std::size_t blockSize = 0;
  // Compressing threads; 0: one per processor of the machine (at most 16).
  unsigned threads = 0;
  // Blocks handed to the threads and not yet written, at most; 0: four per thread and
  // two, at most 32 and at most as many as hold 24 MiB of input (each block also holds
  // its compressed form, so 48 MiB at worst, for input that does not compress).
  std::size_t blocksInFlight = 0;
};

// What the entry records of its file: the last-write time in local time and the
// Windows file attributes.
struct EntryFacts {
  LocalDateTime lastWrite;
  std::uint32_t attributes = 0x20;  // archive
};

// The facts of a file as it stands now; raises Error when it cannot be opened.
EntryFacts EntryFactsOf(const std::string& path);

// Writes a ZIP archive (PKWARE APPNOTE 6.3.x) of exactly one entry from bytes handed
// to it in order, and packs them while they arrive:
// - name: given, UTF-8, general-purpose flag bit 11;
// - method 8: one raw Deflate stream at kDeflateLevel (32 KiB window), made of independent
//   pieces. The input is cut into blocks; each is compressed on a worker thread (by
//   libdeflate as a stream of its own; by zlib with the last 32 KiB before it as its
//   preset dictionary) and ends on a byte boundary with an empty non-final stored block,
//   except the last one, which ends the stream (see DeflateJoin.h). The pieces are
//   written in order; the CRC-32 is combined from the blocks' own;
// - CRC-32 and sizes go into the local header when the entry ends (no data descriptor)
//   and into the central directory;
// - time stamp: the last-write time given at the end as DOS date and time, 0 when the
//   year is outside 1980 to 2107; external attributes: the Windows file attributes;
// - version needed 20; or 45 with ZIP64 extra fields and end records when a size or an
//   offset does not fit in 32 bits, which is known only at the end: the data then moves
//   20 bytes on to make room for the local header's ZIP64 field. Version made by 20,
//   host 0 (MS-DOS); no comment.
// The blocks in flight are bounded, so memory stays the same whatever the input's size
// (write() waits for the oldest block when the bound is reached).
// Any failure raises Error and discards the archive; so does destruction before finish().
class ZipStreamWriter {
 public:
  // Writes the local header's first form; raises Error.
  ZipStreamWriter(ArchiveOutput& archive, const std::string& entryName,
                  const ZipWriteOptions& options = {});
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  void write(const void* data, std::size_t size);
  // The input has ended: the last block, the final local header, the central directory
  // and the end records.
  void finish(const EntryFacts& facts);
  // Stops the threads and discards the archive. Never raises.
  void abandon() noexcept;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;  // none once finished or abandoned
  ArchiveOutput* archive_ = nullptr;
};

// An archive packed from bytes that arrive while their source file is being written,
// under a temporary name beside its final one. It gets its final name only once it is
// complete; until then (and whenever it fails) nothing stands under that name.
class StreamedArchive {
 public:
  // Creates the temporary file (a file of that name is replaced); raises Error.
  StreamedArchive(const std::string& temporaryPath, const std::string& entryName,
                  const ZipWriteOptions& options = {});
  // Removes the temporary file unless the archive was completed.
  ~StreamedArchive();
  StreamedArchive(const StreamedArchive&) = delete;
  StreamedArchive& operator=(const StreamedArchive&) = delete;

  void write(const void* data, std::size_t size);
  // Completes the entry with the facts that the source file has now and renames the
  // archive to finalPath, replacing a file of that name. Raises Error (nothing stays).
  void complete(const std::string& sourcePath, const std::string& finalPath);
  // Removes whatever was written; never raises.
  void abandon() noexcept;

 private:
  std::string temporaryPath_;
  std::unique_ptr<ArchiveFile> file_;
  std::unique_ptr<ZipStreamWriter> writer_;
  bool done_ = false;
};

// Packs one file into a new ZIP archive as ZipStreamWriter does, the entry named as the
// file without its folder, with the file's time and attributes. The source is opened
// before the archive is created; any failure raises Error and leaves no archive behind.
void CompactarArquivo(const std::string& archivePath, const std::string& sourcePath);

// The same into any output (which the writer discards when it fails).
void CompactarArquivo(ArchiveOutput& archive, const std::string& sourcePath,
                      const ZipWriteOptions& options = {});

// Whether an entry of these sizes, under a name of this length, needs ZIP64 fields:
// when a size, or the offset of the central directory after it, does not fit in the
// 32-bit fields (whose all-ones value means "see the ZIP64 field").
bool EntryNeedsZip64(std::uint64_t originalSize, std::uint64_t compressedSize,
                     std::size_t nameLength);

}  // namespace mirevo
