// The readers of training and think data: a table of good files, a table of bad files with the message each
// must give, and corruption of a good file (every truncated prefix, every byte replaced).
#include "client/data_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace client {
namespace {

using Rows = std::vector<std::vector<double>>;

// The two counts are the widths the file must have. Labelled cases pass 0 outputs, because the
// label column takes the place of the targets.
ReadSpec Training(DataFormat format, int inputs, int outputs) {
  ReadSpec spec;
  spec.format = format;
  spec.targets = true;
  spec.inputs = inputs;
  spec.outputs = outputs;
  return spec;
}

// With 0 inputs the file decides the width; a larger number takes that many leading columns and
// leaves the rest of the row unread.
ReadSpec Think(DataFormat format, int inputs = 0) {
  ReadSpec spec;
  spec.format = format;
  spec.targets = false;
  spec.inputs = inputs;
  return spec;
}

// A spec whose column `label` (empty: the last) holds a label.
ReadSpec Labelled(ReadSpec spec, const std::string& label = "") {
  // The spec comes in by value, so the caller's one stays as it was. The label column may be given
  // by header name or by a number counted from 1.
  spec.labels = true;
  spec.label_column = label;
  return spec;
}

// The text is read under the name "t", which is why the expected messages start with "t:".
bool Read(const std::string& text, const ReadSpec& spec, DataSet* data, std::string* error) {
  std::istringstream in(text);
  return Read_Data_Set(in, "t", spec, data, error);
}

const char kXorFann[] = "4 2 1\n0 0\n0\n0 1\n1\n1 0\n1\n1 1\n0\n";
const Rows kXorInputs = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
const Rows kXorTargets = {{0}, {1}, {1}, {0}};

// Empty targets mean that the read must report 0 outputs. The inputs may not be empty, since the
// test takes the expected width from their first row.
struct GoodCase {
  const char* name;
  std::string text;
  ReadSpec spec;
  Rows inputs;
  Rows targets;
  std::vector<std::string> labels = {};
};

TEST(DataReaderTest, ReadsGoodFiles) {
  // Some of these could be read in two ways. The row "1 1 0" looks like a FANN header, yet with 2
  // inputs and 1 output expected it is the first pattern of a table. In "1 7 2" with label column
  // "2", the 7 is kept as text and the columns around it close up to the inputs {1, 2}. A think
  // given 2 inputs accepts "setosa" in the third column, because it does not look past the inputs.
  const std::vector<GoodCase> cases = {
      {"fann xor", kXorFann, Training(DataFormat::kFann, 2, 1), kXorInputs, kXorTargets},
      {"fann found by content", kXorFann, Training(DataFormat::kAuto, 2, 1), kXorInputs, kXorTargets},
      {"fann with tabs, CRLF, blank lines, no final line feed",
       "\n2\t2 1\r\n\r\n  0.5\t-1 \r\n\n1e-3\r\n+2 .25\n1",
       Training(DataFormat::kFann, 2, 1),
       {{0.5, -1}, {2, 0.25}},
       {{0.001}, {1}}},
      {"fann two outputs", "1 1 2\n3\n4 5\n", Training(DataFormat::kFann, 1, 2), {{3}}, {{4, 5}}},
      {"csv xor", "0,0,0\n0,1,1\n1,0,1\n1,1,0\n", Training(DataFormat::kCsv, 2, 1), kXorInputs, kXorTargets},
      {"csv found by content", "0,0,0\n0,1,1\n1,0,1\n1,1,0\n", Training(DataFormat::kAuto, 2, 1), kXorInputs,
       kXorTargets},
      {"csv header skipped", "x1,x2,y\n0,0,0\n1,1,0\n", Training(DataFormat::kCsv, 2, 1), {{0, 0}, {1, 1}}, {{0}, {0}}},
      {"csv spaces, quotes, CRLF, blank lines",
       " 1 , \"2\",3\r\n\r\n4,5 ,6\r\n",
       Training(DataFormat::kCsv, 1, 2),
       {{1}, {4}},
       {{2, 3}, {5, 6}}},
      {"fann think with a two-count header",
       "2 3\n1 2 3\n4 5 6\n",
       Think(DataFormat::kFann),
       {{1, 2, 3}, {4, 5, 6}},
       {}},
      {"fann think with no outputs", "1 2 0\n1 2\n", Think(DataFormat::kFann), {{1, 2}}, {}},
      {"fann think on a training file skips the targets", kXorFann, Think(DataFormat::kFann), kXorInputs, {}},
      {"fann think, first column only", kXorFann, Think(DataFormat::kFann, 1), {{0}, {0}, {1}, {1}}, {}},
      {"csv think, every column", "a,b\n1,2\n3,4\n", Think(DataFormat::kCsv), {{1, 2}, {3, 4}}, {}},
      {"csv think, first columns of a training file",
       "0,0,0\n0,1,1\n",
       Think(DataFormat::kCsv, 2),
       {{0, 0}, {0, 1}},
       {}},
      {"table without a header, found by content", "0 0 0\n0\t1 1\n1 0  1\n1 1 0\n", Training(DataFormat::kAuto, 2, 1),
       kXorInputs, kXorTargets},
      {"table whose first row holds three counts", "1 1 0\n0 1 1\n", Training(DataFormat::kAuto, 2, 1),
       {{1, 1}, {0, 1}}, {{0}, {1}}},
      {"table with a header", "x1\tx2\ty\n0\t1\t1\n", Training(DataFormat::kTable, 2, 1), {{0, 1}}, {{1}}},
      {"think's own output fed back, its outputs not looked at",
       "0\t1\t0.97\n1\t1\tsetosa\n",
       Think(DataFormat::kAuto, 2),
       {{0, 1}, {1, 1}},
       {}},
      {"csv label in the last column", "a,b,kind\n1,2,cat\n3,4,\"dog\"\n", Labelled(Training(DataFormat::kCsv, 2, 0)),
       {{1, 2}, {3, 4}}, {}, {"cat", "dog"}},
      {"csv label named by the header", "kind,a,b\ncat,1,2\n", Labelled(Training(DataFormat::kCsv, 2, 0), "kind"),
       {{1, 2}}, {}, {"cat"}},
      {"table label by column number, numeric labels", "1 7 2\n3 8 4\n",
       Labelled(Training(DataFormat::kAuto, 2, 0), "2"),
       {{1, 2}, {3, 4}}, {}, {"7", "8"}},
      {"think skips the label column of a training file", "a,kind,b\n1,cat,2\n",
       Labelled(Think(DataFormat::kCsv), "kind"), {{1, 2}}, {}, {"cat"}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataSet data;
    std::string error;
    // A failed read leaves no patterns, so the comparisons below would say nothing; ASSERT ends
    // the whole test here, not just this case.
    ASSERT_TRUE(Read(c.text, c.spec, &data, &error)) << error;
    EXPECT_EQ(data.input_rows, c.inputs);
    EXPECT_EQ(data.target_rows, c.targets);
    EXPECT_EQ(data.inputs, static_cast<int>(c.inputs.front().size()));
    EXPECT_EQ(data.outputs, c.targets.empty() ? 0 : static_cast<int>(c.targets.front().size()));
    EXPECT_EQ(data.labels, c.labels);
  }
}

TEST(DataReaderTest, EachPatternKnowsItsLine) {
  DataSet data;
  std::string error;
  ASSERT_TRUE(Read("x,y\n\n0,1\n\n\n1,0\n", Training(DataFormat::kCsv, 1, 1), &data, &error)) << error;
  EXPECT_EQ(data.row_lines, (std::vector<int>{3, 6}));
  // The same data set is used again, so this also shows that a read replaces the earlier row lines
  // and does not add to them.
  ASSERT_TRUE(Read(kXorFann, Training(DataFormat::kFann, 2, 1), &data, &error)) << error;
  EXPECT_EQ(data.row_lines, (std::vector<int>{3, 5, 7, 9})) << "a FANN pattern's targets are on its second line";
}

struct BadCase {
  const char* name;
  std::string text;
  ReadSpec spec;
  std::string error;  // the whole message
};

// Messages give a line number when one line is at fault, and only the file name when the trouble
// belongs to the file as a whole, such as a missing line or a file with nothing but a header.
TEST(DataReaderTest, RefusesBadFilesWithFileLineAndProblem) {
  // Most cases expect 2 inputs and 1 output, so a proper CSV row has 3 values.
  const ReadSpec fann = Training(DataFormat::kFann, 2, 1);
  const ReadSpec csv = Training(DataFormat::kCsv, 2, 1);
  const std::vector<BadCase> cases = {
      {"empty", "", fann, "t: the file is empty"},
      {"blank lines only", "\n \t\n\r\n", csv, "t: the file is empty"},
      {"fann header of two counts", "4 2\n", fann, "t:1: the header must be three counts: patterns inputs outputs"},
      {"fann header of four counts", "4 2 1 0\n", fann,
       "t:1: the header must be three counts: patterns inputs outputs"},
      {"fann header word", "\n4 two 1\n", fann,
       "t:2: \"two\" is not a count (the header must be three counts: patterns inputs outputs)"},
      {"fann negative count", "-4 2 1\n", fann,
       "t:1: \"-4\" is not a count (the header must be three counts: patterns inputs outputs)"},
      {"fann count past 32 bits", "99999999999 2 1\n", fann, "t:1: the count 99999999999 is too large"},
      {"fann no patterns", "0 2 1\n", fann, "t:1: the header announces no patterns"},
      {"fann no outputs", "1 2 0\n0 0\n", fann, "t:1: the header announces no outputs"},
      {"fann inputs unlike the layers", "4 3 1\n", fann, "t:1: the header announces 3 inputs per pattern, expected 2"},
      {"fann outputs unlike the layers", "4 2 2\n", fann,
       "t:1: the header announces 2 outputs per pattern, expected 1"},
      {"fann huge claimed count", "1000000000 2 1\n0 0\n0\n", fann,
       "t: the header announces 1000000000 patterns, but the file ends in pattern 2 (its inputs line is missing)"},
      {"fann huge claimed width", "1 1000000000 1\n0 0\n0\n", Think(DataFormat::kFann),
       "t:2: expected 1000000000 values (the inputs of pattern 1), found 2"},
      {"fann short input line", "1 2 1\n0\n1\n", fann, "t:2: expected 2 values (the inputs of pattern 1), found 1"},
      {"fann long input line", "1 2 1\n0 0 0\n1\n", fann, "t:2: expected 2 values (the inputs of pattern 1), found 3"},
      {"fann long output line", "1 2 1\n0 0\n1 1\n", fann, "t:3: expected 1 value (the outputs of pattern 1), found 2"},
      {"fann word", "1 2 1\n0 zero\n1\n", fann, "t:2: value 2, \"zero\", is not a number"},
      {"fann comma decimal", "1 2 1\n0 0,5\n1\n", fann, "t:2: value 2, \"0,5\", is not a number"},
      {"fann NaN", "1 2 1\nnan 0\n1\n", fann, "t:2: value 1, \"nan\", is not a number"},
      {"fann infinity", "1 2 1\n0 0\n-inf\n", fann, "t:3: value 1, \"-inf\", is not a number"},
      {"fann overflowing number", "1 2 1\n1e999 0\n1\n", fann, "t:2: value 1, \"1e999\", is not a number"},
      {"fann missing output line", "1 2 1\n0 0\n", fann,
       "t: the header announces 1 pattern, but the file ends in pattern 1 (its outputs line is missing)"},
      {"fann more lines than announced", "1 2 1\n0 0\n1\n\n5 5\n", fann,
       "t:5: more lines than the 1 pattern the header announces"},
      {"fann think, more columns asked than given", "1 2 1\n0 0\n1\n", Think(DataFormat::kFann, 3),
       "t:1: the header announces 2 inputs per pattern, fewer than 3"},
      {"csv short line", "0,0,0\n0,1\n", csv, "t:2: expected 3 values, found 2"},
      {"csv long line", "0,0,0,0\n", csv, "t:1: expected 3 values, found 4"},
      {"csv empty field", "0,0,0\n0,,1\n", csv, "t:2: value 2 is empty"},
      {"csv trailing comma", "0,0,0\n0,1,1,\n", csv, "t:2: expected 3 values, found 4"},
      {"csv word after the first line", "0,0,0\n0,x,1\n", csv, "t:2: value 2, \"x\", is not a number"},
      {"csv word after a header", "a,b,c\n0,0,0\n1,1,\"one\"\n", csv, "t:3: value 3, \"one\", is not a number"},
      {"csv header only", "x1,x2,y\n", csv, "t: no patterns (only a header line)"},
      {"csv think, uneven rows", "1,2\n3\n", Think(DataFormat::kCsv), "t:2: expected 2 values, found 1"},
      {"csv think, fewer columns than asked", "1,2\n", Think(DataFormat::kCsv, 3),
       "t:1: expected at least 3 values, found 2"},
      // A first line with a number in it is data, so a mistyped first row is no header.
      {"csv mistyped first row", "0,O,0\n0,1,1\n1,0,1\n", csv, "t:1: value 2, \"O\", is not a number"},
      {"csv think, NaN in the first row", "0.2,nan\n0.3,0.1\n", Think(DataFormat::kCsv),
       "t:1: value 2, \"nan\", is not a number"},
      {"csv think, infinity later", "0.2,0.1\n0.3,inf\n", Think(DataFormat::kCsv),
       "t:2: value 2, \"inf\", is not a number"},
      {"csv overflowing first row", "1e999,0,0\n", csv, "t:1: value 1, \"1e999\", is not a number"},
      {"table NaN", "0 0 0\n0 nan 1\n", Training(DataFormat::kAuto, 2, 1), "t:2: value 2, \"nan\", is not a number"},
      {"table short row", "0 0 0\n0 1\n", Training(DataFormat::kTable, 2, 1), "t:2: expected 3 values, found 2"},
      {"table think, uneven rows", "0\t1\t0.5\n1\t1\n", Think(DataFormat::kAuto), "t:2: expected 3 values, found 2"},
      {"empty label", "1,2,cat\n3,4,\n", Labelled(Training(DataFormat::kCsv, 2, 0)),
       "t:2: value 3, the label, is empty"},
      {"label column by a name without a header", "1,2,cat\n", Labelled(Training(DataFormat::kCsv, 2, 0), "kind"),
       "t: --label-column \"kind\" names a column, but the file has no header line (give the column's number instead)"},
      {"label column name not in the header", "a,b,c\n1,2,cat\n", Labelled(Training(DataFormat::kCsv, 2, 0), "kind"),
       "t: --label-column \"kind\": the header has no such column (it has a, b, c)"},
      {"label column number past the rows", "1,2,cat\n", Labelled(Training(DataFormat::kCsv, 2, 0), "4"),
       "t:1: --label-column 4: the rows have columns 1 to 3"},
      {"label column name given twice in the header", "kind,a,kind\nx,1,y\n",
       Labelled(Training(DataFormat::kCsv, 2, 0), "kind"),
       "t: --label-column \"kind\": two columns of the header have that name (give the column's number instead)"},
      {"text outside the label column", "1,dog,cat\n", Labelled(Training(DataFormat::kCsv, 2, 0)),
       "t:1: value 2, \"dog\", is not a number"},
      {"labels in a FANN file", kXorFann, Labelled(Training(DataFormat::kFann, 2, 0)),
       "t: a label column is read from CSV or a whitespace table, not from the FANN format"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataSet data;
    // A row left over from before, so that the size check below fails if a refused read does not
    // clear the data.
    data.input_rows = {{42}};
    std::string error;
    EXPECT_FALSE(Read(c.text, c.spec, &data, &error));
    // The whole text is compared, so any change of wording in the reader has to be made in the
    // table too.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(data.size(), 0u) << "a failed read leaves no patterns behind";
  }
}

TEST(DataReaderTest, RefusesAnOverlongLineWithoutReadingItWhole) {
  std::string text = "1 2 1\n" + std::string(kMaxLineBytes + 10, '1') + "\n1\n";
  DataSet data;
  std::string error;
  EXPECT_FALSE(Read(text, Training(DataFormat::kFann, 2, 1), &data, &error));
  EXPECT_EQ(error, "t: line 2 is longer than 16 MiB");
}

// Every prefix of a good file, and the file with any one byte replaced, either reads into a table whose rows
// all have the announced widths or fails with a message that names the file; nothing else may happen.
TEST(DataReaderTest, CorruptedFilesReadWholeOrFailWithAMessage) {
  // The files cover each format, a header line, a label column found by name, and kAuto, where a
  // changed byte can also change which format the content is taken for.
  const std::vector<std::pair<std::string, ReadSpec>> files = {
      {kXorFann, Training(DataFormat::kFann, 2, 1)},
      {"x1,x2,y\n0,0,0\n0,1,1\n1,0,1\n1,1,0\n", Training(DataFormat::kCsv, 2, 1)},
      {kXorFann, Think(DataFormat::kAuto)},
      {"0 0 0\n0 1 1\n1 0 1\n1 1 0\n", Training(DataFormat::kAuto, 2, 1)},
      {"a,b,kind\n0,0,no\n0,1,yes\n", Labelled(Training(DataFormat::kCsv, 2, 0), "kind")},
  };
  // The ASSERT macros return from the function they stand in, which must return void. Inside this
  // lambda a failure ends only the one check, and the loops go on to the next corruption.
  auto check = [](const std::string& text, const ReadSpec& spec) {
    DataSet data;
    std::string error;
    if (Read(text, spec, &data, &error)) {
      ASSERT_GT(data.size(), 0u);
      for (const auto& row : data.input_rows) ASSERT_EQ(static_cast<int>(row.size()), data.inputs);
      // Labelled specs are built from Training and still have targets set, so both flags are
      // needed to tell whether target rows are due.
      ASSERT_EQ(data.target_rows.size(), spec.targets && !spec.labels ? data.size() : 0u);
      ASSERT_EQ(data.labels.size(), spec.labels ? data.size() : 0u);
      ASSERT_EQ(data.row_lines.size(), data.size());
      for (const auto& row : data.target_rows) ASSERT_EQ(static_cast<int>(row.size()), data.outputs);
    } else {
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // message begins with the file name.
      ASSERT_EQ(error.rfind("t:", 0), 0u) << error;
      ASSERT_EQ(data.size(), 0u);
    }
  };
  for (const auto& [good, spec] : files) {
    // The bound is inclusive: n = 0 tries the empty file and n = good.size() the whole one.
    for (std::size_t n = 0; n <= good.size(); ++n) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      check(good.substr(0, n), spec);
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
      // Each byte breaks something different: 'x' spoils a number, a line feed splits a line, a
      // space or comma changes the number of fields, '-' changes a sign and '9' raises a count.
      // For example, '9' in place of the first '4' of the XOR file announces 9 patterns where 4
      // follow. '\0' shows that the text is not cut short at a zero byte. Where the replacement
      // equals the old byte the file stays good, which the check accepts as well.
      for (char replacement : {'x', '\n', ' ', ',', '-', '9', '\0'}) {
        std::string bad = good;
        bad[i] = replacement;
        SCOPED_TRACE("byte " + std::to_string(i) + " replaced");
        check(bad, spec);
      }
    }
  }
}

TEST(DataReaderTest, FormatFollowsTheExtension) {
  // The case of the extension does not matter. A dot in a directory name is not an extension, so
  // "my.dir/xor" is left to its content, as are "-" and .txt, which do not settle the format.
  const std::vector<std::pair<const char*, DataFormat>> cases = {
      {"xor.csv", DataFormat::kCsv},  {"dir/XOR.CSV", DataFormat::kCsv}, {"xor.data", DataFormat::kFann},
      {"a.train", DataFormat::kFann}, {"a.test", DataFormat::kFann},     {"a.fann", DataFormat::kFann},
      {"xor", DataFormat::kAuto},     {"-", DataFormat::kAuto},          {"my.dir/xor", DataFormat::kAuto},
      {"xor.txt", DataFormat::kAuto},  {"out.tsv", DataFormat::kTable},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(Format_From_Name(name), format) << name;
}

TEST(DataReaderTest, ExtensionWinsOverContent) {
  // A .csv name makes a FANN file a CSV file: its header line is skipped as a CSV header, and its first
  // pattern line is one field where three are needed.
  const std::string path = ::testing::TempDir() + "cogniflux-reader-test-" + std::to_string(getpid()) + ".csv";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below. The process id in the name keeps test runs going on at the same
  // time from writing to each other's files.
  std::ofstream(path) << kXorFann;
  DataSet data;
  std::string error;
  // The spec says kAuto, so the format can come from the name. Split at commas, "4 2 1" is a
  // single field that is not a number, which is what makes it pass for a header.
  EXPECT_FALSE(Read_Data_File(path, Training(DataFormat::kAuto, 2, 1), &data, &error));
  EXPECT_EQ(error, path + ":2: expected 3 values, found 1");
  // The same bytes under a name that tells nothing are found to be FANN by their content.
  const std::string plain = ::testing::TempDir() + "cogniflux-reader-test-" + std::to_string(getpid());
  std::ofstream(plain) << kXorFann;
  // EXPECT, not ASSERT, so that a failure still reaches the lines that remove both files.
  EXPECT_TRUE(Read_Data_File(plain, Training(DataFormat::kAuto, 2, 1), &data, &error)) << error;
  EXPECT_EQ(data.input_rows, kXorInputs);
  std::remove(path.c_str());
  std::remove(plain.c_str());
}

TEST(DataReaderTest, ParseNumberTakesOnlyWholeFiniteDecimals) {
  // Digits may be missing on one side of the point, as in ".25" and "5.". The last value is below
  // the smallest normal double, about 2.2e-308, and must still be taken: only overflow is out of
  // range, not a tiny result.
  const std::vector<std::pair<const char*, double>> good = {{"0", 0},      {"-0.5", -0.5}, {"+2", 2},
                                                            {".25", 0.25}, {"1e3", 1000},  {"1E-3", 1e-3},
                                                            {"5.", 5},     {"0.1", 0.1},   {"-1e-320", -1e-320}};
  for (const auto& [text, value] : good) {
    // No case expects 42, so a parse that returns true without storing a value is caught.
    double v = 42;
    EXPECT_TRUE(Parse_Number(text, &v)) << text;
    EXPECT_EQ(v, value) << text;
  }
  // strtod alone would accept several of these: it skips the leading space of " 1", reads "0x10",
  // "nan" and "inf", and stops after the 12 of "12abc". Parse_Number must refuse them all, along
  // with "1e999", which overflows to infinity.
  for (const char* text : {"", "+", "-", "++1", "+-1", " 1", "1 ", "0x10", "1,5", "nan", "inf", "-infinity", "1e999",
                           "1e", "e1", "1.2.3", "12abc"}) {
    double v;
    EXPECT_FALSE(Parse_Number(text, &v)) << text;
  }
}

TEST(DataReaderTest, ReadDataFileNamesTheFileItCannotOpen) {
  DataSet data;
  std::string error;
  // The text in brackets is the system's own description of the error, so the expected message
  // depends on the platform's wording.
  EXPECT_FALSE(Read_Data_File("/nonexistent/xor.data", Training(DataFormat::kAuto, 2, 1), &data, &error));
  EXPECT_EQ(error, "/nonexistent/xor.data: cannot open the file (No such file or directory)");
  // On Linux a directory can be opened for reading and fails only when it is read, so a check of
  // the open alone would not give this message.
  EXPECT_FALSE(Read_Data_File("/", Training(DataFormat::kAuto, 2, 1), &data, &error));
  EXPECT_EQ(error, "/: is a directory, not a data file");
}

}  // namespace
}  // namespace client
