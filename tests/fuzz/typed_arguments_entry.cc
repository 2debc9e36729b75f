// Fuzz entry: the arguments of a typed Learn, settings (a{sv}), inputs and outputs (ad), built from the bytes
// by a small structured decoder, made into a learn request as the typed door makes it
// (server/requests/typed_learn_request.h) and read by the learn reader as the server reads it
// (protocol/learn_request.h), the data of "data" in a memfd of the bytes, sealed or not.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/bus_value.h"
#include "platform/message.h"
#include "protocol/learn_request.h"
#include "protocol/protocol.h"
#include "server/base/memory_estimate.h"
#include "server/requests/typed_learn_request.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_entries.h"

namespace fuzz {
namespace {

// The keys the settings know, and some they do not; a key may also come as free text.
constexpr const char* kKeys[] = {"layers",     "learning_rate",       "momentum",   "tolerance",
                                 "max_passes", "seed",                "tolerated_failures", "keep_unconverged",
                                 "annotations", "request_token",      "error_function",     "output_function",
                                 "bias",       "shuffle",             "validation_fraction", "patience",
                                 "warm_start", "time_limit",          "data",               "Layers",
                                 ""};
constexpr const char* kWords[] = {"squared", "cross_entropy", "sigmoid", "softmax", "", "k=v"};

// The bytes, taken one at a time; 0 once they run out.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() { return uint32_t(Next()) | uint32_t(Next()) << 8 | uint32_t(Next()) << 16 | uint32_t(Next()) << 24; }
  std::string Text(size_t max) {
    std::string text(Next() % (max + 1), '\0');
    for (char& c : text) c = char(Next());
    return text;
  }
  // Mostly numbers a learn takes, sometimes the edges.
  double Number() {
    constexpr double kSpecial[] = {0,   1,    0.5,  -1,   0.1, 0.9, 2, 1e-300,
                                   1e300, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    const uint8_t pick = Next();
    if (pick < 200) return kSpecial[pick % std::size(kSpecial)];
    uint64_t bits = uint64_t(Word()) | uint64_t(Word()) << 32;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Mostly small counts, sometimes any 32 bits.
  uint32_t Count() { return Next() < 230 ? Next() % 12 : Word(); }
  std::vector<double> Numbers(size_t max) {
    std::vector<double> numbers(Next() % (max + 1));
    for (double& number : numbers) number = Number();
    return numbers;
  }

  // One value of a settings entry, of a type the byte picks (the key's own type or another).
  BBusValue Value(int depth) {
    switch (Next() % 12) {
      case 0: return BBusValue::Bool(Next() % 2 == 1);
      case 1: return BBusValue::Int32(int32_t(Count()) - (Next() % 2 ? 0 : 5));
      case 2: return BBusValue::UInt32(Count());
      case 3: return BBusValue::Double(Number());
      case 4: return BBusValue::String(Next() % 2 ? kWords[Next() % std::size(kWords)] : Text(8));
      case 5: {
        BBusValue layers = BBusValue::Array("u");
        for (uint8_t n = Next() % 6; n > 0; --n) layers.AddItem(BBusValue::UInt32(Count()));
        return layers;
      }
      case 6: {
        BBusValue notes = BBusValue::Array("{ss}");
        for (uint8_t n = Next() % 4; n > 0; --n) notes.AddEntry(BBusValue::String(Text(4)), BBusValue::String(Text(4)));
        return notes;
      }
      case 7: return Memfd();
      case 8: return BBusValue::Int64(int64_t(Word()));
      case 9: return BBusValue::Doubles(Numbers(8));
      case 10: return depth < 2 ? BBusValue::Variant(Value(depth + 1)) : BBusValue::Byte(Next());
      default: {  // the layers of a small network that can learn
        BBusValue layers = BBusValue::Array("u");
        for (uint8_t n = 2 + Next() % 2; n > 0; --n) layers.AddItem(BBusValue::UInt32(1 + Next() % 3));
        return layers;
      }
    }
  }

  // A memfd holding doubles of the bytes, with the seals the next byte picks; no value when none can be made.
  BBusValue Memfd() {
    const int fd = memfd_create("fuzz-typed-data", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return BBusValue::UInt32(0);
    const std::vector<double> numbers = Numbers(48);
    std::string bytes(reinterpret_cast<const char*>(numbers.data()), numbers.size() * sizeof(double));
    if (Next() % 4 == 0) bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), Next() % 8));  // cut short
    const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    const uint8_t seals = Next();
    int wanted = 0;
    if (seals & 1) wanted |= F_SEAL_WRITE;
    if (seals & 2) wanted |= F_SEAL_SHRINK;
    if (seals & 4) wanted |= F_SEAL_GROW;
    if (wanted != 0 && written) fcntl(fd, F_ADD_SEALS, wanted);
    BBusValue value = BBusValue::Descriptor(fd);
    close(fd);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Whether `error` names one of the settings' keys, a required key that is missing, or an argument: a refusal
// says what was wrong.
bool Names_Its_Fault(const std::string& error, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (error.rfind("settings key " + key + " ", 0) == 0) return true;
  }
  for (const char* required : {"layers", "learning_rate", "momentum", "tolerance"}) {
    if (error == std::string("settings key ") + required + " is required") return true;
  }
  return error.rfind("inputs holds ", 0) == 0 || error.rfind("outputs holds ", 0) == 0;
}

}  // namespace

int Typed_Arguments(const uint8_t* data, size_t size) {
  Decoder in(data, size);
  const uint8_t flags = in.Next();
  const bool with_progress = flags & 1;
  const int32_t max_patterns = flags & 2 ? int32_t(in.Next() % 8) : 0;
  BBusValue settings = BBusValue::Dictionary();
  std::vector<std::string> keys;
  for (uint8_t n = in.Next() % 14; n > 0; --n) {
    const uint8_t pick = in.Next();
    const std::string key = std::string((pick < 240 ? kKeys[pick % std::size(kKeys)] : in.Text(6)).c_str());
    const BBusValue value = in.Value(0);
    if (settings.AddValue(key.c_str(), value) == B_OK) keys.push_back(key);
  }
  const BBusValue inputs = BBusValue::Doubles(in.Numbers(24));
  const BBusValue outputs = BBusValue::Doubles(in.Numbers(12));

  BMessage request;
  std::string error;
  const bool made =
      Typed_Learn_Request("application/x-vnd.fuzz", settings, inputs, outputs, with_progress, &request, &error);
  if (!made) {
    FUZZ_CHECK(Names_Its_Fault(error, keys), error.c_str());
    return 0;
  }
  FUZZ_CHECK(request.what == protocol::kLearnRequest, "a learn request");
  type_code type = 0;
  if (request.Attached() != nullptr) {
    FUZZ_CHECK(request.GetInfo(protocol::kInputValues, &type) != B_OK, "data in place of the vectors");
    FUZZ_CHECK(inputs.DoubleItems().empty() && outputs.DoubleItems().empty(), "data alone");
  }

  // Read as the server reads it, at the door of a Learn and in the learn's worker.
  protocol::LearnRequest fields;
  std::string refusal;
  if (!protocol::Read_Learn_Request(request, max_patterns, &fields, &refusal)) {
    FUZZ_CHECK(!refusal.empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(fields.layers.size() >= 2 && fields.layers.size() <= size_t(protocol::kMaxLayers), "layers in bounds");
  for (const int32 layer : fields.layers) FUZZ_CHECK(layer >= 1, "a layer of neurons");
  FUZZ_CHECK(std::isfinite(fields.learning_rate) && std::isfinite(fields.momentum_term), "finite rates");
  FUZZ_CHECK(std::isfinite(fields.tolerance) && fields.tolerance > 0, "a tolerance above 0");
  FUZZ_CHECK(!fields.time_limit || (std::isfinite(*fields.time_limit) && *fields.time_limit > 0), "a time limit");
  FUZZ_CHECK(max_patterns == 0 || fields.pattern_count <= max_patterns, "the pattern bound");
  const int64 values = int64(fields.pattern_count) * (fields.Inputs() + fields.Outputs());
  FUZZ_CHECK(fields.Values() == values, "whole patterns");
  FUZZ_CHECK(fields.tolerated_failures >= 0 && fields.tolerated_failures <= fields.pattern_count,
             "tolerated failures within the patterns");
  for (int64 k = 0; k < int64(fields.pattern_count) * fields.Inputs(); ++k) {
    FUZZ_CHECK(std::isfinite(fields.Input_Data()[k]), "finite inputs");
  }
  for (int64 k = 0; k < int64(fields.pattern_count) * fields.Outputs(); ++k) {
    FUZZ_CHECK(std::isfinite(fields.Output_Data()[k]), "finite targets");
  }
  FUZZ_CHECK(Learn_Memory_Estimate(fields) > 0, "an estimate");
  FUZZ_CHECK((fields.data != nullptr) == (request.Attached() != nullptr), "the data kept while read");
  return 0;
}

}  // namespace fuzz
