// StorageTest: a fixture that gives each test a boot volume of its own (a fresh temporary directory as
// the root), with the three indexes of the network store, and small helpers to make, tag and find files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs_attr.h"
#include "platform/fs_index.h"
#include "platform/query.h"
#include "platform/volume.h"
#include "tests/support/temp_dir.h"

namespace storage_test {

inline constexpr const char* kGeneration = "CFLUX:Generation";
inline constexpr const char* kSignature = "CFLUX:SignApp";
inline constexpr const char* kId = "CFLUX:Id";

// "/boot/<leaf>" for each leaf.
inline std::vector<std::string> boot_paths(std::vector<std::string> leaves) {
  for (std::string& leaf : leaves) leaf = "/boot/" + leaf;
  return leaves;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.File("volume");
    ASSERT_EQ(B_OK, set_boot_volume_root(root_.c_str()));
    device_ = dev_for_path("/boot/");
    ASSERT_GT(static_cast<status_t>(device_), 0);
  }

  void CreateStoreIndexes() {
    ASSERT_EQ(B_OK, fs_create_index(device_, kGeneration, B_INT32_TYPE, 0));
    ASSERT_EQ(B_OK, fs_create_index(device_, kSignature, B_STRING_TYPE, 0));
    ASSERT_EQ(B_OK, fs_create_index(device_, kId, B_INT64_TYPE, 0));
  }

  // Creates (or empties) the file at `path` and returns it open for writing.
  static int MakeFile(const std::string& path) {
    int fd = fs_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    EXPECT_GE(fd, 0) << path;
    return fd;
  }

  // Writes the three attributes of the network store, as the store tags a file.
  static void Tag(int fd, int32 generation, const std::string& signature, int64 id = 0) {
    ASSERT_EQ(4, fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4));
    ASSERT_EQ(ssize_t(signature.size() + 1),
              fs_write_attr(fd, kSignature, B_STRING_TYPE, 0, signature.c_str(), signature.size() + 1));
    ASSERT_EQ(8, fs_write_attr(fd, kId, B_INT64_TYPE, 0, &id, 8));
  }

  static void MakeTagged(const std::string& path, int32 generation, const std::string& signature) {
    int fd = MakeFile(path);
    ASSERT_GE(fd, 0);
    Tag(fd, generation, signature);
    ASSERT_EQ(B_OK, fs_close(fd));
  }

  // Runs ((generation `op` g) and (id = 0)) and (signature = S), pushed as the store pushes it, and returns
  // the "/boot/..." paths found (or the failing status in *status).
  std::vector<std::string> StoreQuery(query_op op, int32 generation, const std::string& signature,
                                      status_t* status = nullptr) const {
    std::vector<std::string> paths;
    BQuery query;
    BVolume volume(device_);
    status_t result = query.Clear();
    if (result == B_OK) result = query.SetVolume(&volume);
    if (result == B_OK) {
      query.PushAttr(kGeneration);
      query.PushInt32(generation);
      query.PushOp(op);
      query.PushAttr(kId);
      query.PushInt64(0);
      query.PushOp(B_EQ);
      query.PushOp(B_AND);
      query.PushAttr(kSignature);
      query.PushString(signature.c_str());
      query.PushOp(B_EQ);
      query.PushOp(B_AND);
      result = query.Fetch();
    }
    if (result == B_OK) {
      BEntry entry;
      while ((result = query.GetNextEntry(&entry)) == B_OK) {
        std::string path;
        EXPECT_EQ(B_OK, entry.GetPath(&path));
        paths.push_back(path);
      }
      if (result == B_ENTRY_NOT_FOUND) result = B_OK;
    }
    if (status) *status = result;
    else EXPECT_EQ(B_OK, result);
    return paths;
  }

  static int32 ReadGeneration(const std::string& path) {
    int fd = fs_open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    int32 generation = 99;
    EXPECT_EQ(4, fs_read_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4));
    fs_close(fd);
    return generation;
  }

  test_support::TempDir temp_{"cogniflux-storage"};
  std::string root_;
  dev_t device_ = 0;
};

}  // namespace storage_test
