// Queries over indexed attributes, as the network store makes them, and the predicate compiler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_attr.h"
#include "platform/fs_index.h"
#include "platform/query.h"
#include "tests/platform/storage_fixture.h"

namespace storage_test {
namespace {

// The tests write predicates in postfix order, as BQuery takes them: attribute, value, comparison,
// and then the operators that join finished comparisons. Run turns such a list into leaf names,
// while GenerationEquals serves the tests that need to hold the query object themselves.
class QueryTest : public StorageTest {
 protected:
  // A predicate on an attribute without an index ends in B_BAD_INDEX, so the store's indexes have
  // to exist before a test queries.
  void SetUp() override {
    StorageTest::SetUp();
    CreateStoreIndexes();
  }

  // One push of a predicate.
  struct Push {
    // kind decides which of the other two members counts: text for attributes and strings, number
    // for integers and also for the operator, which PushAll casts back to query_op.
    enum { kAttr, kInt32, kInt64, kString, kStringNoCase, kOp } kind;
    std::string text;
    int64 number;
  };
  // Sets the volume of `query` and pushes `pushes`.
  void PushAll(BQuery* query, const std::vector<Push>& pushes) const {
    // The volume ends with this call while the query lives on, so the query has to work without
    // this object afterwards. The results of the single pushes are not looked at; a bad push shows
    // only in what Fetch or GetPlan returns later.
    BVolume volume(device_);
    EXPECT_EQ(B_OK, query->SetVolume(&volume));
    for (const Push& p : pushes) {
      switch (p.kind) {
        case Push::kAttr: query->PushAttr(p.text.c_str()); break;
        case Push::kInt32: query->PushInt32(int32(p.number)); break;
        case Push::kInt64: query->PushInt64(p.number); break;
        case Push::kString: query->PushString(p.text.c_str()); break;
        case Push::kStringNoCase: query->PushString(p.text.c_str(), true); break;
        case Push::kOp: query->PushOp(query_op(p.number)); break;
      }
    }
  }
  // Runs a predicate given as a list of pushes; returns the status of Fetch (or of a push) and the leaf
  // names found.
  status_t Run(const std::vector<Push>& pushes, std::vector<std::string>* names) {
    BQuery query;
    PushAll(&query, pushes);
    status_t status = query.Fetch();
    // On failure names keeps what it held before, so callers may look at it only after B_OK.
    if (status != B_OK) return status;
    BEntry entry;
    char name[B_FILE_NAME_LENGTH];
    names->clear();
    // Names are kept in the order the query gives them and are not sorted here. The expected lists
    // therefore depend on that order, which is by bytes: "n20" comes before "n3", and "v_ABC"
    // before "v_abc".
    while ((status = query.GetNextEntry(&entry)) == B_OK) {
      EXPECT_EQ(B_OK, entry.GetName(name));
      names->push_back(name);
    }
    // The loop ends on any status but B_OK; only B_ENTRY_NOT_FOUND is the regular end, and
    // anything else fails the test.
    EXPECT_EQ(B_ENTRY_NOT_FOUND, status);
    return B_OK;
  }

  // Sets the volume of `query` and pushes (generation = g).
  void GenerationEquals(BQuery* query, int32 generation) const {
    BVolume volume(device_);
    // A failed ASSERT leaves only this helper, and the calling test goes on with a query that has
    // no predicate.
    ASSERT_EQ(B_OK, query->SetVolume(&volume));
    query->PushAttr(kGeneration);
    query->PushInt32(generation);
    query->PushOp(B_EQ);
  }

