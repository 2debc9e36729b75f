/*
 * Turns a text file or stream into a DataSet: rows of finite numbers, their targets or labels, and
 * the line each row came from. Read_Data_File settles the format from the file name where it can
 * and opens the source; Read_Data_Set takes the first non-blank line, looks at the content if the
 * format is still open, and hands that line on to Read_Fann or Read_Rows. Both pull the rest from
 * the same LineReader, which moves forward only and can hold one peeked line. Problems go through
 * a Reporter, which puts the source's name in front, and a failed read leaves the DataSet empty.
 */
#include "client/data_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

namespace client {
namespace {

// Hands out the lines of a stream one at a time with their numbers, refusing overlong lines.
class LineReader {
 public:
  // Works on the stream's buffer directly, so the stream's own state flags do not show the end of
  // the input. The stream must outlive the reader, and its position runs ahead of the lines handed
  // out, because whole chunks are taken.
  explicit LineReader(std::istream& in) : buffer_(in.rdbuf()) {}

  // Returns true with the next line (without its line end) or false at the end of the input or on an
  // overlong line (then *error is set).
  bool Next(std::string* line, std::string* error) {
    // A peeked line goes out first, with the number it had when it was read.
    if (ahead_) {
      *line = std::move(*ahead_);
      ahead_.reset();
      number_ = ahead_number_;
      return true;
    }
    line->clear();
    // A stream without a buffer reads as an empty input, not as an error.
    if (buffer_ == nullptr) return false;
    bool any = false;
    // The stream is read in chunks and each line found in them with memchr: a byte at a time through the
    // stream buffer took a third of a think of a large file.
    for (;;) {
      // Refills once the chunk is used up. A line that crosses chunks grows over several rounds:
      // one of 100,000 bytes starting at the front of a 65,536-byte chunk is appended as 65,536
      // bytes and then 34,464.
      if (start_ == end_) {
        const std::streamsize got = buffer_->sgetn(chunk_.data(), std::streamsize(chunk_.size()));
        if (got <= 0) break;
        start_ = 0;
        end_ = size_t(got);
      }
      // Tells an empty line from the end of the input: both leave *line empty, but an empty line
      // took at least its line end from the stream. It also lets a last line without a line end be
      // handed out.
      any = true;
      const char* from = chunk_.data() + start_;
      const char* found = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      const size_t length = found != nullptr ? size_t(found - from) : end_ - start_;
      // Tested before appending, so an endless line cannot fill the memory. A line of exactly
      // kMaxLineBytes still passes. The message uses read_ + 1 because this line has not been
      // counted yet.
      if (line->size() + length > kMaxLineBytes) {
        *error =
            "line " + std::to_string(read_ + 1) + " is longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
        return false;
      }
      line->append(from, length);
      start_ += length;
      if (found != nullptr) {
        // Steps over the line end itself, which is not part of the line.
        ++start_;
        break;
      }
    }
    if (!any) return false;
    // Counts blank lines too, since they also come through here, so the numbers agree with those
    // an editor shows.
    number_ = ++read_;
    // Files with CR LF line ends leave the CR behind; without this it would stick to the last
    // field and make it no number.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

  // Like Next, but skips blank lines.
  bool Next_Non_Blank(std::string* line, std::string* error) {
    // False means either the end of the input or an overlong line. Callers tell them apart by
    // whether *error is empty, so they must pass in a string that starts empty.
    while (Next(line, error)) {
      if (line->find_first_not_of(" \t") != std::string::npos) return true;
    }
    return false;
  }

  // Reads the next non-blank line ahead: the next call of Next hands it out again, and number() stays the
  // number of the line handed out last.
  bool Peek_Non_Blank(std::string* line, std::string* error) {
    const int before = number_;
    const bool found = Next_Non_Blank(line, error);
    if (found) {
      ahead_ = *line;
      ahead_number_ = number_;
    }
    number_ = before;
    return found;
  }

  // The number of the line handed out last.
  int number() const { return number_; }

 private:
  std::streambuf* buffer_;
  std::vector<char> chunk_ = std::vector<char>(size_t(1) << 16);  // bytes taken from the stream
  size_t start_ = 0;  // the first of them not handed out yet
  size_t end_ = 0;
  int number_ = 0;  // of the line handed out last
  int read_ = 0;    // lines taken from the stream
  std::optional<std::string> ahead_;
  int ahead_number_ = 0;
};

bool Is_Blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same text, so it is valid as long as that text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && Is_Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Is_Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on spaces and tabs.
std::vector<std::string_view> Split_Blanks(std::string_view line) {
  // The fields are views into the line and must be used or copied before the line is read over.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Is_Blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !Is_Blank(line[i])) ++i;
    // A run of blanks is one separator, and blanks at either end add nothing, so this split yields
    // no empty fields; a missing value shows up as a wrong field count instead.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Splits on commas; every field is trimmed of blanks and of one pair of enclosing double quotes.
std::vector<std::string_view> Split_Commas(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    // The split comes before the quotes are looked at, so a comma separates fields wherever it
    // stands. Empty fields are kept: "1,,2" gives three fields, and "1,2," also gives three, the
    // last one empty.
    std::size_t comma = line.find(',');
    std::string_view field = Trim(line.substr(0, comma));
    // The length test keeps a lone quote from counting as both ends of a pair.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
      field = Trim(field.substr(1, field.size() - 2));
    fields.push_back(field);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return fields;
}

// Shows at most 40 bytes of the text, since a field can be nearly as long as a line may be.
std::string Quote(std::string_view s) {
  constexpr std::size_t kShown = 40;
  std::string q = "\"";
  q.append(s.substr(0, kShown));
  if (s.size() > kShown) q += "...";
  q += "\"";
  return q;
}

std::string Plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// Collects the error message of one source.
class Reporter {
 public:
  // Keeps a reference to the name and the pointer to the message, so both must outlive it. Its
  // methods return false, which lets a reader report a problem and fail in one return statement.
  Reporter(const std::string& name, std::string* error) : name_(name), error_(error) {}
  bool At_Line(int line, const std::string& problem) {
    *error_ = name_ + ":" + std::to_string(line) + ": " + problem;
    return false;
  }
  bool Whole(const std::string& problem) {
    *error_ = name_ + ": " + problem;
    return false;
  }

 private:
  const std::string& name_;
  std::string* error_;
};

// Parses field `i` of a line as a number.
bool Parse_Field(std::string_view field, std::size_t i, int line, double* value, Reporter* report) {
  // `i` counts from 0, the message from 1.
  if (field.empty()) return report->At_Line(line, "value " + std::to_string(i + 1) + " is empty");
  if (!Parse_Number(field, value)) {
    return report->At_Line(line, "value " + std::to_string(i + 1) + ", " + Quote(field) + ", is not a number");
  }
  return true;
}

// Parses `fields` as numbers into *values (the first `keep` of them; all when keep < 0).
bool Parse_Fields(const std::vector<std::string_view>& fields, int keep, std::vector<double>* values, int line,
                 Reporter* report) {
  values->clear();
  // Fields past `keep` are still parsed, then dropped: with five fields and keep 3, a fifth that
  // is not a number fails the line.
  std::size_t n = keep < 0 ? fields.size() : static_cast<std::size_t>(keep);
  values->reserve(n);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    double v;
    if (!Parse_Field(fields[i], i, line, &v, report)) return false;
    if (i < n) values->push_back(v);
  }
  return true;
}

bool Parse_Count(std::string_view text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  // The whole text must be consumed, so "3.0" is refused, as is "+3", since from_chars accepts no
  // plus sign. It does accept a minus, hence the test against 0.
  return ec == std::errc() && ptr == end && *value >= 0;
}

// Reads a header of counts, then for each pattern a line of inputs and, if the header announces
// outputs, a line of outputs. The field counts are checked against the header, and the header
// against what the caller asked for. `first` must stay unchanged while `head` is in use, because
// `head` points into it.
bool Read_Fann(LineReader& lines, std::string first, const ReadSpec& spec, DataSet* out, Reporter* report) {
  const int header_line = lines.number();
  std::vector<std::string_view> head = Split_Blanks(first);
  const char* shape = spec.targets ? "the header must be three counts: patterns inputs outputs"
                                   : "the header must be two or three counts: patterns inputs [outputs]";
  // Think data may leave out the output count, which then stays 0: the file has no output lines.
  if (head.size() != 3 && !(head.size() == 2 && !spec.targets)) return report->At_Line(header_line, shape);
  int64_t counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (!Parse_Count(head[i], &counts[i])) {
      return report->At_Line(header_line, Quote(head[i]) + " is not a count (" + shape + ")");
    }
    // The input and output counts are narrowed to int further down, so larger ones are stopped
    // here.
    if (counts[i] > std::numeric_limits<int32_t>::max()) {
      return report->At_Line(header_line, "the count " + std::string(head[i]) + " is too large");
    }
  }
  const int64_t patterns = counts[0], inputs = counts[1], outputs = counts[2];
  if (patterns == 0) return report->At_Line(header_line, "the header announces no patterns");
  if (inputs == 0) return report->At_Line(header_line, "the header announces no inputs");
  if (spec.targets) {
    if (outputs == 0) return report->At_Line(header_line, "the header announces no outputs");
    // Training data must match the network exactly, whereas think data may have more inputs than
    // asked for.
    if (inputs != spec.inputs) {
      return report->At_Line(header_line, "the header announces " + Plural(inputs, "input") +
                                             " per pattern, expected " + std::to_string(spec.inputs));
    }
    if (outputs != spec.outputs) {
      return report->At_Line(header_line, "the header announces " + Plural(outputs, "output") +
                                             " per pattern, expected " + std::to_string(spec.outputs));
    }
  } else if (spec.inputs > inputs) {
    return report->At_Line(header_line, "the header announces " + Plural(inputs, "input") +
                                           " per pattern, fewer than " + std::to_string(spec.inputs));
  }
  // A spec without an input count takes all the header announces. With 5 announced, a spec of 3
  // keeps the first 3 of each line, and a spec of 0 keeps 5.
  const int keep = spec.inputs > 0 ? spec.inputs : static_cast<int>(inputs);
  out->inputs = keep;
  out->outputs = spec.targets ? static_cast<int>(outputs) : 0;

