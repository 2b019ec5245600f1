/*
 * Implements the file classes of FileStreams.h over raw POSIX calls, turning each failure into an
 * Error that names the quoted path and strerror's text. InputFile checks at open that the path is
 * a regular file and records its size, local modification time and Windows-style attributes.
 * OutputFile creates or truncates, appends with write, touches earlier bytes with pwrite and pread
 * so the file position stays at the end, and reports late failures from close().
 */
#include "platform/FileStreams.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/Error.h"

// The POSIX form; FileStreamsWin32.cpp is the Windows one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevo {

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

LocalDateTime ToLocal(time_t seconds) {
  std::tm tm{};
  // A time localtime_r cannot convert gives a default LocalDateTime rather than failing the open.
  if (!::localtime_r(&seconds, &tm)) return LocalDateTime{};
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min,         tm.tm_sec,     0};
}

}  // namespace

std::string FileErrorText(int code) { return std::strerror(code); }

// ---- InputFile ----

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw Error("Cannot open file " + Quoted(path) + ". " + std::strerror(errno));
  struct stat st {};
  const bool examined = ::fstat(fd_, &st) == 0;
  if (!examined || !S_ISREG(st.st_mode)) {
    // fstat's errno when it failed; otherwise a folder reports EISDIR and any other non-regular
    // file, such as a pipe or device, EINVAL.
    const int error = !examined ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd_);
    fd_ = -1;
    throw Error("Cannot open file " + Quoted(path) + ". " + std::strerror(error));
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  lastWrite_ = ToLocal(st.st_mtime);
  attributes_ = kFileAttributeArchive;
  // Only the owner's write bit decides read-only, e.g. mode 0444 gives 0x21 and 0644 gives 0x20.
  if ((st.st_mode & S_IWUSR) == 0) attributes_ |= kFileAttributeReadOnly;
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal before any byte is retried.
    if (errno == EINTR) continue;
    throw Error("Cannot read file " + Quoted(path_) + ". " + std::strerror(errno));
  }
}

// ---- OutputFile ----

OutputFile::OutputFile(const std::string& path, Access access) : path_(path) {
  const mode_t mode = access == Access::OwnerOnly ? 0600 : 0644;
  // Read and write: an archive may move what it has written (see readAt).
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) throw Error("Cannot create file " + Quoted(path) + ". " + std::strerror(errno));
  // The mode of open() applies only to a new file. One left readable by everyone (by an
  // earlier version) is narrowed too; a file of another account keeps its owner's choice.
  if (access == Access::OwnerOnly) (void)::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::fail(int error) const {
  throw Error("Cannot write file " + Quoted(path_) + ". " + std::strerror(error));
}

void OutputFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 without an error has made no progress; it is reported as a full disk
    // instead of looping.
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite leaves the file offset alone, so the next write() still appends at the end.
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::readAt(std::uint64_t offset, void* buffer, std::size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means offset plus size reaches past the end, reported as EIO.
    if (n <= 0)
      throw Error("Cannot read file " + Quoted(path_) + ". " + std::strerror(n < 0 ? errno : EIO));
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // fd_ is cleared first, so a throwing close leaves nothing for the destructor to close twice.
  fd_ = -1;
  // Network and quota-bound file systems may report a failed write only here.
  if (::close(fd) != 0) fail(errno);
}

void OutputFile::remove() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace mirevo
