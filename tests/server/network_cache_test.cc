// The think cache: networks kept by stored id, bounded by bytes with the least recently used evicted first,
// an id it has not seen always read from the file, and files the flat reader refuses never kept.
#include "server/work/network_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "core/random.h"
#include "tests/support/temp_dir.h"

namespace {

class NetworkCacheTest : public ::testing::Test {
 protected:
  // Writes a 3-4-2 network drawn from `seed` to a file and gives it as the store would, with id `inode`.
  StoredNetwork Stored(unsigned seed, uint64 inode) {
    int sizes[] = {3, 4, 2};
    std::ostringstream text;
    {
      std::lock_guard<std::mutex> lock(Random_Mutex());
      std::srand(seed);
      Server_Network network(0.5, 0.5, 3, sizes);
      network.Enregistrement(text);
    }
    StoredNetwork stored;
    stored.path = dir_.File("net" + std::to_string(seed));
    stored.name = stored.path;
    std::ofstream(stored.path) << text.str();
    stored.id.inode = inode;
    return stored;
  }
  // The bytes one 3-4-2 network holds in the cache.
  std::size_t One() {
    Flat_Network flat;
    EXPECT_TRUE(Flat_Network::From_File(Stored(99, 99).path, &flat));
    return flat.Bytes();
  }

  test_support::TempDir dir_{"cogniflux-cache"};
};

TEST_F(NetworkCacheTest, KeepsByIdAndEvictsTheLeastRecentlyUsed) {
  NetworkCache cache(2 * One());
  const StoredNetwork a = Stored(1, 1), b = Stored(2, 2), c = Stored(3, 3);
  bool loaded = false;
  const auto first_a = cache.Find_Or_Load(a, &loaded);
  ASSERT_NE(first_a, nullptr);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(cache.Find_Or_Load(a, &loaded), first_a);
  EXPECT_FALSE(loaded);
  cache.Find_Or_Load(b, &loaded);
  EXPECT_NE(cache.Find(a.id), nullptr);  // a is now the more recently used
  cache.Find_Or_Load(c, &loaded);        // evicts b
  EXPECT_EQ(cache.Entries(), 2u);
  EXPECT_LE(cache.Bytes(), cache.Capacity());
  EXPECT_EQ(cache.Find(b.id), nullptr);
  EXPECT_NE(cache.Find(a.id), nullptr);
  EXPECT_NE(cache.Find(c.id), nullptr);
  // A network handed out outlives its eviction.
  EXPECT_EQ(first_a->Layer_Sizes(), (std::vector<int>{3, 4, 2}));
}

TEST_F(NetworkCacheTest, AChangedIdIsReadAgainFromTheFile) {
  NetworkCache cache(4 * One());
  StoredNetwork stored = Stored(4, 7);
  const auto old_network = cache.Find_Or_Load(stored);
  // The store gives another id once the file changes: the cache reads the new text.
  const StoredNetwork replaced = Stored(5, 8);
  stored.path = replaced.path;
  stored.id.modified = 1;
  bool loaded = false;
  const auto new_network = cache.Find_Or_Load(stored, &loaded);
  EXPECT_TRUE(loaded);
  EXPECT_NE(new_network, old_network);
  double in[3] = {0.1, 0.2, 0.3}, out_old[2], out_new[2];
  Flat_Network::Scratch s1(*old_network), s2(*new_network);
  old_network->Run(in, out_old, s1);
  new_network->Run(in, out_new, s2);
  EXPECT_NE(out_old[0], out_new[0]);
}

TEST_F(NetworkCacheTest, KeepsNothingTooLargeAndNothingUnreadable) {
  NetworkCache none(0);
  const StoredNetwork a = Stored(6, 1);
  EXPECT_NE(none.Find_Or_Load(a), nullptr);
  EXPECT_EQ(none.Entries(), 0u);

  NetworkCache cache(4 * One());
  StoredNetwork broken = Stored(7, 2);
  std::ofstream(broken.path) << "1\n3\n3\n4\n2\n";  // the records are missing
  EXPECT_EQ(cache.Find_Or_Load(broken), nullptr);
  broken.path = dir_.File("missing");
  EXPECT_EQ(cache.Find_Or_Load(broken), nullptr);
  EXPECT_EQ(cache.Entries(), 0u);
}

TEST_F(NetworkCacheTest, ThreadsShareOneCache) {
  NetworkCache cache(3 * One());
  std::vector<StoredNetwork> stored;
  for (unsigned i = 0; i < 6; ++i) stored.push_back(Stored(10 + i, i + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) EXPECT_NE(cache.Find_Or_Load(stored[size_t(t + k) % stored.size()]), nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.Bytes(), cache.Capacity());
}

}  // namespace
