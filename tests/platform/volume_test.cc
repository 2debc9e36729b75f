// The boot volume's paths, directories and device, and the entries that name its files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/entry.h"
#include "platform/volume.h"
#include "tests/platform/storage_fixture.h"

namespace storage_test {
namespace {

using VolumeTest = StorageTest;

TEST_F(VolumeTest, ResolvesPathsUnderTheRootAndRefusesEscapes) {
  // Expected paths are built on the root that boot_volume_root() reports, not on root_, which may
  // reach the same directory through a symbolic link.
  const std::string root = boot_volume_root();
  // Only the whole component "/boot" selects the volume, so "/bootx/y" and relative paths come
  // back untouched. Below it, empty and "." components and a trailing slash drop out. A ".."
  // component is refused even where it would stay inside the root, as in "/boot/a/b/../c", whereas
  // "..b" and "..." are ordinary names.
  struct Case {
    const char* path;
    status_t status;
    std::string real;
  } cases[] = {
      {"/boot/home/config", B_OK, root + "/home/config"},
      {"/boot/", B_OK, root},
      {"/boot", B_OK, root},
      {"/boot/a//b/./c/", B_OK, root + "/a/b/c"},
      {"/boot/a/..b/...", B_OK, root + "/a/..b/..."},
      {"/bootx/y", B_OK, "/bootx/y"},
      {"/etc/passwd", B_OK, "/etc/passwd"},
      {"relative/../x", B_OK, "relative/../x"},
      {"12345", B_OK, "12345"},
      {"/boot/../x", B_BAD_VALUE, ""},
      {"/boot/..", B_BAD_VALUE, ""},
      {"/boot/a/../../etc", B_BAD_VALUE, ""},
      {"/boot/a/..", B_BAD_VALUE, ""},
      {"/boot/a/b/../c", B_BAD_VALUE, ""},
      {"", B_BAD_VALUE, ""},
  };
  for (const Case& c : cases) {
    // No case expects this text, so a call that returned B_OK without writing its result would
    // fail the comparison below.
    std::string real = "unchanged";
    EXPECT_EQ(c.status, resolve_path(c.path, &real)) << c.path;
    if (c.status == B_OK) {
      EXPECT_EQ(c.real, real) << c.path;
    }
  }
  std::string real;
  EXPECT_EQ(B_BAD_VALUE, resolve_path(nullptr, &real));
}

TEST_F(VolumeTest, RootIsCanonical) {
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, realpath(root_.c_str(), resolved));
  EXPECT_STREQ(resolved, boot_volume_root());
  // A relative or untidy spelling of the same directory gives the same root.
  ASSERT_EQ(B_OK, set_boot_volume_root((root_ + "/./").c_str()));
  EXPECT_STREQ(resolved, boot_volume_root());
}

TEST_F(VolumeTest, SetRootRefusesWhatIsNotADirectory) {
  EXPECT_EQ(B_BAD_VALUE, set_boot_volume_root(""));
  EXPECT_EQ(B_BAD_VALUE, set_boot_volume_root(nullptr));
  std::string file = temp_.File("plain");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(B_NOT_A_DIRECTORY, set_boot_volume_root(file.c_str()));
  // Looking up a name beneath a plain file fails with the same status as naming the file itself.
  EXPECT_EQ(B_NOT_A_DIRECTORY, set_boot_volume_root((file + "/below").c_str()));
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, realpath(root_.c_str(), resolved));
  EXPECT_STREQ(resolved, boot_volume_root());  // a refused root leaves the old one
}