  // These helpers make a list of pushes read like the predicate itself, for example Attr(kId),
  // Int64(0), Op(B_EQ).
  static Push Attr(const char* name) { return {Push::kAttr, name, 0}; }
  static Push Int32(int32 v) { return {Push::kInt32, {}, v}; }
  static Push Int64(int64 v) { return {Push::kInt64, {}, v}; }
  static Push Str(const std::string& s) { return {Push::kString, s, 0}; }
  static Push StrNoCase(const std::string& s) { return {Push::kStringNoCase, s, 0}; }
  static Push Op(query_op op) { return {Push::kOp, {}, op}; }
};

// Each file that must stay out misses by one condition: a generation above zero, a signature in
// other case, another signature, a longer one, an id of 1, or a missing attribute. A query that
// dropped one of the conditions would return an extra file.
TEST_F(QueryTest, AgingQueryFindsExactlyTheClientsFilesAtOrBelowZero) {
  MakeTagged("/boot/g0", 0, "app/X");
  MakeTagged("/boot/g1", -1, "app/X");
  MakeTagged("/boot/g4", -4, "app/X");
  MakeTagged("/boot/g7", -7, "app/X");  // below the store's range: still found by <= 0
  MakeTagged("/boot/positive", 1, "app/X");
  MakeTagged("/boot/lower", 0, "app/x");
  MakeTagged("/boot/other", 0, "app/Y");
  MakeTagged("/boot/longer", 0, "app/XX");
  int fd = MakeFile("/boot/id1");
  Tag(fd, 0, "app/X", 1);
  fs_close(fd);
  fd = MakeFile("/boot/untagged");
  fs_close(fd);
  fd = MakeFile("/boot/no_id");  // generation and signature but no id
  int32 zero = 0;
  ASSERT_EQ(4, fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &zero, 4));
  // Six bytes are the five characters of "app/X" and the closing zero.
  ASSERT_EQ(6, fs_write_attr(fd, kSignature, B_STRING_TYPE, 0, "app/X", 6));
  fs_close(fd);

