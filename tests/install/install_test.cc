// `cmake --install` of the build tree: into a DESTDIR, every file lands in its FHS place under the prefix
// (the table below) and no file lands anywhere else; into a staging prefix, examples/c builds with the
// compiler and pkg-config alone and learns XOR on the real server on the test program's private bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace {

namespace fs = std::filesystem;

// Installs the build tree; the install's output, with *status its wait status.
std::string Install(const std::string& environment, const std::string& options, int* status) {
  return e2e::Shell(environment + " cmake --install " COGNIFLUX_BUILD_DIR " " + options, status);
}

// A place below the prefix: a GNUInstallDirs directory (relative, or absolute as configured) and a name.
std::string Under(const std::string& directory, const std::string& name) {
  return (fs::path(directory).is_absolute() ? directory : std::string(COGNIFLUX_PREFIX) + "/" + directory) + "/" +
         name;
}

std::string Read_Link(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? "(no link)" : target.string();
}

TEST(InstallTest, EveryFileLandsInItsPlaceAndNoneElsewhere) {
  test_support::TempDir destdir("cogniflux-install");
  int status = -1;
  const std::string output = Install("DESTDIR=" + destdir.path(), "", &status);
  ASSERT_EQ(status, 0) << output;

  struct Place {
    const char* directory;
    const char* name;
  };
  std::vector<Place> table = {
      {COGNIFLUX_BINDIR, "cogniflux"},
      {COGNIFLUX_BINDIR, "cogniflux-server"},
      {COGNIFLUX_LIBDIR, "libcogniflux.so.1.0.0"},
      {COGNIFLUX_LIBDIR, "libcogniflux.so.1"},
      {COGNIFLUX_LIBDIR, "libcogniflux.so"},
      {COGNIFLUX_LIBDIR, "pkgconfig/cogniflux-1.pc"},
      {COGNIFLUX_INCLUDEDIR, "cogniflux-1/cogniflux.h"},
      {COGNIFLUX_INCLUDEDIR, "cogniflux-1/cogniflux.hpp"},
      {COGNIFLUX_DATADIR, "bash-completion/completions/cogniflux"},
      {COGNIFLUX_DATADIR, "dbus-1/interfaces/org.cogniflux.Cogniflux1.xml"},
      {COGNIFLUX_DATADIR, "dbus-1/services/org.cogniflux.Cogniflux1.service"},
      {COGNIFLUX_DATADIR, "dbus-1/services/org.cogniflux.sig.sapplication_2fx_2dvnd_2eVarlen_5fCogniflux.service"},
      {COGNIFLUX_SYSTEMD_USER_UNIT_DIR, "cogniflux.service"},
  };
  if (COGNIFLUX_MANUAL_PAGES) {
    table.push_back({COGNIFLUX_MANDIR, "man1/cogniflux.1"});
    table.push_back({COGNIFLUX_MANDIR, "man1/cogniflux-server.1"});
  }
  std::set<std::string> expected;
  for (const Place& place : table) expected.insert(Under(place.directory, place.name));

  std::set<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(destdir.path())) {
    if (!entry.is_directory() || entry.is_symlink()) {
      installed.insert(entry.path().string().substr(destdir.path().size()));
    }
  }
  for (const std::string& path : expected) EXPECT_TRUE(installed.count(path)) << "missing: " << path;
  for (const std::string& path : installed) EXPECT_TRUE(expected.count(path)) << "not in its place: " << path;

  // The library's names: the namelink and the SONAME link lead to the one file.
  const std::string library = destdir.path() + Under(COGNIFLUX_LIBDIR, "libcogniflux.so");
  EXPECT_EQ(Read_Link(library), "libcogniflux.so.1");
  EXPECT_EQ(Read_Link(library + ".1"), "libcogniflux.so.1.0.0");
  // The files that name installed places name them under the prefix, not under DESTDIR.
  const std::string unit =
      test_support::ReadWholeFile(destdir.path() + Under(COGNIFLUX_SYSTEMD_USER_UNIT_DIR, "cogniflux.service"));
  EXPECT_NE(unit.find("ExecStart=" + Under(COGNIFLUX_BINDIR, "cogniflux-server") + "\n"), std::string::npos) << unit;
  const std::string pc =
      test_support::ReadWholeFile(destdir.path() + Under(COGNIFLUX_LIBDIR, "pkgconfig/cogniflux-1.pc"));
  EXPECT_EQ(pc.rfind(std::string("prefix=") + COGNIFLUX_PREFIX + "\n", 0), 0u) << pc;
  EXPECT_EQ(pc.find(destdir.path()), std::string::npos) << pc;
}

class InstalledExampleTest : public e2e::ServerTest {};

TEST_F(InstalledExampleTest, TheCExampleBuildsWithPkgConfigFromTheInstalledTreeAndLearnsXor) {
  test_support::TempDir staging("cogniflux-staging");
  int status = -1;
  std::string output = Install("", "--prefix " + staging.path(), &status);
  ASSERT_EQ(status, 0) << output;
  // The library directory as the staging prefix has it.
  const std::string libdir = fs::path(COGNIFLUX_LIBDIR).is_absolute()
                                 ? std::string(COGNIFLUX_LIBDIR)
                                 : staging.path() + "/" + COGNIFLUX_LIBDIR;
  const std::string program = staging.File("example");
  output = e2e::Shell("export PKG_CONFIG_PATH=" + libdir + "/pkgconfig; " COGNIFLUX_C_COMPILER " " +
                          std::string(COGNIFLUX_C_FLAGS) + " " + COGNIFLUX_SOURCE_ROOT + "/examples/c/example.c -o " +
                          program + " $(pkg-config --cflags --libs cogniflux-1)",
                      &status);
  ASSERT_EQ(status, 0) << output;
  // It runs on the installed library, not on the build tree's.
  output = e2e::Shell("LD_LIBRARY_PATH=" + libdir + " ldd " + program, &status);
  EXPECT_NE(output.find(libdir + "/libcogniflux.so.1"), std::string::npos) << output;

  output = e2e::Shell("LD_LIBRARY_PATH=" + libdir + " " + program, &status);
  ASSERT_EQ(status, 0) << output;
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "OK");
  std::getline(lines, line);
  EXPECT_EQ(line, "passes: 806");
  std::getline(lines, line);
  EXPECT_EQ(line, "unlearned: 0");
  const double targets[] = {0, 1, 1, 0};
  for (double target : targets) {
    double first = -1, second = -1, thought = -1;
    ASSERT_TRUE(lines >> first >> second >> thought) << output;
    EXPECT_NEAR(thought, target, 0.1) << first << " " << second;
  }
  EXPECT_EQ(Files_Of("application/x-vnd.cogniflux-example-c").size(), 1u);
}

}  // namespace
