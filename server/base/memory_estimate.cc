#include "server/base/memory_estimate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/message.h"
#include "protocol/learn_request.h"

namespace {

// The per-item figures of the header, rounded up.
constexpr int64 kFixedBytes = 2 * 1024 * 1024;   // per think: stacks, buffers, the log and reply
constexpr int64 kLoadedBytesPerLink = 220;
constexpr int64 kLoadedBytesPerNeuron = 256;
constexpr int64 kReplyBytesPerValue = 48;
constexpr int64 kMessageBytesPerItem = 32;
// A network file holds about 39 bytes of text per link; a loaded network about 210 bytes per link.
constexpr int64 kLoadedBytesPerFileByte = 6;

// A learn, phase by phase (its peak is that of its largest phase, each measured above an idle server): the
// message decoded into the request's vectors; training, with the patterns, the trainer's arrays and, with
// validation, the best pass's text and a forward copy of the weights; saving, with the arrays and the file
// text (twice over), after the patterns are given back. The idle server's free heap serves a small learn, so
// the fixed part is small and a floor stands under every learn.
constexpr int64 kLearnFloorBytes = 5 * 256 * 1024;  // 1.25 MiB
constexpr int64 kLearnFixedBytes = 256 * 1024;
constexpr int64 kDecodingBytesPerValue = 18;    // the message and the request's vectors
constexpr int64 kHeldBytesPerValue = 9;         // the request's vectors alone
constexpr int64 kCallBytesPerValue = 8;         // a typed call's received message
constexpr int64 kSplitBytesPerValue = 10;       // a validation fraction's copy, both sides
constexpr int64 kTrainerBytesPerLink = 24;      // the weights, their snapshot, a warm start's own steps
constexpr int64 kTrainerBytesPerNeuron = 128;
constexpr int64 kValidationBytesPerLink = 56;   // the forward copy and the best pass's text while training
constexpr int64 kSavingBytesPerLink = 110;
constexpr int64 kSavingBytesPerNeuron = 256;
constexpr int64 kValidationSavingBytesPerLink = 48;  // the best pass's text beside the one stored
// The object path: the objects, built beside the arrays while the patterns are held; then the objects and
// their text through a stream and the renumbering.
constexpr int64 kObjectBytesPerLink = 170;
constexpr int64 kObjectBytesPerNeuron = 768;
constexpr int64 kObjectSavingBytesPerLink = 336;
constexpr int64 kObjectSavingBytesPerNeuron = 768;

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

namespace {

// A learn's figures by phase.
struct LearnPhases {
  int64 decoding = 0;
  int64 training = 0;
  int64 saving = 0;
  int64 switching = 0;        // training, with the objects built beside the arrays
  int64 object_saving = 0;
};

// The pattern values that came in the request's message (the patterns of a memfd are the caller's pages, mapped).
int64 Values_In_Message(const protocol::LearnRequest& request) {
  const int64 mapped = int64(request.data_inputs.size() + request.data_outputs.size());
  return request.Values() - mapped + int64(request.validation_inputs.size()) +
         int64(request.validation_outputs.size());
}

LearnPhases Learn_Phases(const protocol::LearnRequest& request) {
  const Shape shape = Shape_Of(request.layers);
  // Of a memfd's patterns only what the server copies of them counts.
  const int64 in_message = Values_In_Message(request);
  const int64 split = request.validation_fraction ? request.Values() : 0;
  const bool warm = request.warm_start || request.warm_start_id;
  const int64 loaded = warm ? kLoadedBytesPerLink * shape.links + kLoadedBytesPerNeuron * shape.neurons : 0;
  LearnPhases phases;
  phases.decoding = kDecodingBytesPerValue * in_message;
  phases.training = kHeldBytesPerValue * in_message + kSplitBytesPerValue * split +
                    kTrainerBytesPerLink * shape.links + kTrainerBytesPerNeuron * shape.neurons + loaded;
  phases.saving = kSavingBytesPerLink * shape.links + kSavingBytesPerNeuron * shape.neurons + loaded;
  if (request.Validation()) {
    phases.training += kValidationBytesPerLink * shape.links;
    phases.saving += kValidationSavingBytesPerLink * shape.links;
  }
  phases.object_saving = kObjectSavingBytesPerLink * shape.links + kObjectSavingBytesPerNeuron * shape.neurons;
  phases.switching = phases.training + kObjectBytesPerLink * shape.links + kObjectBytesPerNeuron * shape.neurons;
  // With validation the object path writes the best pass's text from the objects while the patterns are held.
  if (request.Validation()) phases.switching += phases.object_saving;
  return phases;
}

int64 Learn_Bytes(int64 largest_phase) { return std::max(kLearnFloorBytes, kLearnFixedBytes + largest_phase); }

}  // namespace

int64 Learn_Memory_Estimate(const protocol::LearnRequest& request) {
  const LearnPhases phases = Learn_Phases(request);
  return Learn_Bytes(std::max({phases.decoding, phases.training, phases.saving}));
}

int64 Call_Message_Memory_Estimate(const protocol::LearnRequest& request) {
  return kCallBytesPerValue * Values_In_Message(request);
}

int64 Object_Path_Memory_Estimate(const protocol::LearnRequest& request) {
  if (request.warm_start || request.warm_start_id) return 0;
  const LearnPhases phases = Learn_Phases(request);
  const int64 on_objects = Learn_Bytes(std::max({phases.decoding, phases.switching, phases.object_saving}));
  return std::max<int64>(0, on_objects - Learn_Memory_Estimate(request));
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
