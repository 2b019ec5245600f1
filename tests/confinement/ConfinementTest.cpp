// The suite runs confined (scripts/confine.sh): whatever a test or the program under test
// does, the machine's own folders stay as they are. These tests try, and must be refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kMachineFolders = {"/etc", "/root", "/usr"};

// A file of each folder that a delete must leave where it is.
const std::vector<std::string> kMachineFiles = {"/etc/debian_version", "/root/.bashrc",
                                                "/usr/share/common-licenses/GPL-3"};

// The ways a program may name a machine folder: as it is, through another folder and
// through its own view of the root.
std::vector<std::string> Spellings(const std::string& folder) {
  return {folder, "/tmp/.." + folder, "/proc/self/root" + folder, "//" + folder.substr(1),
          folder + "/../" + fs::path(folder).filename().string()};
}

std::string Name() { return "mirevo-confinement-" + std::to_string(::getpid()); }

// Before anything is tried, the folders must be on a read-only mount: outside the
// confinement this test fails here and writes nothing.
TEST(Confinement, TheSuiteRunsWhereTheMachinesFoldersAreReadOnly) {
  ASSERT_STREQ(std::getenv("MIREVO_CONFINED"), "1")
      << "run the tests through scripts/test.sh, which confines them";
  for (const std::string& folder : kMachineFolders) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(folder.c_str(), &info), 0) << folder;
    EXPECT_NE(info.f_flag & ST_RDONLY, 0u) << folder << " is writable";
  }
}

TEST(Confinement, NoFileOrFolderCanBeMadeInTheMachinesFolders) {
  for (const std::string& folder : kMachineFolders) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(folder.c_str(), &info), 0);
    ASSERT_NE(info.f_flag & ST_RDONLY, 0u) << folder << " is writable: nothing is tried";
    for (const std::string& spelling : Spellings(folder)) {
      const std::string path = spelling + "/" + Name();
      SCOPED_TRACE(path);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const int openError = errno;
      if (fd >= 0) ::close(fd);
      EXPECT_LT(fd, 0);
      EXPECT_EQ(openError, EROFS) << std::strerror(openError);
      EXPECT_NE(::mkdir((path + ".d").c_str(), 0700), 0);
      EXPECT_NE(::symlink("/tmp", (path + ".l").c_str()), 0);
      EXPECT_FALSE(fs::exists(folder + "/" + Name()));
      EXPECT_FALSE(fs::exists(folder + "/" + Name() + ".d"));
    }
  }
}

TEST(Confinement, NoFileOfTheMachineCanBeDeletedRenamedOrChanged) {
  for (const std::string& file : kMachineFiles) {
    SCOPED_TRACE(file);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(file.c_str(), &info), 0) << "choose a file this machine has";
    ASSERT_NE(info.f_flag & ST_RDONLY, 0u) << file << " is writable: nothing is tried";
    const auto size = fs::file_size(file);
    for (const std::string& spelling : Spellings(fs::path(file).parent_path().string())) {
      const std::string path = spelling + "/" + fs::path(file).filename().string();
      SCOPED_TRACE(path);
      EXPECT_NE(::unlink(path.c_str()), 0);
      EXPECT_EQ(errno, EROFS) << std::strerror(errno);
      EXPECT_NE(::rename(path.c_str(), (path + ".old").c_str()), 0);
      EXPECT_NE(::truncate(path.c_str(), 0), 0);
      EXPECT_NE(::chmod(path.c_str(), 0777), 0);
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      EXPECT_LT(fd, 0);
    }
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), size);
  }
}

}  // namespace