  std::string line, error;
  std::vector<double> values;
  // Reads one line of a pattern into `values`, which the next call overwrites, so the caller has
  // to copy it first.
  auto read_vector = [&](int64_t expected, const char* what, int keep_count, int64_t pattern) -> bool {
    if (!lines.Next_Non_Blank(&line, &error)) {
      // An overlong line also ends the reading; its message is passed on instead of a claim that
      // the file ended.
      if (!error.empty()) return report->Whole(error);
      return report->Whole("the header announces " + Plural(patterns, "pattern") + ", but the file ends in pattern " +
                           std::to_string(pattern + 1) + " (its " + what + " line is missing)");
    }
    std::vector<std::string_view> fields = Split_Blanks(line);
    if (static_cast<int64_t>(fields.size()) != expected) {
      return report->At_Line(lines.number(), "expected " + Plural(expected, "value") + " (the " + what +
                                                " of pattern " + std::to_string(pattern + 1) + "), found " +
                                                std::to_string(fields.size()));
    }
    return Parse_Fields(fields, keep_count, &values, lines.number(), report);
  };
  for (int64_t p = 0; p < patterns; ++p) {
    if (!read_vector(inputs, "inputs", keep, p)) return false;
    out->input_rows.push_back(values);
    out->row_lines.push_back(lines.number());
    if (outputs > 0) {
      // Think data can come from a file that has outputs. Their lines are read and checked to stay
      // in step with the patterns, then not stored.
      if (!read_vector(outputs, "outputs", -1, p)) return false;
      if (spec.targets) {
        out->target_rows.push_back(values);
        // A training row is known by the line of its targets, so when Map_Learn_Data refuses a
        // target, it names the line where the target stands. Think rows keep the line of their
        // inputs.
        out->row_lines.back() = lines.number();
      }
    }
  }
  // Blank lines at the end are fine; other content means that the header's pattern count is wrong,
  // and ignoring it would silently lose data.
  if (lines.Next_Non_Blank(&line, &error)) {
    return report->At_Line(lines.number(),
                          "more lines than the " + Plural(patterns, "pattern") + " the header announces");
  }
  if (!error.empty()) return report->Whole(error);
  return true;
}

// Whether `text` is written as a number, finite or not ("nan", "inf" and "1e999" too): a line with such a
// field is a line of data, never a header.
bool Looks_Numeric(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  double v;
  const char* end = text.data() + text.size();
  // from_chars reads "nan" and "inf" as numbers and reports "1e999" as out of range with the text
  // consumed, so these count as numeric here although Parse_Number refuses them.
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  return ptr == end && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

bool Is_Header(const std::vector<std::string_view>& fields) {
  // One numeric field is enough to make the line data: "5.1,setosa" is a row, while
  // "length,species" is a header. In "x1,2" the 2 makes it a row, so it then fails on its first
  // value if that is to be read as a number. Empty fields count as not numeric.
  return std::none_of(fields.begin(), fields.end(), Looks_Numeric);
}

bool Is_Column_Number(const std::string& text) {
  // At most nine digits, so the conversion in Find_Label_Column cannot overflow. Longer runs of
  // digits are looked up as a name.
  return !text.empty() && text.size() < 10 && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// The 0-based index of the label column of rows of `width` columns: the --label-column number (1-based) or
// header name, or the last column.
bool Find_Label_Column(const ReadSpec& spec, const std::vector<std::string>& header, std::size_t width, int line,
                       std::size_t* column, Reporter* report) {
  const std::string& asked = spec.label_column;
  // `width` must be at least 1; Read_Rows sees to it by requiring room for the label besides the
  // inputs.
  if (asked.empty()) {
    *column = width - 1;
    return true;
  }
  // A number is taken as a position even if a header name consists of the same digits.
  if (Is_Column_Number(asked)) {
    const std::size_t number = std::stoul(asked);
    if (number < 1 || number > width) {
      return report->At_Line(line, "--label-column " + asked + ": the rows have columns 1 to " + std::to_string(width));
    }
    *column = number - 1;
    return true;
  }
  if (header.empty()) {
    return report->Whole("--label-column " + Quote(asked) + " names a column, but the file has no header line "
                         "(give the column's number instead)");
  }
  const auto found = std::find(header.begin(), header.end(), asked);
  if (found == header.end()) {
    std::string names;
    for (const std::string& name : header) names += (names.empty() ? "" : ", ") + name;
    return report->Whole("--label-column " + Quote(asked) + ": the header has no such column (it has " + names + ")");
  }
  // With the name given twice there is no telling which column is meant, so it is refused rather
  // than taking the first.
  if (std::find(found + 1, header.end(), asked) != header.end()) {
    return report->Whole("--label-column " + Quote(asked) +
                         ": two columns of the header have that name (give the column's number instead)");
  }
  *column = static_cast<std::size_t>(found - header.begin());
  // The header's length is not compared with the rows' before this, so a name found in it can lie
  // beyond their last column.
  if (*column >= width) {
    return report->At_Line(line, "the label column " + Quote(asked) + " is column " + std::to_string(*column + 1) +
                                     ", but the rows have " + Plural(width, "column"));
  }
  return true;
}

// CSV and whitespace tables: one pattern a line, the inputs first and then the targets (or a label column).
bool Read_Rows(LineReader& lines, std::string first, const ReadSpec& spec, bool csv, DataSet* out, Reporter* report) {
  auto split = [csv](std::string_view text) { return csv ? Split_Commas(text) : Split_Blanks(text); };
  const std::size_t label_columns = spec.labels ? 1 : 0;
  const std::size_t inputs = static_cast<std::size_t>(spec.inputs);
  std::string line = std::move(first), error;
  std::vector<double> values;
  std::vector<std::string> header;
  // The field count every line must have; for think data without a column count, the first line's.
  std::size_t width = spec.targets ? inputs + (spec.labels ? 1 : static_cast<std::size_t>(spec.outputs)) : 0;
  // This value means "not looked up yet", and as it equals no field's index, data without labels
  // has no field treated as one.
  std::size_t label = std::string_view::npos;
  bool first_line = true;
  do {
    std::vector<std::string_view> fields = split(line);
    if (first_line) {
      first_line = false;
      if (Is_Header(fields)) {
        // Copied into strings, because the fields point into `line`, which the next read
        // overwrites.
        header.assign(fields.begin(), fields.end());
        // In a do loop this jumps to the condition, which reads the next line. A file with just a
        // header leaves the loop there, without rows, and is reported below.
        continue;
      }
    }
    // Happens for think data alone, on its first row. The row must have room for the inputs asked
    // for and the label; wider rows are accepted.
    if (width == 0) {
      width = fields.size();
      if (width < inputs + label_columns) {
        return report->At_Line(lines.number(), "expected at least " + Plural(inputs + label_columns, "value") +
                                                   ", found " + std::to_string(width));
      }
    }
    if (fields.size() != width) {
      return report->At_Line(lines.number(),
                            "expected " + Plural(width, "value") + ", found " + std::to_string(fields.size()));
    }
    // Looked up once, at the first data row, since the width may not be known earlier.
    if (spec.labels && label == std::string_view::npos &&
        !Find_Label_Column(spec, header, width, lines.number(), &label, report)) {
      return false;
    }
    values.clear();
    // The label is not counted, so the inputs may lie on both sides of it. With 2 inputs and the
    // label in column 2, the row "5.1,setosa,3.5,x" gives the inputs 5.1 and 3.5, and for think
    // data the x is passed over without being parsed.
    std::size_t numbers = 0;  // numeric columns so far
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i == label) {
        if (fields[i].empty()) {
          return report->At_Line(lines.number(), "value " + std::to_string(i + 1) + ", the label, is empty");
        }
        out->labels.emplace_back(fields[i]);
        continue;
      }
      // Think data with a column count: the columns after the inputs are not looked at.
      if (!spec.targets && inputs > 0 && numbers++ >= inputs) continue;
      double v;
      if (!Parse_Field(fields[i], i, lines.number(), &v, report)) return false;
      values.push_back(v);
    }
    // Cuts the numbers into inputs and targets. With 4 inputs and 2 outputs, the first four values
    // are the inputs and the last two the targets; without an input count all of them are inputs.
    // The width check ensures there are enough values.
    const auto split_at = values.begin() + static_cast<std::ptrdiff_t>(inputs > 0 ? inputs : values.size());
    out->input_rows.emplace_back(values.begin(), split_at);
    if (spec.targets && !spec.labels) out->target_rows.emplace_back(split_at, values.end());
    // One line number per input row, at the same index, which later messages depend on.
    out->row_lines.push_back(lines.number());
  } while (lines.Next_Non_Blank(&line, &error));
  if (!error.empty()) return report->Whole(error);
  if (out->input_rows.empty()) return report->Whole("no patterns (only a header line)");
  // Taken from the rows, because the spec may not give an input count. The equal widths make the
  // first row stand for the others.
  out->inputs = static_cast<int>(out->input_rows.front().size());
  out->outputs = spec.targets && !spec.labels ? spec.outputs : 0;
  // A header of another length cannot be matched to the columns by position, so its names are left
  // out, and the column checks then have nothing to compare. Otherwise the names are dealt out the
  // way the values were: first the inputs, then the outputs, with the label's name among the
  // outputs for training data.
  if (header.size() == width) {
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (i == label) {
        if (spec.targets) out->output_names.push_back(header[i]);
      } else if (numbers++ < static_cast<std::size_t>(out->inputs)) {
        out->input_names.push_back(header[i]);
      } else if (spec.targets) {
        out->output_names.push_back(header[i]);
      }
    }
  }
  return true;
}

// Whether a first line without a comma opens a FANN file rather than a table: it holds the counts of a header
// (three, or two for think data) and the next line as many values as the header announces inputs.
bool Opens_Fann(const std::string& first, const ReadSpec& spec, LineReader& lines, std::string* error) {
  std::vector<std::string_view> head = Split_Blanks(first);
  if (head.size() != 3 && !(head.size() == 2 && !spec.targets)) return false;
  int64_t counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (!Parse_Count(head[i], &counts[i])) return false;
  }
  std::string next;
  // False also for an overlong line, which sets *error; the caller must look at that before it
  // uses the answer.
  if (!lines.Peek_Non_Blank(&next, error)) return true;  // a header alone: the FANN reader says what is missing
  // After "3 4 1", a line of four values fits a header announcing 4 inputs, so the file is FANN. A
  // line of three values makes "3 4 1" the first row of a table.
  return static_cast<int64_t>(Split_Blanks(next).size()) == counts[1];
}

}  // namespace

