// Attributes on open files: round trips per type, the file's identity, removal and renaming through the
// layer, and many writers at once, on one catalogue and on a new one.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/fs_attr.h"
#include "tests/platform/storage_fixture.h"

namespace storage_test {
namespace {

using AttrTest = StorageTest;

// Keeps exactly `size` bytes, zero bytes included, in the machine's own byte order, so binary
// values can be compared as strings.
std::string bytes_of(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

// Writes every case through one descriptor, closes it, then checks them all through a second,
// read-only one, so the values must outlive the descriptor that wrote them.
TEST_F(AttrTest, RoundTripsEveryType) {
  int32 int32_min = std::numeric_limits<int32>::min();
  int64 int64_max = std::numeric_limits<int64>::max();
  double third = 1.0 / 3.0;
  float half = 0.5f;
  // Zero bytes at the start and in the middle: code that treated the value as a C string would
  // store nothing of it instead of 5 bytes.
  const char raw[] = {'\0', '\x01', '\xff', '\0', 'x'};
  struct Case {
    const char* name;
    uint32 type;
    std::string value;
  } cases[] = {
      {"int32", B_INT32_TYPE, bytes_of(&int32_min, 4)},
      {"int64", B_INT64_TYPE, bytes_of(&int64_max, 8)},
      {"string", B_STRING_TYPE, std::string("app/X\0", 6)},
      {"double", B_DOUBLE_TYPE, bytes_of(&third, 8)},
      {"float", B_FLOAT_TYPE, bytes_of(&half, 4)},
      {"raw", B_RAW_TYPE, bytes_of(raw, sizeof raw)},
      {"empty", B_RAW_TYPE, ""},
      {"short int32", B_INT32_TYPE, "ab"},
  };
  int fd = MakeFile("/boot/file");
  for (const Case& c : cases) {
    // Success is the byte count, so the empty value must return 0. The two bytes of "short int32"
    // are accepted as they are: the size is not checked against the type.
    EXPECT_EQ(ssize_t(c.value.size()), fs_write_attr(fd, c.name, c.type, 0, c.value.data(), c.value.size()))
        << c.name;
  }
  ASSERT_EQ(B_OK, fs_close(fd));
  fd = fs_open("/boot/file", O_RDONLY);
  for (const Case& c : cases) {
    attr_info info{};
    ASSERT_EQ(B_OK, fs_stat_attr(fd, c.name, &info)) << c.name;
    EXPECT_EQ(c.type, info.type) << c.name;
    EXPECT_EQ(off_t(c.value.size()), info.size) << c.name;
    // Four bytes more than the value, so the read has to report the stored size and not the
    // buffer's. It also leaves the empty case a real buffer to read into.
    std::string back(c.value.size() + 4, '?');
    EXPECT_EQ(ssize_t(c.value.size()), fs_read_attr(fd, c.name, c.type, 0, back.data(), back.size())) << c.name;
    EXPECT_EQ(c.value, back.substr(0, c.value.size())) << c.name;
    // B_ANY_TYPE matches whatever type is stored, while a definite type must be the stored one. No
    // case is stored as B_BOOL_TYPE, so the next check has to fail for all of them.
    EXPECT_EQ(ssize_t(c.value.size()), fs_read_attr(fd, c.name, B_ANY_TYPE, 0, back.data(), back.size()));
    EXPECT_EQ(B_BAD_TYPE, fs_read_attr(fd, c.name, B_BOOL_TYPE, 0, back.data(), back.size())) << c.name;
  }
  fs_close(fd);
}

TEST_F(AttrTest, ReadsFromAnOffsetAndIntoASmallBuffer) {
  int fd = MakeFile("/boot/file");
  // The size 6 takes in the terminating NUL of "hello"; the offsets below count on it.
  ASSERT_EQ(6, fs_write_attr(fd, "s", B_STRING_TYPE, 0, "hello", 6));
  char buffer[8] = {};
  EXPECT_EQ(3, fs_read_attr(fd, "s", B_STRING_TYPE, 1, buffer, 3));
  EXPECT_EQ("ell", std::string(buffer, 3));
  // Of the 6 bytes, 2 lie at offset 4 and beyond: 'o' and the NUL. A read is cut to what is left,
  // even though the buffer has room for 8.
  EXPECT_EQ(2, fs_read_attr(fd, "s", B_STRING_TYPE, 4, buffer, sizeof buffer));
  // An offset at the end (6) or far past it (100) reads nothing and is no error; only a negative
  // offset is refused.
  EXPECT_EQ(0, fs_read_attr(fd, "s", B_STRING_TYPE, 6, buffer, sizeof buffer));
  EXPECT_EQ(0, fs_read_attr(fd, "s", B_STRING_TYPE, 100, buffer, sizeof buffer));
  EXPECT_EQ(B_BAD_VALUE, fs_read_attr(fd, "s", B_STRING_TYPE, -1, buffer, sizeof buffer));
  fs_close(fd);
}

TEST_F(AttrTest, RewriteReplacesValueTypeAndSize) {
  int fd = MakeFile("/boot/file");
  int64 wide = -5;
  ASSERT_EQ(8, fs_write_attr(fd, "a", B_INT64_TYPE, 0, &wide, 8));
  int32 narrow = 7;
  // The 4-byte value must replace the 8-byte one whole. If the new bytes were laid over the old,
  // the size would still be 8.
  ASSERT_EQ(4, fs_write_attr(fd, "a", B_INT32_TYPE, 0, &narrow, 4));
  attr_info info{};
  ASSERT_EQ(B_OK, fs_stat_attr(fd, "a", &info));
  EXPECT_EQ(B_INT32_TYPE, info.type);
  EXPECT_EQ(4, info.size);
  int32 back = 0;
  EXPECT_EQ(4, fs_read_attr(fd, "a", B_INT32_TYPE, 0, &back, 4));
  EXPECT_EQ(7, back);
  fs_close(fd);
}

TEST_F(AttrTest, MissingAndRemovedAttributes) {
  int fd = MakeFile("/boot/file");
  attr_info info{};
  char buffer[4];
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, "none", &info));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_read_attr(fd, "none", B_ANY_TYPE, 0, buffer, 4));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_remove_attr(fd, "none"));
  int32 v = 1;
  ASSERT_EQ(4, fs_write_attr(fd, "a", B_INT32_TYPE, 0, &v, 4));
  ASSERT_EQ(4, fs_write_attr(fd, "b", B_INT32_TYPE, 0, &v, 4));
  EXPECT_EQ(B_OK, fs_remove_attr(fd, "a"));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, "a", &info));
  // Removing "a" must leave its neighbour on the same file alone.
  EXPECT_EQ(B_OK, fs_stat_attr(fd, "b", &info));
  // A second removal reports the attribute as missing, just like one that never existed.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_remove_attr(fd, "a"));
  fs_close(fd);
}