  EXPECT_EQ(boot_paths({"g0", "g1", "g4", "g7"}), StoreQuery(B_LE, 0, "app/X"));
  EXPECT_EQ(boot_paths({"lower"}), StoreQuery(B_LE, 0, "app/x"));
  EXPECT_EQ(boot_paths({"other"}), StoreQuery(B_LE, 0, "app/Y"));
  // "app/" begins every signature written above, so a prefix match would find files here; "APP/X"
  // does the same check for case.
  EXPECT_TRUE(StoreQuery(B_LE, 0, "app/").empty());
  EXPECT_TRUE(StoreQuery(B_LE, 0, "APP/X").empty());
}

TEST_F(QueryTest, ThinkQueryFindsOneGeneration) {
  for (int32 g : {0, -1, -2, -3, -4}) MakeTagged("/boot/net" + std::to_string(-g), g, "app/X");
  // This file shares generation 0 with net0 and differs only in the case of its signature, so it
  // must not appear beside net0.
  MakeTagged("/boot/x0", 0, "app/x");
  for (int32 g : {0, -1, -2, -3, -4})
    EXPECT_EQ(boot_paths({"net" + std::to_string(-g)}), StoreQuery(B_EQ, g, "app/X")) << g;
  // 1 and -5 lie just outside the generations written, 0 down to -4.
  EXPECT_TRUE(StoreQuery(B_EQ, 1, "app/X").empty());
  EXPECT_TRUE(StoreQuery(B_EQ, -5, "app/X").empty());
  EXPECT_TRUE(StoreQuery(B_EQ, 0, "app/never").empty());
}

// A conjunction is driven by its narrowest indexed term, whatever the order of the pushes: one list of files
// from the index of values, the other terms checked per file, nothing scanned, and the same files found.
TEST_F(QueryTest, AConjunctionIsPickedByItsNarrowestIndexedTermAndChecksTheOthersPerFile) {
  // Generations repeat every five files and signatures change every five: file 17 gets generation
  // -(17 % 5) = -2 and signature "app/3", as 17 / 5 is 3. One signature thus covers five files,
  // one generation ten, and generation <= 0 all fifty.
  for (int i = 0; i < 50; ++i) MakeTagged("/boot/n" + std::to_string(i), -(i % 5), "app/" + std::to_string(i / 5));
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::vector<std::string> found;
    size_t lists = 1;  // the lists of files taken from the index: one per conjunction
  };
  // Traced by the numbers above: "app/1" covers n5 to n9, and taking away generation 0 removes n5.
  // In the disjunction, "app/1" with generation 0 gives n5 and "app/2" with -1 gives n11. That
  // case has two conjunctions, hence two lists.
  const std::vector<Case> cases = {
      {"generation, match-all id, then signature",
       {Attr(kGeneration), Int32(0), Op(B_LE), Attr(kId), Int64(0), Op(B_EQ), Op(B_AND), Attr(kSignature),
        Str("app/3"), Op(B_EQ), Op(B_AND)},
       {"n15", "n16", "n17", "n18", "n19"}},
      {"signature first, then a generation",
       {Attr(kSignature), Str("app/3"), Op(B_EQ), Attr(kGeneration), Int32(-2), Op(B_EQ), Op(B_AND)},
       {"n17"}},
      {"an exact number and a range",
       {Attr(kId), Int64(0), Op(B_GE), Attr(kGeneration), Int32(-4), Op(B_EQ), Op(B_AND)},
       {"n14", "n19", "n24", "n29", "n34", "n39", "n4", "n44", "n49", "n9"}},
      {"a negated term beside the signature",
       {Attr(kSignature), Str("app/1"), Op(B_EQ), Attr(kGeneration), Int32(0), Op(B_EQ), Op(B_NOT), Op(B_AND)},
       {"n6", "n7", "n8", "n9"}},
      {"a conjunction inside a disjunction",
       {Attr(kSignature), Str("app/1"), Op(B_EQ), Attr(kGeneration), Int32(0), Op(B_EQ), Op(B_AND),
        Attr(kSignature), Str("app/2"), Op(B_EQ), Attr(kGeneration), Int32(-1), Op(B_EQ), Op(B_AND), Op(B_OR)},
       {"n11", "n5"},
       2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    ASSERT_EQ(B_OK, Run(c.pushes, &names)) << c.what;
    EXPECT_EQ(c.found, names) << c.what;
    // Run keeps its query to itself, so the same pushes go into a second one, which is asked for
    // its plan before any Fetch.
    BQuery query;
    PushAll(&query, c.pushes);
    std::vector<std::string> plan;
    ASSERT_EQ(B_OK, query.GetPlan(&plan)) << c.what;
    std::string text;
    for (const std::string& line : plan) text += line + "\n";
    EXPECT_EQ(std::string::npos, text.find("SCAN")) << c.what << ":\n" << text;
    size_t lists = 0;
    // Each mention of attributes_by_value in the plan counts as one list of files. A second
    // mention within a single conjunction would mean that another term was also fetched as a list
    // instead of being checked per file.
    for (size_t at = text.find("attributes_by_value"); at != std::string::npos;
         at = text.find("attributes_by_value", at + 1)) {
      ++lists;
    }
    EXPECT_EQ(c.lists, lists) << c.what << ":\n" << text;
    // A query that has been fetched refuses another Fetch with B_NOT_ALLOWED, so B_OK here shows
    // that the plan left it unfetched.
    EXPECT_EQ(B_OK, query.Fetch()) << "GetPlan does not fetch";
  }
}

TEST_F(QueryTest, SignatureWithQuotesSqlAndEveryByteMatchesOnlyItself) {
  std::string every;
  // Byte 0 is left out because the strings are passed as C strings, which it would end. Bytes from
  // 128 up are in, so the value is not valid UTF-8.
  for (int b = 1; b <= 255; ++b) every.push_back(char(b));
  // The first three differ only at the end: 255 bytes, the same without the last one, and the same
  // with 1 in place of 255. The others hold quotes, comment marks, wildcards and a parameter mark,
  // which have to be compared as plain characters.
  std::vector<std::string> signatures = {
      every,
      every.substr(0, 254),                         // a prefix
      every.substr(0, 254) + char(1),               // differs in the last byte
      "app'; DROP TABLE files; --",
      "app\" OR 1=1 --",
      "app%", "app_", "app*", "?1", "app\\X",
  };
  for (size_t i = 0; i < signatures.size(); ++i) MakeTagged("/boot/s" + std::to_string(i), 0, signatures[i]);
  for (size_t i = 0; i < signatures.size(); ++i) {
    EXPECT_EQ(boot_paths({"s" + std::to_string(i)}), StoreQuery(B_LE, 0, signatures[i])) << i;
    int fd = fs_open(("/boot/s" + std::to_string(i)).c_str(), O_RDONLY);
    // 300 bytes exceed the longest value, 255 and a closing zero, so a value that came back too
    // long would show in size rather than be cut to fit.
    std::string back(300, '\0');
    ssize_t size = fs_read_attr(fd, kSignature, B_STRING_TYPE, 0, back.data(), back.size());
    ASSERT_EQ(ssize_t(signatures[i].size() + 1), size);
    EXPECT_EQ(signatures[i], back.substr(0, size_t(size) - 1));
    fs_close(fd);
  }
  // "app" begins several of the signatures but equals none.
  EXPECT_TRUE(StoreQuery(B_LE, 0, "app").empty());
}

TEST_F(QueryTest, StringOperators) {
  // This index is not one the other tests query; without it each case would end in B_BAD_INDEX.
  ASSERT_EQ(B_OK, fs_create_index(device_, "name", B_STRING_TYPE, 0));
  for (const char* value : {"abc", "abd", "ABC", "xabcx", "ab", ""}) {
    std::string path = std::string("/boot/v_") + value;
    int fd = MakeFile(path);
    // The length counts the closing zero, so the empty value is written as one byte and not as an
    // attribute of no size.
    ASSERT_EQ(ssize_t(strlen(value) + 1), fs_write_attr(fd, "name", B_STRING_TYPE, 0, value, strlen(value) + 1));
    fs_close(fd);
  }
  // Ordering goes by bytes, capitals before small letters: "", "ABC", "ab", "abc", "abd", "xabcx".
  // So B_LT "abc" includes "ABC". "xabcx" contains "bc" but does not end with it, and an empty
  // ending fits every value.
  struct Case {
    query_op op;
    std::string value;
    bool no_case;
    std::vector<std::string> found;
  } cases[] = {
      {B_EQ, "abc", false, {"v_abc"}},
      {B_EQ, "abc", true, {"v_ABC", "v_abc"}},
      {B_NE, "abc", false, {"v_", "v_ABC", "v_ab", "v_abd", "v_xabcx"}},
      {B_GT, "abc", false, {"v_abd", "v_xabcx"}},
      {B_GE, "abc", false, {"v_abc", "v_abd", "v_xabcx"}},
      {B_LT, "abc", false, {"v_", "v_ABC", "v_ab"}},
      {B_LE, "ab", false, {"v_", "v_ABC", "v_ab"}},
      {B_CONTAINS, "bc", false, {"v_abc", "v_xabcx"}},
      {B_CONTAINS, "BC", true, {"v_ABC", "v_abc", "v_xabcx"}},
      {B_BEGINS_WITH, "ab", false, {"v_ab", "v_abc", "v_abd"}},
      {B_ENDS_WITH, "bc", false, {"v_abc"}},
      {B_ENDS_WITH, "BC", true, {"v_ABC", "v_abc"}},
      {B_ENDS_WITH, "", false, {"v_", "v_ABC", "v_ab", "v_abc", "v_abd", "v_xabcx"}},
      {B_BEGINS_WITH, "abcdef", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    // The choice of StrNoCase or Str is what passes the case flag to PushString; the operator is
    // the same either way.
    ASSERT_EQ(B_OK, Run({Attr("name"), c.no_case ? StrNoCase(c.value) : Str(c.value), Op(c.op)}, &names))
        << c.op << " " << c.value;
    EXPECT_EQ(c.found, names) << c.op << " " << c.value;
  }
}

TEST_F(QueryTest, IntegerComparisonsAreNumeric) {
  // Compared as text, "20" would come before "3" and n20 would slip into the B_LT 3 case.
  for (int32 g : {-10, -2, 0, 3, 20}) MakeTagged("/boot/n" + std::to_string(g), g, "app/X");
  struct Case {
    query_op op;
    int32 value;
    std::vector<std::string> found;
  } cases[] = {
      {B_GT, -2, {"n0", "n20", "n3"}},   // 20 > 3 as numbers, whatever the names sort as
      {B_GE, -2, {"n-2", "n0", "n20", "n3"}},
      {B_LT, 3, {"n-10", "n-2", "n0"}},
      {B_NE, 0, {"n-10", "n-2", "n20", "n3"}},
      {B_EQ, 20, {"n20"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    ASSERT_EQ(B_OK, Run({Attr(kGeneration), Int32(c.value), Op(c.op)}, &names));
    EXPECT_EQ(c.found, names) << c.op << " " << c.value;
  }
  std::vector<std::string> names;
  // The id is pushed as an int64 while the generation is an int32. All five files carry id 0, so
  // all five are found.
  ASSERT_EQ(B_OK, Run({Attr(kId), Int64(0), Op(B_EQ)}, &names));
  EXPECT_EQ(5u, names.size());
}

TEST_F(QueryTest, OrAndNot) {
  MakeTagged("/boot/a", 0, "app/A");
  MakeTagged("/boot/b", -1, "app/B");
  MakeTagged("/boot/c", -2, "app/C");
  // This file has an attribute but none of the indexed ones, so it must not turn up in any result
  // below, not even under B_NOT.
  int fd = MakeFile("/boot/plain");
  int32 other = 1;
  ASSERT_EQ(4, fs_write_attr(fd, "unindexed", B_INT32_TYPE, 0, &other, 4));
  fs_close(fd);
  std::vector<std::string> names;
  // a matches by its signature and c by its generation; b matches neither side.
  ASSERT_EQ(B_OK, Run({Attr(kSignature), Str("app/A"), Op(B_EQ), Attr(kGeneration), Int32(-2), Op(B_EQ), Op(B_OR)},
                      &names));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), names);
  ASSERT_EQ(B_OK, Run({Attr(kSignature), Str("app/A"), Op(B_EQ), Op(B_NOT)}, &names));
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), names);  // not the file without the attributes
  // Inside the negation, a fails generation < 0, b fails signature != "app/B", and only c (-2,
  // "app/C") meets both. The negation therefore gives a and b.
  ASSERT_EQ(B_OK, Run({Attr(kGeneration), Int32(0), Op(B_LT), Attr(kSignature), Str("app/B"), Op(B_NE), Op(B_AND),
                       Op(B_NOT)},
                      &names));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
}

