#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirevo {

bool ReadWholeFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  content = ss.str();
  return true;
}

std::vector<std::string> FileNamesIn(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  // Paths are UTF-8 inside the program; a u8string path says so on every platform.
  const fs::path path(std::u8string(folder.begin(), folder.end()));
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

#ifndef _WIN32

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

bool WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// The file that a path names in the end: links are followed, a relative link from the
// link's own folder, for at most as many steps as the kernel takes (40).
std::string FollowLinks(std::string path) {
  for (int step = 0; step < 40; ++step) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) break;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const std::size_t slash = path.find_last_of('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  return path;
}

bool WriteInPlace(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content);
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, const std::string& content) {
  // Through a link to the file it names: the other programs that share the file read it
  // there, and a new file in place of the link would be a private copy.
  const std::string target = FollowLinks(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A rename would replace a file that may not be written. A file whose owner may not
  // write it is read-only, as Windows' attribute is, for every account.
  if (exists && ((st.st_mode & S_IWUSR) == 0 || ::access(target.c_str(), W_OK) != 0)) {
    errno = EACCES;
    return false;
  }

  const std::string temp = target + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The folder may not be written, the file may: it is written in place then, and may
    // be left half-written by a crash, which beats not saving at all.
    return exists && WriteInPlace(target, content);
  }
  bool ok = WriteAll(fd, content);
  if (ok && exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only a privileged process may give a file away; the group it may keep when the
    // process belongs to it.
    (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  }
  // After the owner: a change of owner clears the set-id bits.
  if (ok && ::fchmod(fd, exists ? st.st_mode & 07777 : 0644) != 0) ok = false;
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

long long FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool MakeExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | 0111) == 0;
}

bool SetFileModificationTime(const std::string& path, std::int64_t unixSeconds) {
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;  // access time: as it is
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool SetFilePermissions(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode & 0777)) == 0;
}

bool SetDosAttributes(const std::string& path, unsigned attributes) {
  if ((attributes & 0x01) == 0) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::chmod(path.c_str(), st.st_mode & 07555) == 0;
}

bool CreatePrivateFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content);
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  const std::size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  name = UpperAscii(name);
  if (name.size() > 15) name.resize(15);
  return name;
}

char PathSeparator() { return '/'; }

std::string ExecutableFileName(const std::string& baseName) { return baseName; }

#endif

std::string ExecutableFolder() {
  std::string exe = ExecutablePath();
  const std::size_t slash = exe.find_last_of("/\\");
  if (slash == std::string::npos) return std::string(".") + PathSeparator();
  return exe.substr(0, slash + 1);
}

}  // namespace mirevo
