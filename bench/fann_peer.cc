// FANN's side of bench/training_peers.py: one network of one hidden layer trained to the stop by FANN's
// double library with its defaults (fann_create_standard's activation functions, learning rate and error
// function, weights drawn from -0.1 to 0.1 as fann_create_standard draws them, but from srand(seed)), by
// incremental training or by RPROP, epoch by epoch on the training file. After every epoch the network's
// mean squared error on the validation file (fann_test_data) is looked at; the epoch of the lowest one is
// the best, and training stops once `patience` epochs have gone by without a lower one, or after
// `max_epochs`. The best epoch's network then classifies the test file (the largest output against the
// largest target).
//
//   fann_peer incremental|rprop HIDDEN SEED PATIENCE MAX_EPOCHS TRAIN VALIDATION TEST
//
// The files are in FANN's own data format (fann_read_train_from_file). Prints one line: the seconds from
// the network's creation to the stop (reading the files is not counted), the epochs trained, the best epoch
// and the test accuracy. Exit status 2 for bad arguments or a file that cannot be read.
//
//   fann_peer think NETWORK INPUTS
//
// FANN's side of `cogniflux think` in bench/think_server_bench.cc: loads the network file NETWORK
// (fann_create_from_file), runs it on every row of the CSV file INPUTS (one input vector a line, values
// separated by commas) and prints what `cogniflux think` prints: a line per vector, its inputs and then its
// outputs, tab-separated, each number in the shortest text that reads back to the same double. Exit status 2
// for bad arguments, a file that cannot be read or a row of another width than the network's inputs.
#include <doublefann.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Appends the shortest text of `value` that reads back to it.
void Append_Number(double value, std::string* out) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  out->append(text, written.ptr);
}

int Think(const char* network, const char* inputs_path) {
  fann* ann = fann_create_from_file(network);
  std::ifstream file(inputs_path, std::ios::binary);
  if (ann == nullptr || !file) {
    std::fprintf(stderr, "fann_peer: %s cannot be read\n", ann == nullptr ? network : inputs_path);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const unsigned int width = fann_get_num_input(ann);
  const unsigned int outputs = fann_get_num_output(ann);
  std::vector<fann_type> row;
  std::string out;
  int line = 0;
  for (const char* at = text.data(); at < text.data() + text.size();) {
    const char* end = static_cast<const char*>(std::memchr(at, '\n', size_t(text.data() + text.size() - at)));
    if (end == nullptr) end = text.data() + text.size();
    ++line;
    row.clear();
    for (const char* value = at; value < end;) {
      double read = 0;
      const std::from_chars_result parsed = std::from_chars(value, end, read);
      if (parsed.ec != std::errc()) break;
      row.push_back(read);
      value = parsed.ptr < end && *parsed.ptr == ',' ? parsed.ptr + 1 : parsed.ptr;
      if (parsed.ptr == end) break;
    }
    if (row.size() != width) {
      std::fprintf(stderr, "fann_peer: line %d of %s has %zu values, not %u\n", line, inputs_path, row.size(), width);
      fann_destroy(ann);
      return 2;
    }
    const fann_type* result = fann_run(ann, row.data());
    for (unsigned int j = 0; j < width; ++j) {
      Append_Number(row[j], &out);
      out += '\t';
    }
    for (unsigned int j = 0; j < outputs; ++j) {
      Append_Number(result[j], &out);
      out += j + 1 < outputs ? '\t' : '\n';
    }
    at = end + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  fann_destroy(ann);
  return 0;
}

int Largest(const fann_type* values, unsigned int count) {
  unsigned int best = 0;
  for (unsigned int j = 1; j < count; ++j) {
    if (values[j] > values[best]) best = j;
  }
  return int(best);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "think") == 0) return Think(argv[2], argv[3]);
  if (argc != 9 || (std::strcmp(argv[1], "incremental") != 0 && std::strcmp(argv[1], "rprop") != 0)) {
    std::fprintf(stderr, "usage: fann_peer incremental|rprop HIDDEN SEED PATIENCE MAX_EPOCHS TRAIN VALIDATION TEST\n"
                         "       fann_peer think NETWORK INPUTS\n");
    return 2;
  }
  const unsigned int hidden = unsigned(std::atoi(argv[2]));
  const unsigned int seed = unsigned(std::atoi(argv[3]));
  const int patience = std::atoi(argv[4]);
  const int max_epochs = std::atoi(argv[5]);
  fann_train_data* train = fann_read_train_from_file(argv[6]);
  fann_train_data* validation = fann_read_train_from_file(argv[7]);
  fann_train_data* test = fann_read_train_from_file(argv[8]);
  if (train == nullptr || validation == nullptr || test == nullptr) {
    std::fprintf(stderr, "fann_peer: a data file cannot be read\n");
    return 2;
  }
  const unsigned int inputs = fann_num_input_train_data(train);
  const unsigned int outputs = fann_num_output_train_data(train);

  const auto start = std::chrono::steady_clock::now();
  fann* ann = fann_create_standard(3, inputs, hidden, outputs);
  std::srand(seed);
  fann_randomize_weights(ann, -0.1, 0.1);
  fann_set_training_algorithm(ann, std::strcmp(argv[1], "rprop") == 0 ? FANN_TRAIN_RPROP : FANN_TRAIN_INCREMENTAL);
  fann* best = fann_copy(ann);
  float best_error = 0;
  int best_epoch = 0;
  int epoch = 0;
  while (epoch < max_epochs && (best_epoch == 0 || epoch - best_epoch < patience)) {
    fann_train_epoch(ann, train);
    ++epoch;
    const float error = fann_test_data(ann, validation);
    if (best_epoch == 0 || error < best_error) {
      best_error = error;
      best_epoch = epoch;
      fann_destroy(best);
      best = fann_copy(ann);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  unsigned int right = 0;
  for (unsigned int p = 0; p < fann_length_train_data(test); ++p) {
    const fann_type* out = fann_run(best, test->input[p]);
    if (Largest(out, outputs) == Largest(test->output[p], outputs)) ++right;
  }
  std::printf("%.6f %d %d %.6f\n", seconds, epoch, best_epoch, double(right) / double(fann_length_train_data(test)));
  fann_destroy(best);
  fann_destroy(ann);
  fann_destroy_train(test);
  fann_destroy_train(validation);
  fann_destroy_train(train);
  return 0;
}
