// The catalogue check and set-aside: what start-up uses to find a catalogue it cannot use and to put it out
// of the way, untouched, so that the next use makes a new one.
#include "platform/catalogue_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tests/platform/storage_fixture.h"
#include "tests/support/child_process.h"

namespace storage_test {
namespace {

class CatalogueCheckTest : public StorageTest {
 public:
  std::string Catalogue() const { return root_ + "/.cogniflux/catalogue.sqlite3"; }

  // A catalogue of several pages, its journal folded in, so that what is written into the file is what a
  // new connection reads.
  void Fill() {
    CreateStoreIndexes();
    for (int i = 0; i < 100; ++i) {
      MakeTagged("/boot/f" + std::to_string(i), -(i % 5), "application/x-vnd.check-" + std::to_string(i));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Catalogue().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // The names in the catalogue's folder, sorted.
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir((root_ + "/.cogniflux").c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct CheckCase {
  const char* name;
  std::function<void(CatalogueCheckTest*, const std::string& catalogue)> make;
  CatalogueState expected;
};

// Writes `bytes` at `offset` of the file.
void Overwrite(const std::string& path, off_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
  close(fd);
}

// Runs `sql` on the catalogue with a connection of the test's own, outside the kit's rules.
void Run_Sql(const std::string& catalogue, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// Changes the generations in the attributes table while its index is hidden from SQLite, so that the index
// still holds the old values: every page is well formed, and only a comparison of the index with its table
// shows the damage (a query by value would find the files by generations they no longer have).
void Make_The_Index_Disagree(const std::string& catalogue) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage, sql FROM sqlite_schema WHERE name = 'attributes_by_value'", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  const std::string root = std::to_string(sqlite3_column_int64(statement, 0));
  const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  Run_Sql(catalogue, "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = 'attributes_by_value'");
  Run_Sql(catalogue, "UPDATE attributes SET value = value - 1 WHERE name = 'CFLUX:Generation'");
  Run_Sql(catalogue, "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema(type, name, tbl_name, rootpage, sql) "
                     "VALUES('index', 'attributes_by_value', 'attributes', " + root + ", '" + sql + "')");
}

TEST_F(CatalogueCheckTest, TellsAMissingASoundAndADamagedCatalogueApart) {
  const CheckCase cases[] = {
      {"none yet", [](CatalogueCheckTest*, const std::string&) {}, CatalogueState::kMissing},
      {"sound", [](CatalogueCheckTest* t, const std::string&) { t->Fill(); }, CatalogueState::kSound},
      {"not a database",
       [](CatalogueCheckTest* t, const std::string& catalogue) {
         t->Fill();
         Overwrite(catalogue, 0, std::string(100, 'x'));
       },
       CatalogueState::kDamaged},
      {"page headers overwritten",
       [](CatalogueCheckTest* t, const std::string& catalogue) {
         t->Fill();
         struct stat st;
         ASSERT_EQ(stat(catalogue.c_str(), &st), 0);
         for (off_t at = 4096; at < st.st_size; at += 4096) Overwrite(catalogue, at, std::string(16, char(0xA5)));
       },
       CatalogueState::kDamaged},
      {"an index that disagrees with its table",
       [](CatalogueCheckTest* t, const std::string& catalogue) {
         t->Fill();
         Make_The_Index_Disagree(catalogue);
       },
       CatalogueState::kDamaged},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = temp_.File(std::string("volume-") + std::to_string(&c - cases));
    ASSERT_EQ(set_boot_volume_root(root.c_str()), B_OK);
    root_ = root;
    device_ = dev_for_path("/boot/");
    ASSERT_NO_FATAL_FAILURE(c.make(this, Catalogue()));
    CatalogueState state = CatalogueState::kMissing;
    std::string problem;
    ASSERT_EQ(check_boot_catalogue(&state, &problem), B_OK);
    EXPECT_EQ(state, c.expected);
    EXPECT_EQ(problem.empty(), c.expected != CatalogueState::kDamaged) << problem;
  }
}

TEST_F(CatalogueCheckTest, SetsADamagedCatalogueAsideWithItsJournalAndNeverReplacesOne) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  Overwrite(Catalogue(), 0, std::string(100, 'x'));
  std::ofstream(Catalogue() + "-wal") << "journal";
  const std::string damaged = test_support::ReadWholeFile(Catalogue());
  std::string first, second;
  ASSERT_EQ(set_aside_boot_catalogue(&first), B_OK);
  EXPECT_EQ(first.rfind(Catalogue() + ".damaged-", 0), 0u) << first;
  EXPECT_EQ(test_support::ReadWholeFile(first), damaged);
  EXPECT_EQ(test_support::ReadWholeFile(first + "-wal"), "journal");
  CatalogueState state = CatalogueState::kSound;
  ASSERT_EQ(check_boot_catalogue(&state, nullptr), B_OK);
  EXPECT_EQ(state, CatalogueState::kMissing);

  // The next use makes a new, empty catalogue; a second set-aside in the same second keeps the first.
  ASSERT_EQ(set_boot_volume_root(root_.c_str()), B_OK);
  CreateStoreIndexes();
  ASSERT_EQ(set_aside_boot_catalogue(&second), B_OK);
  EXPECT_NE(second, first);
  EXPECT_EQ(test_support::ReadWholeFile(first), damaged);
  EXPECT_EQ(set_aside_boot_catalogue(nullptr), B_ENTRY_NOT_FOUND);
  std::vector<std::string> catalogues;
  for (const std::string& name : Folder()) {
    if (name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) catalogues.push_back(name);
  }
  EXPECT_EQ(catalogues.size(), 2u) << "both set-aside catalogues are kept, and no new one is made yet";

  // The thread's own catalogue, open when the second was set aside, went with it: its next write makes a new
  // catalogue instead of going into the one set aside.
  CreateStoreIndexes();
  MakeTagged("/boot/after", 0, "application/x-vnd.check-after");
  CatalogueState after = CatalogueState::kMissing;
  ASSERT_EQ(check_boot_catalogue(&after, nullptr), B_OK);
  EXPECT_EQ(after, CatalogueState::kSound);
  EXPECT_EQ(StoreQuery(B_EQ, 0, "application/x-vnd.check-after"), boot_paths({"after"}));
  EXPECT_TRUE(StoreQuery(B_EQ, 0, "application/x-vnd.check-0").empty()) << "the new catalogue has the old rows";
}

// The recorded bytes of an attribute for the files of one folder: also for a file replaced behind the kit's
// back, whose row the kit no longer gives, and for none outside the folder or below it.
TEST_F(CatalogueCheckTest, ReadsWhatTheCatalogueRecordedOfAFoldersFiles) {
  std::map<std::string, std::string> records;
  ASSERT_EQ(read_recorded_attribute("/boot/d", kSignature, &records), B_OK);
  EXPECT_TRUE(records.empty()) << "there is no catalogue yet";
  ASSERT_EQ(create_directory("/boot/d/sub", 0700), B_OK);
  MakeTagged("/boot/d/kept", 0, "application/x-vnd.kept");
  MakeTagged("/boot/d/replaced", -1, "application/x-vnd.replaced");
  MakeTagged("/boot/d/sub/below", 0, "application/x-vnd.below");
  MakeTagged("/boot/dx", 0, "application/x-vnd.beside");
  // A new file under the old name, as a copy or an edit with sed -i leaves it.
  const std::string replaced = root_ + "/d/replaced";
  ASSERT_EQ(std::rename(replaced.c_str(), (replaced + ".old").c_str()), 0);
  std::ofstream(replaced) << "new";
  ASSERT_EQ(read_recorded_attribute("/boot/d", kSignature, &records), B_OK);
  const std::map<std::string, std::string> expected = {
      {"kept", std::string("application/x-vnd.kept", sizeof "application/x-vnd.kept")},
      {"replaced", std::string("application/x-vnd.replaced", sizeof "application/x-vnd.replaced")}};
  EXPECT_EQ(records, expected);
  const int fd = fs_open("/boot/d/replaced", O_RDONLY);
  ASSERT_GE(fd, 0);
  attr_info info;
  EXPECT_EQ(fs_stat_attr(fd, kSignature, &info), B_ENTRY_NOT_FOUND) << "the kit gives the stale row";
  fs_close(fd);
}

// SQLite's allocation counts take one mutex of the whole process on every allocation, which the think
// workers' catalogue queries queued on; the first opening of a database, whichever it is, turns them off.
// Each case runs in a fresh process (SQLite starts only once in a process).
struct FirstOpening {
  const char* name;
  bool start_up_check_first;  // the start-up check opens an existing catalogue before any query does
};

TEST(SqliteSetUpTest, TheFirstOpeningOfADatabaseTurnsSqlitesAllocationCountsOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FirstOpening& c : {FirstOpening{"a catalogue query", false}, FirstOpening{"the start-up check", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          test_support::TempDir temp("cogniflux-sqlite-setup");
          // The child ends with _Exit, which runs no destructor: it removes its directory itself.
          auto leave = [&temp](int code) {
            std::error_code ignored;
            std::filesystem::remove_all(temp.path(), ignored);
            std::_Exit(code);
          };
          const std::string root = temp.File("volume");
          if (mkdir(root.c_str(), 0700) != 0 || set_boot_volume_root(root.c_str()) != B_OK) leave(2);
          if (c.start_up_check_first) {
            // An empty file is a sound, empty database to SQLite.
            if (mkdir((root + "/.cogniflux").c_str(), 0700) != 0) leave(2);
            ::close(::open((root + "/.cogniflux/catalogue.sqlite3").c_str(), O_CREAT | O_WRONLY, 0600));
            CatalogueState state = CatalogueState::kMissing;
            if (check_boot_catalogue(&state, nullptr) != B_OK || state != CatalogueState::kSound) leave(3);
          }
          const dev_t device = dev_for_path("/boot/");
          if (fs_create_index(device, kGeneration, B_INT32_TYPE, 0) != B_OK) leave(4);
          BVolume volume(device);
          BQuery query;
          if (query.SetVolume(&volume) != B_OK) leave(5);
          query.PushAttr(kGeneration);
          query.PushInt32(0);
          query.PushOp(B_EQ);
          if (query.Fetch() != B_OK) leave(5);
          // With the counts on, the open connection's memory would be counted here.
          leave(sqlite3_memory_used() == 0 ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace storage_test