// A comparison needs an attribute with a value above it, B_AND needs two finished terms and B_NOT
// one, and a single term must remain at the end. Whatever breaks this gives B_BAD_VALUE. The last
// case is well formed and fails only for want of an index, so it has its own status.
TEST_F(QueryTest, MalformedPredicatesAreRefused) {
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    status_t status;
  } cases[] = {
      {"nothing", {}, B_BAD_VALUE},
      {"attribute only", {Attr(kGeneration)}, B_BAD_VALUE},
      {"no value", {Attr(kGeneration), Op(B_EQ)}, B_BAD_VALUE},
      {"value first", {Int32(0), Attr(kGeneration), Op(B_EQ)}, B_BAD_VALUE},
      {"two attributes", {Attr(kGeneration), Attr(kId), Op(B_EQ)}, B_BAD_VALUE},
      {"and of one", {Attr(kGeneration), Int32(0), Op(B_EQ), Op(B_AND)}, B_BAD_VALUE},
      {"two without and", {Attr(kGeneration), Int32(0), Op(B_EQ), Attr(kId), Int64(0), Op(B_EQ)}, B_BAD_VALUE},
      {"and of operands", {Attr(kGeneration), Int32(0), Op(B_AND)}, B_BAD_VALUE},
      {"not of nothing", {Op(B_NOT)}, B_BAD_VALUE},
      {"string on integer index", {Attr(kGeneration), Str("0"), Op(B_EQ)}, B_BAD_VALUE},
      {"integer on string index", {Attr(kSignature), Int32(0), Op(B_EQ)}, B_BAD_VALUE},
      {"contains with integer", {Attr(kGeneration), Int32(0), Op(B_CONTAINS)}, B_BAD_VALUE},
      {"unknown operator", {Attr(kGeneration), Int32(0), Op(query_op(0x55))}, B_BAD_VALUE},
      {"invalid operator", {Attr(kGeneration), Int32(0), Op(B_INVALID_OP)}, B_BAD_VALUE},
      {"leftover operand", {Attr(kGeneration), Int32(0), Op(B_EQ), Int32(1)}, B_BAD_VALUE},
      {"no index", {Attr("CFLUX:Unknown"), Int32(0), Op(B_EQ)}, B_BAD_INDEX},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(c.status, Run(c.pushes, &names)) << c.what;
  }
}

