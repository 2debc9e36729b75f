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
#include <doublefann.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Largest(const fann_type* values, unsigned int count) {
  unsigned int best = 0;
  for (unsigned int j = 1; j < count; ++j) {
    if (values[j] > values[best]) best = j;
  }
  return int(best);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9 || (std::strcmp(argv[1], "incremental") != 0 && std::strcmp(argv[1], "rprop") != 0)) {
    std::fprintf(stderr, "usage: fann_peer incremental|rprop HIDDEN SEED PATIENCE MAX_EPOCHS TRAIN VALIDATION TEST\n");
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
