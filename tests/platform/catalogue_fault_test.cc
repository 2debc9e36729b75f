// Faults of the data directory and of the catalogue file: a read-only volume, a catalogue that is not one,
// and catalogues damaged by flipped bytes or cut short. Every call must give a status, never crash.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/storage_fixture.h"

namespace storage_test {
namespace {

class CatalogueFaultTest : public StorageTest {
 protected:
  std::string CataloguePath() const { return root_ + "/.cogniflux/catalogue.sqlite3"; }

  // Runs `work` on a thread of its own, so that its catalogue connection is closed when it returns.
  static void OnFreshThread(const std::function<void()>& work) {
    std::thread thread(work);
    thread.join();
  }

  // Tags a few files and creates the indexes on a fresh thread; the catalogue is closed afterwards.
  void Populate() {
    OnFreshThread([this] {
      CreateStoreIndexes();
      MakeTagged("/boot/a", 0, "app/X");
      MakeTagged("/boot/b", -1, "app/X");
      MakeTagged("/boot/c", 0, "app/Y");
    });
  }

  // Runs `check` in a child process and returns its exit code. The child works on its main thread only.
  // With `unprivileged`, the child cannot override file permissions (it drops to the "nobody" user when
  // the tests run as root).
  static int RunInChild(const std::function<int()>& check, bool unprivileged) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (unprivileged && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(99);
      _exit(check());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static bool IsWriteRefusal(status_t status) {
    return status == B_PERMISSION_DENIED || status == B_READ_ONLY_DEVICE;
  }
};

TEST_F(CatalogueFaultTest, ReadOnlyRootWithoutCatalogueGivesStatuses) {
  int fd = ::open((root_ + "/net").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(0, chmod(temp_.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(root_.c_str(), 0555));
  int code = RunInChild([this] {
    int fd = fs_open("/boot/net", O_RDONLY);
    if (fd < 0) return 1;
    int32 zero = 0;
    if (!IsWriteRefusal(status_t(fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &zero, 4)))) return 2;
    attr_info info;
    if (fs_stat_attr(fd, kGeneration, &info) >= 0) return 3;
    if (!IsWriteRefusal(fs_create_index(device_, kGeneration, B_INT32_TYPE, 0))) return 4;
    status_t status;
    StoreQuery(B_LE, 0, "app/X", &status);
    if (status >= 0) return 5;
    if (!IsWriteRefusal(fs_remove("/boot/net"))) return 6;
    if (!IsWriteRefusal(create_directory("/boot/home/config", 0777))) return 7;
    if (fs_open("/boot/new", O_WRONLY | O_CREAT, 0644) >= 0) return 8;
    return 0;
  }, /*unprivileged=*/true);
  chmod(root_.c_str(), 0755);
  EXPECT_EQ(0, code) << "the check that failed in the child";
}

TEST_F(CatalogueFaultTest, ReadOnlyCatalogueGivesStatusesAndNoWrongAnswers) {
  Populate();
  for (const std::string& path : {temp_.path(), root_, root_ + "/.cogniflux"}) ASSERT_EQ(0, chmod(path.c_str(), 0555));
  ASSERT_EQ(0, chmod(CataloguePath().c_str(), 0444));
  int code = RunInChild([this] {
    int fd = fs_open("/boot/a", O_RDONLY);
    if (fd < 0) return 1;
    int32 generation = 7;
    if (fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4) >= 0) return 2;
    ssize_t read = fs_read_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4);
    if (read >= 0 && (read != 4 || generation != 0)) return 3;
    status_t status;
    std::vector<std::string> found = StoreQuery(B_LE, 0, "app/X", &status);
    if (status == B_OK && found != boot_paths({"a", "b"})) return 4;
    if (fs_create_index(device_, "new", B_INT32_TYPE, 0) >= 0) return 5;
    return 0;
  }, /*unprivileged=*/true);
  for (const std::string& path : {temp_.path(), root_, root_ + "/.cogniflux"}) chmod(path.c_str(), 0755);
  EXPECT_EQ(0, code) << "the check that failed in the child";
  // Writable again, everything is still there.
  OnFreshThread([this] {
    EXPECT_EQ(boot_paths({"a", "b"}), StoreQuery(B_LE, 0, "app/X"));
  });
}

TEST_F(CatalogueFaultTest, CatalogueThatCannotGrowGivesAStatus) {
  Populate();
  struct stat st;
  ASSERT_EQ(0, stat(CataloguePath().c_str(), &st));
  const rlim_t limit = rlim_t(st.st_size) + 64 * 1024;
  // In a child, no file may grow past `limit`: the catalogue fills up as on a full disk.
  int code = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 90;
    int fd = fs_open("/boot/a", O_RDWR);
    if (fd < 0) return 1;
    std::string big(16 * 1024, 'x');
    ssize_t written = 0;
    int i = 0;
    for (; i < 64 && written >= 0; ++i)
      written = fs_write_attr(fd, ("big" + std::to_string(i)).c_str(), B_RAW_TYPE, 0, big.data(), big.size());
    if (written >= 0) return 2;  // never filled up
    if (written != B_DEVICE_FULL && written != B_IO_ERROR) return 3;
    // What was there before is still readable, and the store's attributes are intact.
    int32 generation = 7;
    ssize_t read = fs_read_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4);
    if (read >= 0 && (read != 4 || generation != 0)) return 4;
    return 0;
  }, /*unprivileged=*/false);
  EXPECT_EQ(0, code) << "the check that failed in the child";
  OnFreshThread([this] { EXPECT_EQ(boot_paths({"a", "b"}), StoreQuery(B_LE, 0, "app/X")); });
}