TEST_F(QueryTest, QueryObjectRules) {
  MakeTagged("/boot/a", 0, "app/X");
  BQuery query;
  BEntry entry;
  // Without a volume and a predicate there is nothing to run, and without a Fetch there is nothing
  // to read.
  EXPECT_EQ(B_NO_INIT, query.GetNextEntry(&entry));
  EXPECT_EQ(B_NO_INIT, query.Fetch());
  // Null, an unset volume and another device are refused alike. The refusals must leave the query
  // usable, since GenerationEquals sets it up right after them.
  EXPECT_EQ(B_NOT_ALLOWED, query.SetVolume(nullptr));
  BVolume unset;
  EXPECT_EQ(B_NOT_ALLOWED, query.SetVolume(&unset));
  BVolume other(device_ + 1);
  EXPECT_EQ(B_NOT_ALLOWED, query.SetVolume(&other));
  GenerationEquals(&query, 0);
  ASSERT_EQ(B_OK, query.Fetch());
  // After Fetch the query is fixed: another Fetch, a new volume and further pushes are all refused
  // until Clear.
  EXPECT_EQ(B_NOT_ALLOWED, query.Fetch());
  BVolume volume(device_);
  EXPECT_EQ(B_NOT_ALLOWED, query.SetVolume(&volume));
  EXPECT_EQ(B_NOT_ALLOWED, query.PushOp(B_AND));
  ASSERT_EQ(B_OK, query.GetNextEntry(&entry));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, query.GetNextEntry(&entry));
  // Asked again on purpose: the end has to stay the end and not restart the results.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, query.GetNextEntry(&entry));
  // entry held the file found two calls earlier; reaching the end must unset it, so that a caller
  // cannot take the old file for a new result.
  EXPECT_EQ(B_NO_INIT, entry.InitCheck());

  // Clear drops the volume and the predicate too, not just the results, which is why Fetch gives
  // B_NO_INIT until both are set again. Generation 1 matches no file, so a leftover result of the
  // first run would be noticed.
  ASSERT_EQ(B_OK, query.Clear());
  EXPECT_EQ(B_NO_INIT, query.Fetch());
  GenerationEquals(&query, 1);
  ASSERT_EQ(B_OK, query.Fetch());
  EXPECT_EQ(B_ENTRY_NOT_FOUND, query.GetNextEntry(&entry));
}

