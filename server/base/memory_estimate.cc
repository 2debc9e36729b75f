#include "server/base/memory_estimate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/message.h"
#include "protocol/learn_request.h"

namespace {

// The per-item figures of the header, rounded up.
constexpr int64 kFixedBytes = 2 * 1024 * 1024;   // per request: stacks, buffers, the log and reply
constexpr int64 kTrainingBytesPerLink = 420;
constexpr int64 kTrainingBytesPerNeuron = 1536;
constexpr int64 kPatternBytesPerValue = 40;
constexpr int64 kLoadedBytesPerLink = 220;
constexpr int64 kLoadedBytesPerNeuron = 256;
constexpr int64 kReplyBytesPerValue = 48;
constexpr int64 kMessageBytesPerItem = 32;
// A network file holds about 39 bytes of text per link; a loaded network about 210 bytes per link.
constexpr int64 kLoadedBytesPerFileByte = 6;

struct Shape {
  int64 links = 0;
  int64 neurons = 0;
};

Shape Shape_Of(const std::vector<int>& layers) {
  Shape shape;
  for (size_t i = 0; i < layers.size(); ++i) {
    shape.neurons += layers[i];
    if (i + 1 < layers.size()) shape.links += int64(layers[i]) * int64(layers[i + 1]);
  }
  return shape;
}

// The reply of a think: each scheme's inputs and outputs.
int64 Reply_Bytes(int64 n_in, int64 n_out, int32 schemes) {
  return kReplyBytesPerValue * (n_in + n_out) * std::max<int64>(schemes, 0);
}

}  // namespace

int64 Message_Memory_Estimate(const BMessage& message) {
  int64 items = 0;
  const int32 fields = message.CountNames(B_ANY_TYPE);
  for (int32 i = 0; i < fields; ++i) {
    const char* name = nullptr;
    type_code type = 0;
    int32 count = 0;
    if (message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK) items += count;
  }
  return int64(message.WireSize()) + kMessageBytesPerItem * items;
}

int64 Learn_Memory_Estimate(const protocol::LearnRequest& request) {
  const Shape shape = Shape_Of(request.layers);
  const int64 values = request.Values() + int64(request.validation_inputs.size()) +
                       int64(request.validation_outputs.size());
  return kFixedBytes + kTrainingBytesPerLink * shape.links + kTrainingBytesPerNeuron * shape.neurons +
         kPatternBytesPerValue * values;
}

int64 Think_Memory_Estimate(const std::vector<int>& layers, int32 schemes) {
  if (layers.empty()) return kFixedBytes;
  const Shape shape = Shape_Of(layers);
  return kFixedBytes + kLoadedBytesPerLink * shape.links + kLoadedBytesPerNeuron * shape.neurons +
         Reply_Bytes(layers.front(), layers.back(), schemes);
}

int64 Think_Memory_Estimate_From_File_Size(int64 file_bytes) {
  return kFixedBytes + kLoadedBytesPerFileByte * file_bytes;
}

bool Read_Network_Shape(const std::string& path, std::vector<int>* layers) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  long id = 0, count = 0;
  bool ok = std::fscanf(file, "%ld %ld", &id, &count) == 2 && count >= 2 && count <= protocol::kMaxLayers;
  layers->clear();
  for (long i = 0; ok && i < count; ++i) {
    long neurons = 0;
    ok = std::fscanf(file, "%ld", &neurons) == 1 && neurons >= 1 && neurons <= protocol::kMaxNeurons;
    if (ok) layers->push_back(int(neurons));
  }
  std::fclose(file);
  return ok;
}

int64 Think_Memory_Estimate_For_File(const std::string& path, int32 schemes) {
  std::vector<int> layers;
  if (Read_Network_Shape(path, &layers)) return Think_Memory_Estimate(layers, schemes);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return Think_Memory_Estimate_From_File_Size(int64(status.st_size));
}