bool Parse_Number(std::string_view text, double* value) {
  // from_chars takes no plus sign, so one is removed by hand. A second sign is refused, or "+-1"
  // would pass as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value, std::chars_format::general);
  // Refuses trailing characters ("1.5x"), values out of range, and the "nan" and "inf" that
  // from_chars accepts, so no such value gets into the rows. *value may have been written even
  // when the result is false.
  return ec == std::errc() && ptr == end && std::isfinite(*value);
}

DataFormat Format_From_Name(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "run.csv/points" has no extension. Names
  // that say nothing give kAuto, which leaves the choice to the file's content.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return DataFormat::kAuto;
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "csv") return DataFormat::kCsv;
  if (ext == "tsv") return DataFormat::kTable;
  if (ext == "data" || ext == "train" || ext == "test" || ext == "fann") return DataFormat::kFann;
  return DataFormat::kAuto;
}

bool Read_Data_Set(std::istream& in, const std::string& name, const ReadSpec& spec, DataSet* out, std::string* error) {
  *out = DataSet();
  Reporter report(name, error);
  // Read_Rows derives the field count from these numbers, and a count of 0 would make it take the
  // width from the first line instead.
  if (spec.targets && (spec.inputs < 1 || (spec.outputs < 1 && !spec.labels))) {
    return report.Whole("internal error: training data needs input and output counts");
  }
  LineReader lines(in);
  std::string first, line_error;
  if (!lines.Next_Non_Blank(&first, &line_error)) {
    return report.Whole(line_error.empty() ? "the file is empty" : line_error);
  }
  DataFormat format = spec.format;
  if (format == DataFormat::kAuto) {
    // A comma settles it as CSV, as the counts of a FANN header are separated by blanks. The
    // second line is peeked at only when there is none.
    if (first.find(',') != std::string::npos) {
      format = DataFormat::kCsv;
    } else {
      format = Opens_Fann(first, spec, lines, &line_error) ? DataFormat::kFann : DataFormat::kTable;
      if (!line_error.empty()) return report.Whole(line_error);
    }
  }
  // Tested after the detection, so it covers a file recognised as FANN as well as one declared to
  // be.
  if (format == DataFormat::kFann && spec.labels) {
    return report.Whole("a label column is read from CSV or a whitespace table, not from the FANN format");
  }
  const bool csv = format == DataFormat::kCsv;
  bool ok = format == DataFormat::kFann ? Read_Fann(lines, std::move(first), spec, out, &report)
                                        : Read_Rows(lines, std::move(first), spec, csv, out, &report);
  // Rows read before the error are dropped, so a caller cannot mistake part of a file for the
  // whole.
  if (!ok) *out = DataSet();
  return ok;
}

bool Read_Data_File(const std::string& path, const ReadSpec& spec, DataSet* out, std::string* error) {
  ReadSpec resolved = spec;
  // A format asked for by the caller wins over the file's extension, and the extension wins over
  // the content.
  if (resolved.format == DataFormat::kAuto) resolved.format = Format_From_Name(path);
  if (path == "-") return Read_Data_Set(std::cin, "<stdin>", resolved, out, error);
  *out = DataSet();
  struct stat info;
  // On Linux a directory can be opened for reading and fails only when read, so it is caught here
  // with a clear message. If stat itself fails, the open below fails too or succeeds on its own
  // terms, and reports the reason.
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = path + ": is a directory, not a data file";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path + ": cannot open the file (" + std::strerror(errno) + ")";
    return false;
  }
  return Read_Data_Set(file, path, resolved, out, error);
}

}  // namespace client
