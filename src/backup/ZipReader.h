#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mirevo {

// What a whole entry of a ZIP archive proved to hold.
struct ZipEntryContents {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

// Reads a ZIP archive (PKWARE APPNOTE 6.3.x) from start to end as a stream, the way the
// copies are read back from the store or through a decryption: each entry's local header,
// its data inflated (method 8) or stored (method 0) and handed to the sink as it comes,
// its CRC-32 and both sizes checked against the local header, then the central directory
// checked against what was read and the end records (ZIP64 ones included) against the
// central directory, with nothing after them. Entries whose sizes follow their data (flag
// bit 3), encrypted entries and other methods are refused, since no copy is written so.
// Raises Error naming the entry and what is wrong; the sink may have been handed bytes by
// then, and the caller discards them.
using ZipSource = std::function<std::size_t(void* buffer, std::size_t size)>;
using ZipEntrySink = std::function<void(const std::string& entry, const char* data, std::size_t size)>;
std::vector<ZipEntryContents> ReadZipStream(const ZipSource& source, const ZipEntrySink& sink);

}  // namespace mirevo