TEST_F(AttrTest, RefusesBadArguments) {
  int fd = MakeFile("/boot/file");
  int32 v = 1;
  attr_info info{};
  // 255 bytes is the longest name accepted; the check after it adds a single byte to cross the
  // limit.
  std::string longest(255, 'n');
  EXPECT_EQ(4, fs_write_attr(fd, longest.c_str(), B_INT32_TYPE, 0, &v, 4));
  EXPECT_EQ(B_NAME_TOO_LONG, fs_write_attr(fd, (longest + "n").c_str(), B_INT32_TYPE, 0, &v, 4));
  EXPECT_EQ(B_BAD_VALUE, fs_write_attr(fd, "", B_INT32_TYPE, 0, &v, 4));
  EXPECT_EQ(B_BAD_VALUE, fs_write_attr(fd, nullptr, B_INT32_TYPE, 0, &v, 4));
  // Reads take an offset, but a write must start at 0: a value is replaced whole, not patched.
  EXPECT_EQ(B_NOT_SUPPORTED, fs_write_attr(fd, "a", B_INT32_TYPE, 2, &v, 4));
  EXPECT_EQ(B_BAD_VALUE, fs_write_attr(fd, "a", B_INT32_TYPE, 0, nullptr, 4));
  // No write to "a" has succeeded in this test, so B_BAD_VALUE also shows that the null result
  // pointer is reported ahead of the missing attribute.
  EXPECT_EQ(B_BAD_VALUE, fs_stat_attr(fd, "a", nullptr));
  EXPECT_EQ(B_FILE_ERROR, fs_write_attr(-1, "a", B_INT32_TYPE, 0, &v, 4));
  EXPECT_EQ(B_FILE_ERROR, fs_stat_attr(999999, "a", &info));
  fs_close(fd);
}

