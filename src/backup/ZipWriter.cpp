#include "backup/ZipWriter.h"

#include <zlib.h>

#ifdef MIREVO_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/DeflateJoin.h"
#include "core/Error.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"
#include "platform/ThreadPriority.h"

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
// Deflate looks back at most 32 KiB (RFC 1951, 2): a block primed with the 32 KiB before
// it finds every match that one stream over the whole input would.
constexpr std::size_t kWindowSize = 32 * 1024;
constexpr unsigned kMostThreads = 16;
constexpr std::size_t kMostInputInFlight = 24 * 1024 * 1024;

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

// One piece of the input and, once a worker has been at it, its compressed form.
// Blocks are reused, so their buffers keep their size.
struct Block {
  std::vector<unsigned char> input;
  std::size_t inputSize = 0;
  std::vector<unsigned char> dictionary;    // zlib only: the input's last 32 KiB before this block
  std::unique_ptr<unsigned char[]> output;  // left uninitialised: pages never written cost nothing
  std::size_t outputCapacity = 0;
  std::size_t outputSize = 0;
  std::uint32_t crc = 0;
  bool last = false;
  bool done = false;
  std::string error;
};

#ifdef MIREVO_WITH_LIBDEFLATE

// libdeflate's compressor: each block becomes a whole raw Deflate stream of its
// own (libdeflate has neither a dictionary nor a flush), turned into a non-final piece that
// ends on a byte boundary unless it is the last. Deflate matches reach back 32 KiB at most,
// so a block loses only the matches into the block before it.
class BlockCompressor {
 public:
  static constexpr bool kUsesDictionary = false;

  BlockCompressor() : compressor_(libdeflate_alloc_compressor(kDeflateLevel)) {
    if (!compressor_) throw Error("Cannot start the Deflate compression: out of memory.");
  }
  ~BlockCompressor() { libdeflate_free_compressor(compressor_); }
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  static std::size_t OutputBound(std::size_t inputSize) {
    return libdeflate_deflate_compress_bound(nullptr, inputSize) + kDeflatePieceEndRoom;
  }

  void compress(Block& b) {
    b.crc = libdeflate_crc32(0, b.input.data(), b.inputSize);
    if (b.inputSize == 0) {
      // Only the last block can be empty (an empty input, or one of whole blocks): it
      // ends the stream as zlib ends one, with an empty final block of fixed codes (RFC
      // 1951, 3.2.6: BFINAL 1, BTYPE 01, end of block 0000000), where libdeflate would
      // write a stored one three bytes longer.
      b.output[0] = 0x03;
      b.output[1] = 0x00;
      b.outputSize = 2;
      return;
    }
    b.outputSize =
        libdeflate_deflate_compress(compressor_, b.input.data(), b.inputSize, b.output.get(),
                                    b.outputCapacity - kDeflatePieceEndRoom);
    if (b.outputSize == 0) throw Error("Deflate compression failed.");
    if (!b.last) b.outputSize = EndDeflatePieceOnByte(b.output.get(), b.outputSize);
  }

 private:
  libdeflate_compressor* compressor_;
};

#else

// zlib's raw Deflate stream of the format's parameters: each block primed with the 32 KiB
// before it as its preset dictionary and ended on a byte boundary by a sync flush, or
// ending the stream when it is the last.
class BlockCompressor {
 public:
  static constexpr bool kUsesDictionary = true;

  BlockCompressor() {
    // Negative window bits: a raw stream without zlib's header and trailer, as the
    // format's method 8 wants (APPNOTE 4.4.5).
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw Error(std::string("Cannot start the Deflate compression: ") +
                  (z_.msg ? z_.msg : "zlib error"));
  }
  ~BlockCompressor() { deflateEnd(&z_); }
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  static std::size_t OutputBound(std::size_t inputSize) {
    // deflateBound's figure for one stream, and the sync flush's empty stored block.
    return inputSize + inputSize / 8 + 1024;
  }

  void compress(Block& b) {
    b.crc = static_cast<std::uint32_t>(crc32(0, b.input.data(), static_cast<uInt>(b.inputSize)));
    if (deflateReset(&z_) != Z_OK) throw Error("Deflate compression failed.");
    if (!b.dictionary.empty() &&
        deflateSetDictionary(&z_, b.dictionary.data(), static_cast<uInt>(b.dictionary.size())) !=
            Z_OK)
      throw Error("Deflate compression failed.");
    z_.next_in = b.input.data();
    z_.avail_in = static_cast<uInt>(b.inputSize);
    z_.next_out = b.output.get();
    z_.avail_out = static_cast<uInt>(b.outputCapacity);
    const int rc = deflate(&z_, b.last ? Z_FINISH : Z_SYNC_FLUSH);
    // The bound leaves room for all of it: anything left over is a fault.
    if (rc == Z_STREAM_ERROR || z_.avail_in != 0 || z_.avail_out == 0 ||
        (b.last && rc != Z_STREAM_END))
      throw Error("Deflate compression failed.");
    b.outputSize = b.outputCapacity - z_.avail_out;
  }

