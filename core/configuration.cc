/*
 * Holds one pattern: an id and two arrays of doubles, inputs and outputs, which the object owns.
 * The constructors set the sizes, have Allocate make the arrays and then fill in what they were
 * given. Enregistrement writes the id and values as one line; the stream constructor reads such a
 * line back, taking the id itself and leaving the values to Lecture.
 */
#include "core/configuration.h"

#include <cstdarg>
#include <cstdlib>
#include <iostream>

#include "core/network_file.h"

// Reads the size members, so they must be set first. The trailing () zeroes the elements; a size
// of 0 gives a null array, which the loops never touch and delete[] accepts.
void Configuration::Allocate() {
  if (in_size < 0 || out_size < 0) {
    std::cerr << "Configuration: negative vector size (" << in_size << " inputs, " << out_size
              << " outputs)" << std::endl;
    std::abort();
  }
  in_values = in_size > 0 ? new double[in_size]() : nullptr;
  out_values = out_size > 0 ? new double[out_size]() : nullptr;
}

Configuration::Configuration(int in_size, int out_size, int id, double* in, double* out)
    : in_values(nullptr), out_values(nullptr), id(id), in_size(in_size), out_size(out_size) {
  Allocate();
  for (int i = 0; i < in_size; ++i) in_values[i] = in[i];
  for (int i = 0; i < out_size; ++i) out_values[i] = out[i];
}

Configuration::Configuration(int in_size, int out_size, int id, double* in)
    : in_values(nullptr), out_values(nullptr), id(id), in_size(in_size), out_size(out_size) {
  Allocate();
  for (int i = 0; i < in_size; ++i) in_values[i] = in[i];
}

// The arguments after `id` must be doubles, inputs first: (2, 1, 7, 0.0, 1.0, 1.0) gives inputs 0
// and 1 and output 1. An int there is undefined behaviour, since va_arg does not convert.
Configuration::Configuration(int in_size, int out_size, int id, ...)
    : in_values(nullptr), out_values(nullptr), id(id), in_size(in_size), out_size(out_size) {
  Allocate();
  std::va_list arguments;
  va_start(arguments, id);
  for (int i = 0; i < in_size; ++i) in_values[i] = va_arg(arguments, double);
  for (int i = 0; i < out_size; ++i) out_values[i] = va_arg(arguments, double);
  va_end(arguments);
}

Configuration::Configuration(int in_size, int out_size, std::istream& stream)
    : in_values(nullptr), out_values(nullptr), id(0), in_size(in_size), out_size(out_size) {
  network_file::Read_Int(stream, id, "the pattern id");
  Allocate();
  Configuration::Lecture(stream);
}

Configuration::Configuration(int in_size, int out_size)
    : in_values(nullptr), out_values(nullptr), id(0), in_size(in_size), out_size(out_size) {
  Allocate();
}

Configuration::~Configuration() {
  delete[] in_values;
  delete[] out_values;
}

// These accessors do not check the index, which must be from 0 to the size less 1.
double Configuration::In(int i) { return in_values[i]; }
double Configuration::Out(int i) { return out_values[i]; }
void Configuration::Set_In(int i, double x) { in_values[i] = x; }
void Configuration::Set_Out(int i, double x) { out_values[i] = x; }
int Configuration::In_Size() { return in_size; }
int Configuration::Out_Size() { return out_size; }
int Configuration::Recup_Identifiant() { return id; }

// Id 7 with inputs 0 and 1 and output 1 becomes four fields parted by tabs; without outputs the
// line ends in a tab.
void Configuration::Enregistrement(std::ostream& out) {
  network_file::Write_Int(out, id);
  out.put('\t');
  for (int i = 0; i < in_size; ++i) {
    network_file::Write_Double(out, in_values[i]);
    out.put('\t');
  }
  for (int i = 0; i < out_size; ++i) {
    if (i > 0) out.put('\t');
    network_file::Write_Double(out, out_values[i]);
  }
  out << std::endl;
}

// Does not read the id, so the stream must stand at the first input.
void Configuration::Lecture(std::istream& in) {
  for (int i = 0; i < in_size; ++i) network_file::Read_Double(in, in_values[i], "an input");
  for (int i = 0; i < out_size; ++i) network_file::Read_Double(in, out_values[i], "an output");
  // Skipping the line feeds lets eofbit show right after the last record, so a caller can stop
  // without trying another read. failbit stays clear, which tells the end from a failed read.
  if (!in.good()) return;
  while (in.rdbuf()->sgetc() == '\n') in.rdbuf()->sbumpc();
  if (in.rdbuf()->sgetc() == std::char_traits<char>::eof()) in.setstate(std::ios_base::eofbit);
}

void Configuration::Print() {
  std::ostream& out = std::cout;
  out << "ID: ";
  network_file::Write_Int(out, id);
  out << "   In: ";
  for (int i = 0; i < in_size; ++i) {
    network_file::Write_Double(out, in_values[i]);
    out.put(' ');
  }
  out << "   Out: ";
  for (int i = 0; i < out_size; ++i) {
    network_file::Write_Double(out, out_values[i]);
    out.put(' ');
  }
  out << std::endl;
}

// The two halves are independent: one whose size differs is left as it was. The id is not copied.
void Configuration::Copy(Configuration& source) {
  if (source.In_Size() == in_size) {
    for (int i = 0; i < in_size; ++i) in_values[i] = source.In(i);
  }
  if (source.Out_Size() == out_size) {
    for (int i = 0; i < out_size; ++i) out_values[i] = source.Out(i);
  }
}