TEST_F(AttrTest, PlainDescriptorsWorkAndFilesOutsideTheVolumeHaveNone) {
  std::string real;
  ASSERT_EQ(B_OK, resolve_path("/boot/plain", &real));
  // Opened with the system call on the resolved path, so the layer has not seen this descriptor
  // before the attribute call and must work out the file from the descriptor alone.
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  int32 v = -3;
  EXPECT_EQ(4, fs_write_attr(fd, "a", B_INT32_TYPE, 0, &v, 4));
  ::close(fd);
  // A different descriptor, this time from the layer, finds the value: the attribute belongs to
  // the file and not to the descriptor that wrote it.
  int again = fs_open("/boot/plain", O_RDONLY);
  int32 back = 0;
  EXPECT_EQ(4, fs_read_attr(again, "a", B_INT32_TYPE, 0, &back, 4));
  EXPECT_EQ(-3, back);
  fs_close(again);

  // This path does not lie under the volume's root, so the descriptor is valid but has nowhere to
  // keep attributes: B_NOT_SUPPORTED, not B_FILE_ERROR.
  int outside = ::open(temp_.File("outside").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(outside, 0);
  EXPECT_EQ(B_NOT_SUPPORTED, fs_write_attr(outside, "a", B_INT32_TYPE, 0, &v, 4));
  ::close(outside);
}

TEST_F(AttrTest, BareNamesInAWorkingDirectoryOnTheVolume) {
  ASSERT_EQ(B_OK, create_directory("/boot/home", 0777));
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  char previous[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  ASSERT_EQ(0, chdir((root_ + "/home").c_str()));
  // With no "/boot" in front, the name can be placed on the volume only through the working
  // directory; the removal below depends on the same.
  int fd = fs_open("1766412000", O_WRONLY | O_CREAT | O_TRUNC, 0664);
  int32 v = 0;
  EXPECT_EQ(4, fs_write_attr(fd, "a", B_INT32_TYPE, 0, &v, 4));
  fs_close(fd);
  EXPECT_EQ(B_OK, fs_remove("1766412000"));
  ASSERT_EQ(0, chdir(previous));
}

TEST_F(AttrTest, FileRemovedBehindTheCatalogueLosesItsAttributes) {
  CreateStoreIndexes();
  MakeTagged("/boot/net", 0, "app/X");
  ASSERT_EQ(1u, StoreQuery(B_EQ, 0, "app/X").size());
  std::string real;
  ASSERT_EQ(B_OK, resolve_path("/boot/net", &real));
  // The plain system call bypasses the layer, so nothing tells it that the file is gone; the query
  // must still leave the file out.
  ASSERT_EQ(0, ::unlink(real.c_str()));
  EXPECT_TRUE(StoreQuery(B_EQ, 0, "app/X").empty());

  // A new file at the same path (the file system may give it the same inode) starts without attributes.
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT, 0664);
  ASSERT_GE(fd, 0);
  attr_info info{};
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, kGeneration, &info));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, kSignature, &info));
  EXPECT_TRUE(StoreQuery(B_EQ, 0, "app/X").empty());
  // Writing one attribute to the new file does not bring back the old ones.
  int32 generation = -2;
  ASSERT_EQ(4, fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, kSignature, &info));
  ::close(fd);
  // The new file's generation of -2 does satisfy "at most 0", so it stays out of the result only
  // because it has no signature. An old signature coming back would make it match.
  EXPECT_TRUE(StoreQuery(B_LE, 0, "app/X").empty());
}