 private:
  z_stream z_{};
};

#endif

unsigned ThreadCount(const ZipWriteOptions& options) {
  unsigned n = options.threads ? options.threads : std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMostThreads);
}

}  // namespace

// ---- ZipStreamWriter ----

class ZipStreamWriter::Impl {
 public:
  Impl(ArchiveOutput& archive, const std::string& name, const ZipWriteOptions& options)
      : archive_(archive),
        name_(name),
        options_(options),
        blockSize_(std::max(options.blockSize ? options.blockSize : kDefaultDeflateBlockSize,
                            kWindowSize)),
        // A deep queue keeps every thread busy while the oldest block is written, and
        // bridges the moments when the thread that feeds them is kept off the processor.
        mostInFlight_(options.blocksInFlight
                          ? options.blocksInFlight
                          : std::max<std::size_t>(
                                2, std::min<std::size_t>({4 * ThreadCount(options) + 2, 32,
                                                          kMostInputInFlight / blockSize_}))) {
    if (name_.size() > 0xFFFF) throw Error("The file name is too long for a ZIP archive.");
    // The local header's first form; its final form replaces it at the end.
    const Record local = LocalHeader(false, 0, {}, 0, 0);
    archive_.append(local.data(), local.size());
    const unsigned threads = ThreadCount(options);
    try {
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      stopWorkers();
      throw Error(std::string("Cannot start a compressing thread: ") + e.what());
    }
  }

  ~Impl() { stopWorkers(); }

