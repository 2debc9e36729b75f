// Trains a 2-4-1 network on XOR the way the learn worker does (MAJ_Valeur, Run, MAJ_Valeur_Sortie, Learn per
// pattern; passes until every output of a whole pass is strictly within the tolerance), saves it, loads it
// back through the file-name constructor and prints the outputs of both networks.
//
// Usage: xor-example [network file]   (default: xor.network in the current directory)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/training_pass.h"
#include "core/configuration.h"
#include "core/random.h"

namespace {

constexpr double kLearningRate = 0.5;
constexpr double kMomentum = 0.9;
constexpr double kTolerance = 0.1;
constexpr unsigned kSeed = 2024;
constexpr int kMaxPasses = 100000;

void Print_Outputs(const char* title, Server_Network& network, const std::vector<Configuration*>& patterns) {
  std::printf("%s\n", title);
  for (Configuration* pattern : patterns) {
    network.MAJ_Valeur(pattern);
    network.Run(0);
    std::printf("  %g xor %g -> %.6f (target %g)\n", pattern->In(0), pattern->In(1), network.Recup_Valeur(0),
                pattern->Out(0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file_name = argc > 1 ? argv[1] : "xor.network";
  const double table[4][3] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
  std::vector<std::unique_ptr<Configuration>> owned;
  std::vector<Configuration*> patterns;
  for (int p = 0; p < 4; ++p) {
    owned.push_back(std::make_unique<Configuration>(2, 1, p, table[p][0], table[p][1], table[p][2]));
    patterns.push_back(owned.back().get());
  }

  int sizes[] = {2, 4, 1};
  std::unique_ptr<Server_Network> network;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    std::srand(kSeed);
    network = std::make_unique<Server_Network>(kLearningRate, kMomentum, 3, sizes);
  }

  int passes = 0;
  int learned = 0;
  while (learned < 4 && passes < kMaxPasses) {
    learned = Train_Pass(*network, patterns.data(), 4, kTolerance);
    ++passes;
  }
  if (learned < 4) {
    std::printf("not learned: the cap of %d passes was reached (%d of 4 patterns in the last pass)\n", kMaxPasses,
                learned);
  } else {
    std::printf("learned XOR in %d passes (learning rate %g, momentum %g, tolerance %g, seed %u)\n", passes,
                kLearningRate, kMomentum, kTolerance, kSeed);
  }

  {
    std::ofstream out(file_name);
    network->Enregistrement(out);
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file_name.c_str());
      return 1;
    }
  }
  Server_Network loaded(file_name.c_str());
  if (!loaded.Load_Ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", file_name.c_str(), loaded.Load_Error().c_str());
    return 1;
  }
  std::printf("saved to and loaded from %s\n", file_name.c_str());
  Print_Outputs("trained network:", *network, patterns);
  Print_Outputs("loaded network:", loaded, patterns);
  return learned == 4 ? 0 : 2;
}