TEST_F(AttrTest, NewFileAtTheSamePathAfterAnUnlinkWhileTheOldIsStillOpen) {
  CreateStoreIndexes();
  int old_fd = MakeFile("/boot/net");
  Tag(old_fd, 0, "app/X");
  std::string real;
  ASSERT_EQ(B_OK, resolve_path("/boot/net", &real));
  ASSERT_EQ(0, ::unlink(real.c_str()));
  int32 generation = 5;
  // The descriptor is still open but its file no longer has a name, so the write is refused
  // instead of being recorded under a path that another file may take over.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_write_attr(old_fd, kGeneration, B_INT32_TYPE, 0, &generation, 4));
  int new_fd = ::open(real.c_str(), O_WRONLY | O_CREAT, 0664);
  attr_info info{};
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(new_fd, kGeneration, &info));
  ::close(new_fd);
  ::close(old_fd);
}

TEST_F(AttrTest, RemoveTakesTheAttributesAlong) {
  CreateStoreIndexes();
  MakeTagged("/boot/net", 0, "app/X");
  ASSERT_EQ(B_OK, fs_remove("/boot/net"));
  EXPECT_NE(0, access((root_ + "/net").c_str(), F_OK));
  EXPECT_TRUE(StoreQuery(B_EQ, 0, "app/X").empty());
  int fd = MakeFile("/boot/net");
  attr_info info{};
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, kGeneration, &info));
  fs_close(fd);
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_remove("/boot/missing"));
}

TEST_F(AttrTest, RenameCarriesTheAttributes) {
  CreateStoreIndexes();
  MakeTagged("/boot/a", 0, "app/X");
  MakeTagged("/boot/b", -1, "app/X");
  // Onto an existing tagged file: its attributes go with it.
  ASSERT_EQ(B_OK, fs_rename("/boot/a", "/boot/b"));
  EXPECT_EQ(std::vector<std::string>{"/boot/b"}, StoreQuery(B_EQ, 0, "app/X"));
  // The replaced file's own entry, generation -1, must be gone as well; otherwise /boot/b would
  // answer to both generations.
  EXPECT_TRUE(StoreQuery(B_EQ, -1, "app/X").empty());
  EXPECT_EQ(0, ReadGeneration("/boot/b"));

  MakeTagged("/boot/c", -2, "app/X");
  // With the last argument false an existing target is not replaced, and the refused rename must
  // leave the attributes of both files as they were.
  EXPECT_EQ(B_FILE_EXISTS, fs_rename("/boot/b", "/boot/c", false));
  EXPECT_EQ(0, ReadGeneration("/boot/b"));
  EXPECT_EQ(-2, ReadGeneration("/boot/c"));
}

TEST_F(AttrTest, RenamingADirectoryCarriesTheAttributesBelowIt) {
  CreateStoreIndexes();
  ASSERT_EQ(B_OK, create_directory("/boot/d/e", 0777));
  // '0' is the character right after '/' in ASCII, so "/boot/d0/net" sorts just behind everything
  // under "/boot/d/". It catches a path match that is one step too wide.
  ASSERT_EQ(B_OK, create_directory("/boot/d0", 0777));
  MakeTagged("/boot/d/e/net", 0, "app/X");
  MakeTagged("/boot/d0/net", -1, "app/X");  // a sibling whose name only starts like "d"
  ASSERT_EQ(B_OK, fs_rename("/boot/d", "/boot/moved"));
  EXPECT_EQ(std::vector<std::string>{"/boot/moved/e/net"}, StoreQuery(B_EQ, 0, "app/X"));
  EXPECT_EQ(std::vector<std::string>{"/boot/d0/net"}, StoreQuery(B_EQ, -1, "app/X"));
}

