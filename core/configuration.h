// Configuration: one training pattern: an input vector, an output vector (desired outputs when training,
// room for results when thinking) and an integer id.
//
// The pattern owns both vectors; their sizes are fixed at construction. Indexes are not checked. A negative
// size is a caller error: the constructor prints a message to standard error and aborts.
//
// No class derives from it (its destructor is not virtual, so the class is final).
//
// Thread rules: a pattern is used by the one worker thread that built it.
#pragma once

#include <istream>
#include <ostream>

class Configuration final {
 public:
  // Copies in_size inputs from `in` and out_size outputs from `out`.
  Configuration(int in_size, int out_size, int id, double* in, double* out);
  // Copies the inputs; every output is 0.0.
  Configuration(int in_size, int out_size, int id, double* in);
  // in_size and then out_size further arguments of type double: the inputs, then the outputs.
  Configuration(int in_size, int out_size, int id, ...);
  // Reads the id, then Configuration::Lecture reads the values (a pattern record). A failed read sets the
  // stream's failbit; the values it was meant for stay 0.0 and the id 0.
  Configuration(int in_size, int out_size, std::istream& stream);
  // Vectors zero-filled, id 0.
  Configuration(int in_size, int out_size);
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // The vectors themselves, In_Size() and Out_Size() values long, for readers that copy a whole vector
  // (the fast trainer); the same values In(i) and Out(i) give, since no class can override those.
  const double* In_Values() const { return in_values; }
  const double* Out_Values() const { return out_values; }

  virtual double In(int i);
  virtual double Out(int i);
  virtual void Set_In(int i, double x);
  virtual void Set_Out(int i, double x);
  virtual int In_Size();
  virtual int Out_Size();
  // The pattern record: id, tab, each input and a tab, the outputs separated by tabs, line feed; doubles
  // with the precision the stream holds.
  virtual void Enregistrement(std::ostream& out);
  // Reads in_size inputs and out_size outputs (no id), then takes out the line feeds that follow.
  virtual void Lecture(std::istream& in);
  // Writes "ID: <id>   In: <inputs>   Out: <outputs>" to standard output.
  virtual void Print();
  virtual int Recup_Identifiant();
  // Copies the inputs when the input sizes agree and the outputs when the output sizes agree; not the id.
  virtual void Copy(Configuration& source);

 private:
  // Allocates both zero-filled vectors; aborts on a negative size.
  void Allocate();

  double* in_values;
  double* out_values;
  int id;
  int in_size;
  int out_size;
};