TEST_F(QueryTest, SkipsFilesGoneSinceTheFetch) {
  MakeTagged("/boot/a", 0, "app/X");
  MakeTagged("/boot/b", 0, "app/X");
  BQuery query;
  GenerationEquals(&query, 0);
  ASSERT_EQ(B_OK, query.Fetch());
  // The file is removed through its host path under root_, after the results were fetched. The
  // next call has to pass over it and return b at once, with no error for the missing file.
  ASSERT_EQ(0, ::unlink((root_ + "/a").c_str()));
  BEntry entry;
  ASSERT_EQ(B_OK, query.GetNextEntry(&entry));
  std::string path;
  entry.GetPath(&path);
  EXPECT_EQ("/boot/b", path);
  EXPECT_EQ(B_ENTRY_NOT_FOUND, query.GetNextEntry(&entry));
}

TEST_F(QueryTest, IndexesAreTypedAndUnique) {
  EXPECT_EQ(B_FILE_EXISTS, fs_create_index(device_, kGeneration, B_INT32_TYPE, 0));
  // One name allows one index, whatever type is asked for the second time.
  EXPECT_EQ(B_FILE_EXISTS, fs_create_index(device_, kGeneration, B_STRING_TYPE, 0));
  EXPECT_EQ(B_BAD_TYPE, fs_create_index(device_, "raw", B_RAW_TYPE, 0));
  EXPECT_EQ(B_BAD_VALUE, fs_create_index(device_ + 1, "x", B_INT32_TYPE, 0));
  EXPECT_EQ(B_BAD_VALUE, fs_create_index(device_, "", B_INT32_TYPE, 0));
  EXPECT_EQ(B_NAME_TOO_LONG, fs_create_index(device_, std::string(256, 'n').c_str(), B_INT32_TYPE, 0));

  // A value of another type than the index's is not compared.
  int fd = MakeFile("/boot/wide");
  // As a number this zero equals the one queried below, so only the type of the value can keep the
  // file out.
  int64 wide = 0;
  ASSERT_EQ(8, fs_write_attr(fd, kGeneration, B_INT64_TYPE, 0, &wide, 8));
  fs_close(fd);
  std::vector<std::string> names;
  ASSERT_EQ(B_OK, Run({Attr(kGeneration), Int32(0), Op(B_EQ)}, &names));
  EXPECT_TRUE(names.empty());

  // An index made after the values were written covers them; a removed index cannot be queried.
  fd = MakeFile("/boot/late");
  int32 v = 4;
  ASSERT_EQ(4, fs_write_attr(fd, "late", B_INT32_TYPE, 0, &v, 4));
  fs_close(fd);
  ASSERT_EQ(B_OK, fs_create_index(device_, "late", B_INT32_TYPE, 0));
  ASSERT_EQ(B_OK, Run({Attr("late"), Int32(4), Op(B_EQ)}, &names));
  EXPECT_EQ(std::vector<std::string>{"late"}, names);
  ASSERT_EQ(B_OK, fs_remove_index(device_, "late"));
  // Run returns before it clears names, which therefore still hold the earlier result; only the
  // status counts here.
  EXPECT_EQ(B_BAD_INDEX, Run({Attr("late"), Int32(4), Op(B_EQ)}, &names));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_remove_index(device_, "late"));
}