TEST_F(VolumeTest, CreateDirectoryMakesParentsAndAcceptsAnExistingOne) {
  const char* settings = "/boot/home/config/settings/cogniflux/";
  ASSERT_EQ(B_OK, create_directory(settings, 0777));
  struct stat st;
  // The check goes through the host path under root_, so it does not depend on the path resolution
  // that create_directory itself uses.
  ASSERT_EQ(0, stat((root_ + "/home/config/settings/cogniflux").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(B_OK, create_directory(settings, 0777));
  EXPECT_EQ(B_OK, create_directory("/boot/home", 0777));

  int fd = fs_open("/boot/home/file", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  fs_close(fd);
  EXPECT_EQ(B_NOT_A_DIRECTORY, create_directory("/boot/home/file", 0777));
  EXPECT_EQ(B_NOT_A_DIRECTORY, create_directory("/boot/home/file/below", 0777));
  // Taken literally, the two ".." steps climb from home past the root, and "outside" would land
  // beside "volume" in the temporary directory. The access call checks that nothing was made
  // there.
  EXPECT_EQ(B_BAD_VALUE, create_directory("/boot/home/../../outside", 0777));
  EXPECT_NE(0, access(temp_.File("outside").c_str(), F_OK));
}

TEST_F(VolumeTest, DevForPathGivesTheVolumesDevice) {
  struct stat st;
  ASSERT_EQ(0, stat(root_.c_str(), &st));
  EXPECT_EQ(st.st_dev, dev_for_path("/boot/"));
  ASSERT_EQ(B_OK, create_directory("/boot/home/config", 0777));
  EXPECT_EQ(st.st_dev, dev_for_path("/boot/home/config"));
  EXPECT_NE(dev_t(0), dev_for_path("/boot/home/config"));
  // Failures travel in the dev_t return value, so they are cast back to status_t before comparing;
  // SetUp tells a device from an error in the same way.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, static_cast<status_t>(dev_for_path("/boot/missing")));
  EXPECT_EQ(B_BAD_VALUE, static_cast<status_t>(dev_for_path("/boot/../x")));
}

TEST_F(VolumeTest, VolumeKnowsOnlyTheBootVolume) {
  BVolume unset;
  EXPECT_EQ(B_NO_INIT, unset.InitCheck());
  BVolume boot(device_);
  EXPECT_EQ(B_OK, boot.InitCheck());
  EXPECT_EQ(device_, boot.Device());
  // Any number but the boot device's is refused, and the failed object can still be set to the
  // right device afterwards.
  BVolume other(device_ + 1);
  EXPECT_EQ(B_BAD_VALUE, other.InitCheck());
  EXPECT_EQ(B_OK, other.SetTo(device_));
}

TEST_F(VolumeTest, EntryGivesLeafNameAndBootPath) {
  char name[B_FILE_NAME_LENGTH];
  std::string path;
  struct Case {
    const char* path;
    const char* leaf;
    const char* boot_path;
  } cases[] = {
      {"/boot/home/1766412000", "1766412000", "/boot/home/1766412000"},
      {"/boot//a/./b", "b", "/boot/a/b"},
      {"/boot/x", "x", "/boot/x"},
  };
  // None of these files is created: an entry takes its leaf name and tidied path from the text
  // alone, so InitCheck succeeds without a file.
  for (const Case& c : cases) {
    BEntry entry(c.path);
    ASSERT_EQ(B_OK, entry.InitCheck()) << c.path;
    ASSERT_EQ(B_OK, entry.GetName(name));
    EXPECT_STREQ(c.leaf, name);
    ASSERT_EQ(B_OK, entry.GetPath(&path));
    EXPECT_EQ(c.boot_path, path);
  }
  // A leaf of 255 characters takes 256 bytes with its terminator and must still fit in name; one
  // more character must be refused.
  std::string longest(255, 'n');
  BEntry fits(("/boot/" + longest).c_str());
  ASSERT_EQ(B_OK, fits.GetName(name));
  EXPECT_EQ(longest, name);
  BEntry too_long(("/boot/" + longest + "n").c_str());
  // The long leaf begins with 'n', so a 'z' still in the first byte shows that the refused call
  // did not start copying.
  std::memset(name, 'z', sizeof name);
  EXPECT_EQ(B_NAME_TOO_LONG, too_long.GetName(name));
  EXPECT_EQ('z', name[0]);

  EXPECT_EQ(B_BAD_VALUE, BEntry("/etc/passwd").InitCheck());
  EXPECT_EQ(B_BAD_VALUE, BEntry("/boot/../etc").InitCheck());
  BEntry none;
  EXPECT_EQ(B_NO_INIT, none.GetName(name));
  EXPECT_FALSE(none.Exists());
}

TEST_F(VolumeTest, EntryExistsFollowsTheFile) {
  // The same object is asked before and after the file is made, so Exists must look at the disk on
  // each call.
  BEntry entry("/boot/file");
  EXPECT_FALSE(entry.Exists());
  int fd = fs_open("/boot/file", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(B_OK, fs_sync(fd));
  EXPECT_EQ(B_OK, fs_close(fd));
  EXPECT_TRUE(entry.Exists());
  // The descriptor is already closed and nothing has been opened since to reuse its number, so the
  // second close must report an error.
  EXPECT_EQ(B_FILE_ERROR, fs_close(fd));
}

TEST_F(VolumeTest, OpenResolvesBootPathsAndReportsStatuses) {
  int fd = fs_open("/boot/missing", O_RDONLY);
  // fs_open returns either a descriptor or a negative status in the same int, hence the checks for
  // fd >= 0 elsewhere.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fd);
  EXPECT_EQ(B_BAD_VALUE, fs_open("/boot/../escape", O_WRONLY | O_CREAT));
  fd = fs_open("/boot/new", O_WRONLY | O_CREAT | O_EXCL, 0664);
  ASSERT_GE(fd, 0);
  // The caller did not pass O_CLOEXEC; fs_open sets close-on-exec by itself, which keeps
  // descriptors from leaking into child processes.
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  fs_close(fd);
  EXPECT_EQ(0, access((root_ + "/new").c_str(), F_OK));
  EXPECT_EQ(B_FILE_EXISTS, fs_open("/boot/new", O_WRONLY | O_CREAT | O_EXCL, 0664));
}

TEST_F(VolumeTest, RenameWithoutReplaceNeverOverwrites) {
  // Each file holds its own letter, so the byte read from b later tells which file ended up under
  // that name.
  int a = MakeFile("/boot/a");
  ASSERT_EQ(1, write(a, "A", 1));
  fs_close(a);
  int b = MakeFile("/boot/b");
  ASSERT_EQ(1, write(b, "B", 1));
  fs_close(b);
  EXPECT_EQ(B_FILE_EXISTS, fs_rename("/boot/a", "/boot/b", false));
  char byte = 0;
  int fd = fs_open("/boot/b", O_RDONLY);
  ASSERT_EQ(1, read(fd, &byte, 1));
  EXPECT_EQ('B', byte);
  fs_close(fd);
  // This succeeds only if the refused rename left a in place. The content then moves from a to c
  // and, with replacement allowed, over b, which must read 'A'.
  EXPECT_EQ(B_OK, fs_rename("/boot/a", "/boot/c", false));
  EXPECT_EQ(B_OK, fs_rename("/boot/c", "/boot/b", true));
  fd = fs_open("/boot/b", O_RDONLY);
  ASSERT_EQ(1, read(fd, &byte, 1));
  EXPECT_EQ('A', byte);
  fs_close(fd);
  // The name a has been free since the move to c, so both renaming and removing it find nothing.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_rename("/boot/a", "/boot/d"));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_remove("/boot/a"));
}

}  // namespace
}  // namespace storage_test