  void write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (!current_) current_ = spareBlock();
      const std::size_t take = std::min(size, blockSize_ - current_->inputSize);
      std::memcpy(current_->input.data() + current_->inputSize, data, take);
      current_->inputSize += take;
      data += take;
      size -= take;
      if (current_->inputSize == blockSize_) submit(false);
    }
  }

  void finish(const EntryFacts& facts) {
    if (!current_) current_ = spareBlock();
    submit(true);
    while (!inFlight_.empty()) writeOldest();
    stopWorkers();

    const bool zip64 = options_.forceZip64 || EntryNeedsZip64(original_, compressed_, name_.size());
    const std::uint16_t needed = zip64 ? kVersionZip64 : kVersionDeflate;
    const DosStamp stamp = ToDos(facts.lastWrite);
    const Record local = LocalHeader(zip64, crc_, stamp, original_, compressed_);
    // The first form had no extra field: the data moves on to make room for it.
    if (zip64) archive_.openGap(kLocalHeaderSize + name_.size(), kLocalZip64ExtraSize);
    archive_.overwrite(0, local.data(), local.size());

    // Central directory header (APPNOTE 4.3.12). The local header starts at offset 0,
    // which always fits, so the ZIP64 field carries the two sizes only (APPNOTE 4.5.3).
    const auto nameLength = static_cast<std::uint16_t>(name_.size());
    const std::uint64_t centralStart = local.size() + compressed_;
    Record central;
    central.u32(kCentralHeaderSignature).u16(kMadeByDos20).u16(needed).u16(kFlagUtf8Name);
    central.u16(kMethodDeflate).u16(stamp.time).u16(stamp.date).u32(crc_);
    central.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(compressed_));
    central.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(original_));
    central.u16(nameLength).u16(zip64 ? 20 : 0).u16(0);  // extra length, comment length
    central.u16(0).u16(0).u32(facts.attributes).u32(0);  // disk, internal, external, offset
    central.text(name_);
    if (zip64) central.u16(kZip64ExtraTag).u16(16).u64(original_).u64(compressed_);
    archive_.append(central.data(), central.size());

    const std::uint64_t centralSize = central.size();
    const std::uint64_t centralEnd = centralStart + centralSize;
    if (zip64) {
      // ZIP64 end of central directory record and its locator (APPNOTE 4.3.14, 4.3.15).
      Record end64;
      end64.u32(kZip64EndSignature).u64(44).u16(kMadeByDos20).u16(kVersionZip64);
      end64.u32(0).u32(0).u64(1).u64(1).u64(centralSize).u64(centralStart);
      end64.u32(kZip64LocatorSignature).u32(0).u64(centralEnd).u32(1);
      archive_.append(end64.data(), end64.size());
    }
    // End of central directory record (APPNOTE 4.3.16); no comment.
    Record end;
    end.u32(kEndSignature).u16(0).u16(0).u16(1).u16(1);
    end.u32(Fit32(centralSize)).u32(Fit32(centralStart)).u16(0);
    archive_.append(end.data(), end.size());
    archive_.finish();
  }

  void stopWorkers() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    workAvailable_.notify_all();
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
  }

 private:
  // Local header (APPNOTE 4.3.7). With ZIP64 both 32-bit sizes say "see the extra
  // field", which then holds both (APPNOTE 4.5.3 requires both in a local header).
  Record LocalHeader(bool zip64, std::uint32_t crc, DosStamp stamp, std::uint64_t original,
                     std::uint64_t compressed) const {
    Record local;
    local.u32(kLocalHeaderSignature).u16(zip64 ? kVersionZip64 : kVersionDeflate);
    local.u16(kFlagUtf8Name).u16(kMethodDeflate).u16(stamp.time).u16(stamp.date).u32(crc);
    local.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(compressed));
    local.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(original));
    local.u16(static_cast<std::uint16_t>(name_.size())).u16(zip64 ? kLocalZip64ExtraSize : 0);
    local.text(name_);
    if (zip64) local.u16(kZip64ExtraTag).u16(16).u64(original).u64(compressed);
    return local;
  }

  std::unique_ptr<Block> spareBlock() {
    if (!spare_.empty()) {
      std::unique_ptr<Block> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    auto b = std::make_unique<Block>();
    b->input.resize(blockSize_);
    b->outputCapacity = BlockCompressor::OutputBound(blockSize_);
    b->output.reset(new unsigned char[b->outputCapacity]);
    return b;
  }

  // Hands the current block to the workers, with the window before it as its
  // dictionary, then writes what is done (waiting for the oldest block at the bound).
  void submit(bool last) {
    Block* b = current_.get();
    b->last = last;
    b->done = false;
    b->error.clear();
    if (BlockCompressor::kUsesDictionary) {
      b->dictionary.swap(nextDictionary_);
      const std::size_t keep = std::min(b->inputSize, kWindowSize);
      nextDictionary_.assign(b->input.data() + b->inputSize - keep, b->input.data() + b->inputSize);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inFlight_.push_back(std::move(current_));
      jobs_.push_back(b);
    }
    workAvailable_.notify_one();
    while (!inFlight_.empty() && (oldestDone() || inFlight_.size() >= mostInFlight_)) writeOldest();
  }

  bool oldestDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_.front()->done;
  }

  // Waits for the oldest block and appends its piece of the stream.
  void writeOldest() {
    Block* b = inFlight_.front().get();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      blockDone_.wait(lock, [b] { return b->done; });
    }
    if (!b->error.empty()) throw Error(b->error);
    archive_.append(b->output.get(), b->outputSize);
    crc_ =
        static_cast<std::uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->inputSize)));
    original_ += b->inputSize;
    compressed_ += b->outputSize;
    b->inputSize = 0;
    std::unique_ptr<Block> done = std::move(inFlight_.front());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inFlight_.pop_front();
    }
    spare_.push_back(std::move(done));
  }

  void work() {
    // Compressing may lag behind: the queue of blocks absorbs it. The window's thread and
    // the thread that feeds the queue (it reads the dump tool's output, which must not
    // stall) go first whenever they have something to do.
    LowerThisThreadPriority();
    std::unique_ptr<BlockCompressor> compressor;
    std::string startError;
    try {
      compressor = std::make_unique<BlockCompressor>();
    } catch (const std::exception& e) {
      startError = e.what();
    }
    for (;;) {
      Block* b = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        workAvailable_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        b = jobs_.front();
        jobs_.pop_front();
      }
      std::string error = startError;
      if (compressor) {
        try {
          compressor->compress(*b);
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        b->error = std::move(error);
        b->done = true;
      }
      blockDone_.notify_all();
    }
  }

  ArchiveOutput& archive_;
  const std::string name_;
  const ZipWriteOptions options_;
  const std::size_t blockSize_;
  const std::size_t mostInFlight_;

  std::mutex mutex_;
  std::condition_variable workAvailable_, blockDone_;
  std::deque<Block*> jobs_;                      // waiting for a worker, oldest first
  std::deque<std::unique_ptr<Block>> inFlight_;  // handed over, not yet written, in order
  std::vector<std::unique_ptr<Block>> spare_;
  std::unique_ptr<Block> current_;  // being filled by write()
  std::vector<unsigned char> nextDictionary_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;

  std::uint32_t crc_ = 0;
  std::uint64_t original_ = 0;
  std::uint64_t compressed_ = 0;
};

ZipStreamWriter::ZipStreamWriter(ArchiveOutput& archive, const std::string& entryName,
                                 const ZipWriteOptions& options) {
  try {
    impl_ = std::make_unique<Impl>(archive, entryName, options);
  } catch (...) {
    archive.discard();
    throw;
  }
  archive_ = &archive;
}

ZipStreamWriter::~ZipStreamWriter() { abandon(); }

