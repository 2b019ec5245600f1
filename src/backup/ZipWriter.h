#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mirevo {

class OutputFile;

// Where the bytes of an archive go: appended in order, with the local header patched
// once the entry's sizes are known. Tests put a device here that fails after N bytes.
class ArchiveOutput {
 public:
  virtual ~ArchiveOutput() = default;
  // Both raise Error when the bytes cannot be written.
  virtual void append(const void* data, std::size_t size) = 0;
  virtual void overwrite(std::uint64_t offset, const void* data, std::size_t size) = 0;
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
  void finish() override;
  void discard() noexcept override;

 private:
  std::unique_ptr<OutputFile> file_;
};

struct ZipWriteOptions {
  // Writes the ZIP64 fields even when every size fits in 32 bits (tests use it to prove
  // the ZIP64 layout without packing 4 GiB).
  bool forceZip64 = false;
};

// Packs one file into a new ZIP archive (PKWARE APPNOTE 6.3.x) with exactly one entry:
// - name: the file's name without its folder, UTF-8, general-purpose flag bit 11;
// - method 8, a raw Deflate stream of zlib level 6, 15-bit window, memory level 8;
// - CRC-32 and sizes counted while streaming, then written into the local header (no
//   data descriptor) and the central directory;
// - time stamp: the file's last-write time in local time as DOS date and time, 0 when
//   the year is outside 1980 to 2107; external attributes: the Windows file attributes;
// - version needed 20, or 45 with ZIP64 extra fields and end records when the entry is
//   too large for 32-bit fields; version made by 20, host 0 (MS-DOS); no comment.
// Memory stays the same whatever the file's size. The source is opened before the
// archive is created; any failure raises Error and leaves no archive behind.
void CompactarArquivo(const std::string& archivePath, const std::string& sourcePath);

// The same into any output (which the writer discards when it fails).
void CompactarArquivo(ArchiveOutput& archive, const std::string& sourcePath,
                      const ZipWriteOptions& options = {});

// Whether an entry whose source has this size, under a name of this length, is written
// with ZIP64 fields. Sizes are known only at the end, but the local header comes first,
// so the choice rests on the largest compressed size Deflate can produce for the input
// (a little above the input for data that does not compress), with room for the header.
bool EntryNeedsZip64(std::uint64_t sourceSize, std::size_t nameLength);

}  // namespace mirevo
