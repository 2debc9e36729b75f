// Fuzz entry: a network file, loaded through the file-name constructors (the server's think path and the
// ADALINE network's), then run, saved and loaded again.
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "adaline/basic_reseau.h"
#include "backprop/cogniflux_network.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_entries.h"

namespace fuzz {
namespace {

// The bytes as a file with a name: an anonymous memory file, reached through /proc/self/fd.
class Memory_File {
 public:
  Memory_File(const uint8_t* data, size_t size) : fd_(memfd_create("network-file", 0)) {
    FUZZ_CHECK(fd_ >= 0, "memfd_create");
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      FUZZ_CHECK(n > 0, "write to the memory file");
      done += size_t(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~Memory_File() { close(fd_); }
  const char* Path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

template <class Network>
std::string Saved(Network& network) {
  std::ostringstream out;
  network.Enregistrement(out);
  return out.str();
}

// A network that loaded must save to a file that loads into a fresh network of its class and saves to
// the same bytes again.
template <class Network>
void Check_Round_Trip(Network& network, Network& fresh) {
  const std::string first = Saved(network);
  std::istringstream in(first);
  fresh.Lecture(in);
  FUZZ_CHECK(fresh.Load_Ok(), fresh.Load_Error().c_str());
  FUZZ_CHECK(Saved(fresh) == first, "save, load, save gives other bytes");
}

void Backpropagation(const char* path) {
  Server_Network network(path);
  if (!network.Load_Ok()) {
    FUZZ_CHECK(!network.Load_Error().empty(), "a failed load must say why");
    return;
  }
  const int layers = network.Recup_Nombre_Couche();
  FUZZ_CHECK(layers >= 2, "a loaded network has at least two layers");
  const int inputs = network.Recup_NombreNeur_Dans_Couche(0);
  const int outputs = network.Recup_NombreNeur_Dans_Couche(layers - 1);
  FUZZ_CHECK(inputs >= 1 && outputs >= 1, "layer sizes");
  for (int i = 0; i < inputs; ++i) network.MAJ_Valeur(0.5, i);
  network.Run(0);
  for (int j = 0; j < outputs; ++j) network.MAJ_Valeur_Sortie(0.25, j);
  network.Learn(0);
  for (int j = 0; j < outputs; ++j) (void)network.Recup_Valeur(j);
  Server_Network fresh("/nonexistent/network-file");
  Check_Round_Trip<Reseau_Backpropagation>(network, fresh);
}

void Adaline(const char* path) {
  BASIC_Reseau network(path);
  if (!network.Load_Ok()) {
    FUZZ_CHECK(!network.Load_Error().empty(), "a failed load must say why");
    return;
  }
  for (int i = 0; i + 2 < network.Node_Count(); ++i) network.MAJ_Valeur(1.0, i);
  network.Run(0);
  (void)network.Recup_Valeur(0);
  BASIC_Reseau fresh;
  Check_Round_Trip(network, fresh);
}

}  // namespace

int Network_File(const uint8_t* data, size_t size) {
  Memory_File file(data, size);
  Backpropagation(file.Path());
  Adaline(file.Path());
  return 0;
}

}  // namespace fuzz
