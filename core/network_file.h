// The token writer and reader of the network text file and of the pattern record.
//
// Writing: integers in decimal (optionally right-aligned in a field), doubles in the general notation with a
// given number of significant digits, as printf's %.<n>g gives them, with a full stop whatever the global or
// stream locale. Non-finite doubles are written inf, -inf, nan and -nan; the reader reads them back to the
// same class of value.
//
// Reading: whitespace-separated tokens (space, tab, line feed, carriage return, vertical tab, form feed).
// Each read skips whitespace, takes one token and converts the whole token; it never takes a character after
// the token. A read that fails (end of stream, a token that is not a number of the kind asked, a number out
// of range) sets failbit on the stream and leaves the target unchanged. When a Read_Report is attached to the
// stream, the first failure also leaves a sentence naming what was expected there.
//
// Two ways through the same rules. On a Memory_Stream (below) a read converts the token where it lies in the
// stream's bytes and moves the read position past it. On any other stream it takes the characters one by
// one from the stream's buffer. Both give the same values, the same failures and reports, the same state
// bits and the same read position afterwards. Loading a whole network reads the rest of its stream into a
// Memory_Stream once and parses from there (Base_Network::Load_Nodes_Links).
//
// Writing builds each number, and each link record line, in a local buffer and hands it to the stream in
// one write.
//
// Thread rules: free functions; a Read_Report belongs to the thread that reads its stream; a Memory_Stream is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace network_file {

// Significant digits of every double in a node or link record.
inline constexpr int kRecordPrecision = 18;

// Writes `value` in decimal, with spaces before it up to `width` characters (a longer number is written whole).
void Write_Int(std::ostream& out, std::int64_t value, int width = 0);
// Writes `value` as %.<precision>g (a precision of 0 counts as 1, a negative one as 6).
void Write_Double(std::ostream& out, double value, std::streamsize precision);
// Writes `value` with the precision the stream holds now.
void Write_Double(std::ostream& out, double value);

// Reads one integer token into `value`; `what` names it for the report ("the value count").
bool Read_Int(std::istream& in, int& value, const char* what);
// Reads one floating-point token (decimal, exponent form, inf, nan) into `value`.
bool Read_Double(std::istream& in, double& value, const char* what);
// Marks a read as failed for a reason found by the caller: sets failbit and reports `reason` (first one wins).
void Read_Fail(std::istream& in, const std::string& reason);

// The one-line record of an ADALINE or backpropagation link: id, weight, in node id, out node id, the three
// ids right-aligned in 4 characters, single spaces, a line feed. Leaves 18 significant digits set.
void Write_Weight_Record(std::ostream& out, int id, double weight, int in_id, int out_id);
// Reads that record: the id and the weight into `id` and `weight`; the two node ids must be integers and
// are dropped. False (with failbit) on a malformed or short record, leaving both outputs unchanged.
bool Read_Weight_Record(std::istream& in, int& id, double& weight);

// Bytes left between the read position and the end of the stream; 0 at end of stream, -1 when the stream
// cannot tell (it cannot seek) or has failed. Does not change the read position.
std::int64_t Bytes_Left(std::istream& in);

// The rest of `in`, from its read position: as many bytes as Bytes_Left measures, or, on a stream that cannot
// tell, everything up to its end. Reads through the stream's buffer and leaves the stream's state bits alone;
// the read position is left after the bytes taken.
std::string Read_Rest(std::istream& in);

// The buffer of a Memory_Stream: a get area over bytes it owns, the whole of them from the start. It can seek
// for reading within them. It never reads more and takes no output.
class Memory_Buffer : public std::streambuf {
 public:
  explicit Memory_Buffer(std::string bytes);
  Memory_Buffer(const Memory_Buffer&) = delete;
  Memory_Buffer& operator=(const Memory_Buffer&) = delete;

  // The read position and the end of the bytes.
  const char* Next() const { return gptr(); }
  const char* End() const { return egptr(); }
  // Moves the read position to `next`, which lies between Next() and End().
  void Move_To(const char* next) { setg(eback(), const_cast<char*>(next), egptr()); }
  // Bytes taken so far, from the start of the bytes.
  std::size_t Taken() const { return static_cast<std::size_t>(gptr() - eback()); }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  std::string bytes_;
};

// An input stream over bytes held in memory; the readers above parse it in place. It owns its buffer.
class Memory_Stream : public std::istream {
 public:
  explicit Memory_Stream(std::string bytes);
  Memory_Stream(const Memory_Stream&) = delete;
  Memory_Stream& operator=(const Memory_Stream&) = delete;

  // Bytes taken so far, from the start.
  std::size_t Taken() const { return buffer_.Taken(); }

 private:
  Memory_Buffer buffer_;
};

// True when `in` reads from the buffer of a Memory_Stream: the reads above then convert in place.
bool Is_Memory_Stream(std::istream& in);

// While alive, collects the first failure reason of the reads on `in`.
class Read_Report {
 public:
  explicit Read_Report(std::istream& in);
  ~Read_Report();
  Read_Report(const Read_Report&) = delete;
  Read_Report& operator=(const Read_Report&) = delete;

  const std::string& Text() const { return text; }
  void Note(const std::string& reason);

 private:
  std::istream& stream;
  void* previous;
  std::string text;
};

}  // namespace network_file