TEST_F(AttrTest, RenameIntoAndOutOfTheVolume) {
  CreateStoreIndexes();
  MakeTagged("/boot/net", 0, "app/X");
  std::string outside = temp_.File("outside");
  ASSERT_EQ(B_OK, fs_rename("/boot/net", outside.c_str()));
  EXPECT_TRUE(StoreQuery(B_EQ, 0, "app/X").empty());
  // Leaving the volume dropped the attributes for good; bringing the same file back does not
  // revive them.
  ASSERT_EQ(B_OK, fs_rename(outside.c_str(), "/boot/back"));
  int fd = fs_open("/boot/back", O_RDONLY);
  attr_info info{};
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, kGeneration, &info));
  fs_close(fd);
}

// The first opener of a new catalogue switches it to write-ahead logging, which needs the file to itself:
// a thread that finds another connection holding the new file waits for it instead of failing.
TEST_F(AttrTest, AFirstWriteWaitsForAnotherOpenerOfANewCatalogue) {
  std::string directory = root_ + "/.cogniflux";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((directory + "/catalogue.sqlite3").c_str(), &other));
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first statement that
  // writes.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  ssize_t written = 0;
  std::thread writer([&] {
    int fd = MakeFile("/boot/file");
    int32 value = 7;
    written = fs_write_attr(fd, "a", B_INT32_TYPE, 0, &value, 4);
    fs_close(fd);
  });
  // Keeps the lock held long enough for the writer to run into it before the rollback lets it go
  // on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  // The thread sets `written` through a reference, so it may be read only after the join.
  writer.join();
  EXPECT_EQ(4, written) << strerror_status(status_t(written));
}

TEST_F(AttrTest, ManyThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 16;
  int shared = MakeFile("/boot/shared");
  ASSERT_GE(shared, 0);
  std::vector<std::thread> threads;
  // One slot per thread: each touches only its own element, so the counters need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<ssize_t> first_failure(kThreads, 0);  // what the first failing write returned
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::string own = "/boot/own" + std::to_string(t);
      int fd = fs_open(own.c_str(), O_WRONLY | O_CREAT, 0644);
      for (int i = 0; i < kWrites; ++i) {
        // Different for every write, since i stays below 1000: thread 3, write 5 stores 3005. A
        // value that landed under another thread's name would show.
        int32 value = t * 1000 + i;
        std::string name = "t" + std::to_string(t) + "." + std::to_string(i);
        // Both writes are done before the loop body looks at either result, so a failure on the
        // shared file does not skip the thread's own.
        for (ssize_t written : {fs_write_attr(shared, name.c_str(), B_INT32_TYPE, 0, &value, 4),
                                fs_write_attr(fd, "last", B_INT32_TYPE, 0, &value, 4)}) {
          if (written == 4) continue;
          if (failures[t]++ == 0) first_failure[t] = written;
        }
      }
      fs_close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, failures[t]) << "thread " << t << ", first failure: " << strerror_status(status_t(first_failure[t]));
    for (int i = 0; i < kWrites; ++i) {
      std::string name = "t" + std::to_string(t) + "." + std::to_string(i);
      int32 value = -1;
      EXPECT_EQ(4, fs_read_attr(shared, name.c_str(), B_INT32_TYPE, 0, &value, 4)) << name;
      EXPECT_EQ(t * 1000 + i, value) << name;
    }
    std::string own = "/boot/own" + std::to_string(t);
    int fd = fs_open(own.c_str(), O_RDONLY);
    int32 last = -1;
    EXPECT_EQ(4, fs_read_attr(fd, "last", B_INT32_TYPE, 0, &last, 4));
    // Only one thread writes this file, so its order is fixed and the last write wins: 3015 for
    // thread 3.
    EXPECT_EQ(t * 1000 + kWrites - 1, last);
    fs_close(fd);
  }
  fs_close(shared);
}

}  // namespace
}  // namespace storage_test