// A thread may keep what a query found while its mark stays the same: the mark must move for every change of
// the catalogue, whichever connection makes it, and only then.
TEST_F(QueryTest, TheMarkMovesWithEveryChangeOfTheCatalogueAndOnlyThen) {
  MakeTagged("/boot/net0", 0, "app/X");
  // The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a function
  // returning void.
  auto mark = [] {
    CatalogueMark taken;
    EXPECT_EQ(B_OK, catalogue_mark(&taken));
    return taken;
  };
  // The join makes sure that the change is complete before the caller takes the next mark.
  auto on_another_thread = [](const std::function<void()>& change) { std::thread(change).join(); };
  auto age = [](const char* path) {
    int fd = fs_open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    // net0 and net1 both start at generation 0, so writing -1 changes the stored value each time.
    const int32 older = -1;
    ASSERT_EQ(4, fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &older, 4));
    ASSERT_EQ(B_OK, fs_close(fd));
  };
  auto untag = [](const char* path) {
    int fd = fs_open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(B_OK, fs_remove_attr(fd, kId));
    ASSERT_EQ(B_OK, fs_close(fd));
  };
  const CatalogueMark first = mark();
  EXPECT_TRUE(mark() == first) << "nothing changed";
  // Only the act of querying matters here, so the result is dropped.
  StoreQuery(B_EQ, 0, "app/X");
  EXPECT_TRUE(mark() == first) << "a query changes nothing";

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // The order matters: net1 and net2 are made by the first two changes, and the later ones open
  // them again.
  const std::vector<Change> changes = {
      {"a file tagged by this thread", [] { MakeTagged("/boot/net1", 0, "app/X"); }},
      {"a file tagged by another thread", [&] { on_another_thread([] { MakeTagged("/boot/net2", 0, "app/X"); }); }},
      {"a generation lowered by another thread", [&] { on_another_thread([&] { age("/boot/net0"); }); }},
      {"a generation lowered by this thread", [&] { age("/boot/net1"); }},
      {"an attribute removed by another thread", [&] { on_another_thread([&] { untag("/boot/net2"); }); }},
  };
  CatalogueMark last = mark();
  for (const Change& change : changes) {
    change.make();
    const CatalogueMark now = mark();
    // Each mark is compared with the one just before its change, so every step has to move it by
    // itself. The second reading then shows that it rests when nothing happens.
    EXPECT_FALSE(now == last) << change.what;
    EXPECT_TRUE(mark() == now) << change.what << ", then nothing";
    last = now;
  }
}

}  // namespace
}  // namespace storage_test