TEST_F(CatalogueFaultTest, CatalogueThatIsNotOneGivesAStatus) {
  ASSERT_EQ(0, mkdir((root_ + "/.cogniflux").c_str(), 0700));
  {
    std::ofstream out(CataloguePath(), std::ios::binary);
    for (int i = 0; i < 300; ++i) out << "this is not a catalogue ";
  }
  EXPECT_LT(fs_create_index(device_, kGeneration, B_INT32_TYPE, 0), 0);
  int fd = MakeFile("/boot/net");
  int32 zero = 0;
  EXPECT_LT(fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &zero, 4), 0);
  attr_info info;
  EXPECT_LT(fs_stat_attr(fd, kGeneration, &info), 0);
  fs_close(fd);
  status_t status;
  StoreQuery(B_LE, 0, "app/X", &status);
  EXPECT_LT(status, 0);
  BAttributeTransaction transaction(device_);
  EXPECT_LT(transaction.InitCheck(), 0);
  // The file is left as it was: nothing replaces a damaged catalogue behind the operator's back.
  std::ifstream in(CataloguePath(), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0u, content.find("this is not a catalogue"));
}

TEST_F(CatalogueFaultTest, DamagedCataloguesGiveStatusesNeverCrashes) {
  Populate();
  std::string original;
  {
    std::ifstream in(CataloguePath(), std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(original.size(), 4096u);
  ASSERT_NE(0, access((CataloguePath() + "-wal").c_str(), F_OK)) << "the catalogue was not closed";

  std::vector<std::string> variants;
  for (size_t length : {size_t(0), size_t(1), size_t(99), size_t(100), size_t(101), size_t(512), size_t(4095),
                        size_t(4096), size_t(4097), original.size() / 2, original.size() - 1})
    variants.push_back(original.substr(0, std::min(length, original.size())));
  // Flipped bytes: across the file header (page size, counters, schema cookie, version), at the head of
  // each page (page type, cell counts and pointers), and spread through the pages' contents.
  std::set<size_t> offsets = {0, 16, 17, 18, 19, 20, 21, 24, 28, 31, 32, 36, 40, 44, 48, 52, 56, 60, 64, 92, 96};
  for (size_t page = 0; page < original.size(); page += 4096) {
    for (size_t delta : {0, 1, 3, 5, 7, 8, 9, 100, 101, 103, 105, 108}) offsets.insert(page + delta);
  }
  for (size_t offset = 0; offset < original.size(); offset += 509) offsets.insert(offset);
  for (size_t offset : offsets) {
    if (offset >= original.size()) continue;
    std::string flipped = original;
    flipped[offset] = char(flipped[offset] ^ 0x5a);
    variants.push_back(flipped);
  }
  const std::set<std::string> tagged = {"/boot/a", "/boot/b", "/boot/c"};
  for (size_t i = 0; i < variants.size(); ++i) {
    {
      std::ofstream out(CataloguePath(), std::ios::binary | std::ios::trunc);
      out << variants[i];
    }
    unlink((CataloguePath() + "-wal").c_str());
    unlink((CataloguePath() + "-shm").c_str());
    OnFreshThread([&] {
      status_t status;
      for (const std::string& path : StoreQuery(B_LE, 0, "app/X", &status))
        EXPECT_EQ(1u, tagged.count(path)) << "variant " << i << ": " << path;
      int fd = fs_open("/boot/a", O_RDWR);
      ASSERT_GE(fd, 0);
      int32 generation = 0;
      ssize_t read = fs_read_attr(fd, kGeneration, B_ANY_TYPE, 0, &generation, sizeof generation);
      EXPECT_LE(read, 4) << "variant " << i;
      ssize_t written = fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4);
      EXPECT_TRUE(written == 4 || written < 0) << "variant " << i;
      fs_close(fd);
    });
  }
}

}  // namespace
}  // namespace storage_test