void ZipStreamWriter::write(const void* data, std::size_t size) {
  if (!impl_) throw Error("The archive has already been closed.");
  try {
    impl_->write(static_cast<const unsigned char*>(data), size);
  } catch (...) {
    abandon();
    throw;
  }
}

void ZipStreamWriter::finish(const EntryFacts& facts) {
  if (!impl_) throw Error("The archive has already been closed.");
  try {
    impl_->finish(facts);
    impl_.reset();
  } catch (...) {
    abandon();
    throw;
  }
}

void ZipStreamWriter::abandon() noexcept {
  if (!impl_) return;
  impl_->stopWorkers();
  impl_.reset();
  archive_->discard();
}

bool EntryNeedsZip64(std::uint64_t originalSize, std::uint64_t compressedSize,
                     std::size_t nameLength) {
  // The central directory starts after the local header and the data; its offset
  // must fit as well (counted without the ZIP64 field, which only a ZIP64 entry has).
  return originalSize >= kMax32 || compressedSize >= kMax32 ||
         kLocalHeaderSize + nameLength + compressedSize >= kMax32;
}

EntryFacts EntryFactsOf(const std::string& path) {
  const InputFile file(path);
  return EntryFacts{file.lastWriteTime(), file.windowsAttributes()};
}

// ---- ArchiveFile ----

// The archive holds the whole database in clear, like the dump: its owner's alone.
ArchiveFile::ArchiveFile(const std::string& path)
    : file_(std::make_unique<OutputFile>(path, OutputFile::Access::OwnerOnly)) {}
ArchiveFile::~ArchiveFile() = default;

void ArchiveFile::append(const void* data, std::size_t size) {
  // At the known end rather than at the file's position, which openGap leaves behind.
  file_->writeAt(size_, data, size);
  size_ += size;
}

void ArchiveFile::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
  file_->writeAt(offset, data, size);
}

void ArchiveFile::openGap(std::uint64_t offset, std::size_t size) {
  // From the end backwards, so that no byte is overwritten before it has moved.
  std::vector<unsigned char> buffer(kChunkSize);
  std::uint64_t end = size_;
  while (end > offset) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, end - offset));
    file_->readAt(end - n, buffer.data(), n);
    file_->writeAt(end - n + size, buffer.data(), n);
    end -= n;
  }
  size_ += size;
}

void ArchiveFile::finish() { file_->close(); }

void ArchiveFile::discard() noexcept { file_->remove(); }

// ---- StreamedArchive ----

StreamedArchive::StreamedArchive(const std::string& temporaryPath, const std::string& entryName,
                                 const ZipWriteOptions& options)
    : temporaryPath_(temporaryPath), file_(std::make_unique<ArchiveFile>(temporaryPath)) {
  writer_ = std::make_unique<ZipStreamWriter>(*file_, entryName, options);
}

StreamedArchive::~StreamedArchive() { abandon(); }

void StreamedArchive::write(const void* data, std::size_t size) { writer_->write(data, size); }

void StreamedArchive::complete(const std::string& sourcePath, const std::string& finalPath) {
  try {
    writer_->finish(EntryFactsOf(sourcePath));
  } catch (...) {
    abandon();
    throw;
  }
  if (!RenameFile(temporaryPath_, finalPath)) {
    RemoveFile(temporaryPath_);
    done_ = true;
    throw Error("Cannot rename file \"" + temporaryPath_ + "\" to \"" + finalPath + "\".");
  }
  done_ = true;
}

void StreamedArchive::abandon() noexcept {
  if (done_) return;
  done_ = true;
  writer_->abandon();
}

// ---- the writer ----

namespace {

void Pack(ArchiveOutput& archive, InputFile& source, const ZipWriteOptions& options) {
  ZipStreamWriter writer(archive, EntryName(source.path()), options);
  std::vector<unsigned char> buffer(kChunkSize * 4);
  for (;;) {
    const std::size_t n = source.read(buffer.data(), buffer.size());
    if (n == 0) break;
    writer.write(buffer.data(), n);
  }
  writer.finish(EntryFacts{source.lastWriteTime(), source.windowsAttributes()});
}

}  // namespace

void CompactarArquivo(ArchiveOutput& archive, const std::string& sourcePath,
                      const ZipWriteOptions& options) {
  std::unique_ptr<InputFile> source;
  try {
    source = std::make_unique<InputFile>(sourcePath);
  } catch (...) {
    archive.discard();
    throw;
  }
  Pack(archive, *source, options);  // the writer discards the archive when it fails
}

void CompactarArquivo(const std::string& archivePath, const std::string& sourcePath) {
  // The source first: a dump file that is missing leaves no empty archive behind.
  InputFile source(sourcePath);
  ArchiveFile archive(archivePath);
  Pack(archive, source, {});
}

}  // namespace mirevo
