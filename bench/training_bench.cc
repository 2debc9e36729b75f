// Training speed: one training pass over each synthetic data set, on the object path (Train_Pass), on the
// fast path (Fast_Trainer) and with FANN's double library (fann_train per pattern: incremental training,
// FANN_SIGMOID with steepness 0.5, which is 1 / (1 + exp(-x)), linear error function, the same learning rate
// and momentum), next to two memory floors: loops that move the bytes a pass must move and do nothing else.
// The first is the floor of the usual layout, one weight and one previous step per link (per pattern: the
// weights read once forward, weights and previous steps read and written once backward); the second that of
// the fast trainer's layout, which keeps no previous step per link (the weights read once forward, read and
// written once backward). Prints Google Benchmark's lines, then a table of time per connection per pattern
// with the ratios.
//
// Saving: a trained network's file written to /tmp and closed, from the objects as the server wrote it before
// (Enregistrement, then Renumber_Network_Ids), from the fast trainer's arrays (Fast_Trainer::Network_Text),
// and by FANN's fann_save; a second table gives the time per link and the ratios.
//
// FANN cannot build a network without bias neurons, so its networks have more connections than ours: each
// non-input layer has one more source. The table divides each library's pass time by its own connection
// count; the ratios compare the time per pattern, which is what a learn request waits for.
#include <benchmark/benchmark.h>
#include <doublefann.h>

#include <cstdio>
#include <locale>
#include <sstream>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backprop/aligned_buffer.h"
#include "backprop/cogniflux_network.h"
#include "backprop/fast_trainer.h"
#include "backprop/training_pass.h"
#include "bench/bench_report.h"
#include "bench/synthetic_data.h"
#include "core/random.h"
#include "server/work/network_ids.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr double kRate = 0.3;
constexpr double kMomentum = 0.5;
constexpr double kTolerance = 0.1;
constexpr int kRepetitions = 5;

struct Shape {
  bench::Data_Set data;
  bench::Pattern_Table table;
  explicit Shape(const std::string& name) : data(bench::Make_Data_Set(name)), table(data) {}
};

Shape& Get_Shape(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Shape>> shapes;
  auto& slot = shapes[name];
  if (!slot) slot = std::make_unique<Shape>(name);
  return *slot;
}

std::unique_ptr<Server_Network> Build(const bench::Data_Set& data) {
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(1);
  std::vector<int> sizes = data.layers;
  return std::make_unique<Server_Network>(kRate, kMomentum, static_cast<int>(sizes.size()), sizes.data());
}

void Object_Path(benchmark::State& state, const std::string& name) {
  Shape& shape = Get_Shape(name);
  auto network = Build(shape.data);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Train_Pass(*network, shape.table.Table(), shape.table.Count(), kTolerance));
  }
}

void Fast_Path(benchmark::State& state, const std::string& name) {
  Shape& shape = Get_Shape(name);
  auto network = Build(shape.data);
  Fast_Trainer trainer(*network);
  if (!trainer.Uses_Vector_Kernels()) state.SetLabel("portable kernels");
  for (auto _ : state) {
    benchmark::DoNotOptimize(trainer.Train_Pass(shape.table.Table(), shape.table.Count(), kTolerance));
  }
  if (trainer.On_Object_Path()) state.SkipWithError("the fast trainer went to the object path");
}

struct Fann_Network {
  fann* ann;
  explicit Fann_Network(const bench::Data_Set& data) {
    std::vector<unsigned> layers(data.layers.begin(), data.layers.end());
    std::srand(1);
    ann = fann_create_standard_array(static_cast<unsigned>(layers.size()), layers.data());
    fann_randomize_weights(ann, -1.0, 1.0);
    fann_set_activation_function_hidden(ann, FANN_SIGMOID);
    fann_set_activation_function_output(ann, FANN_SIGMOID);
    fann_set_activation_steepness_hidden(ann, 0.5);
    fann_set_activation_steepness_output(ann, 0.5);
    fann_set_training_algorithm(ann, FANN_TRAIN_INCREMENTAL);
    fann_set_train_error_function(ann, FANN_ERRORFUNC_LINEAR);
    fann_set_learning_rate(ann, static_cast<float>(kRate));
    fann_set_learning_momentum(ann, static_cast<float>(kMomentum));
  }
  ~Fann_Network() { fann_destroy(ann); }
  Fann_Network(const Fann_Network&) = delete;
  Fann_Network& operator=(const Fann_Network&) = delete;
};

long long Fann_Connections(const bench::Data_Set& data) {
  Fann_Network network(data);
  return fann_get_total_connections(network.ann);
}

void Fann_Pass(benchmark::State& state, const std::string& name) {
  Shape& shape = Get_Shape(name);
  Fann_Network network(shape.data);
  for (auto _ : state) {
    for (int p = 0; p < shape.data.count; ++p) {
      fann_train(network.ann, const_cast<double*>(shape.data.Input(p)), const_cast<double*>(shape.data.Target(p)));
    }
  }
}

// The memory floors: per pattern and per layer pair, one read of the weights, then one read and one write of
// the weights and, with steps, of the previous steps, four doubles at a time, on arrays laid out as the fast
// trainer's.
#if defined(__x86_64__)
__attribute__((target("avx2"))) double Floor_Pattern(std::vector<Aligned_Buffer>& weights,
                                                     std::vector<Aligned_Buffer>& steps, bool with_steps) {
  __m256d a0 = _mm256_setzero_pd();
  __m256d a1 = _mm256_setzero_pd();
  for (std::size_t l = 0; l < weights.size(); ++l) {
    double* w = weights[l].Data();
    const std::size_t n = weights[l].Size();
    for (std::size_t i = 0; i < n; i += 8) {
      a0 = _mm256_add_pd(a0, _mm256_load_pd(w + i));
      a1 = _mm256_add_pd(a1, _mm256_load_pd(w + i + 4));
    }
  }
  const __m256d tiny = _mm256_set1_pd(1e-300);
  for (std::size_t l = weights.size(); l-- > 0;) {
    double* w = weights[l].Data();
    double* p = steps[l].Data();
    const std::size_t n = weights[l].Size();
    if (with_steps) {
      for (std::size_t i = 0; i < n; i += 4) {
        __m256d wv = _mm256_load_pd(w + i);
        __m256d pv = _mm256_load_pd(p + i);
        _mm256_store_pd(w + i, _mm256_add_pd(wv, pv));
        _mm256_store_pd(p + i, wv);
      }
    } else {
      for (std::size_t i = 0; i < n; i += 4) _mm256_store_pd(w + i, _mm256_add_pd(_mm256_load_pd(w + i), tiny));
    }
  }
  double lanes[4];
  _mm256_storeu_pd(lanes, _mm256_add_pd(a0, a1));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

void Memory_Floor(benchmark::State& state, const std::string& name, bool with_steps) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  Shape& shape = Get_Shape(name);
  std::vector<Aligned_Buffer> weights;
  std::vector<Aligned_Buffer> steps;
  for (std::size_t l = 1; l < shape.data.layers.size(); ++l) {
    std::size_t stride = (static_cast<std::size_t>(shape.data.layers[l - 1]) + 3) / 4 * 4;
    std::size_t size = Aligned_Buffer::Round_Up(stride * shape.data.layers[l]);
    weights.emplace_back(size);
    steps.emplace_back(with_steps ? size : 0);
  }
  for (auto _ : state) {
    for (int p = 0; p < shape.data.count; ++p) {
      benchmark::DoNotOptimize(Floor_Pattern(weights, steps, with_steps));
    }
  }
#else
  state.SkipWithError("no AVX2");
  (void)name;
  (void)with_steps;
#endif
}

// The shapes saved: a small one, the 784-512-256-10 learn, and one of about a million links.
const std::vector<std::vector<int>> kSaveShapes = {{100, 100, 10}, {784, 512, 256, 10}, {1000, 1000, 10}};

std::string Shape_Name(const std::vector<int>& layers) {
  std::string name;
  for (int size : layers) name += (name.empty() ? "" : "-") + std::to_string(size);
  return name;
}

long long Links(const std::vector<int>& layers) {
  long long links = 0;
  for (std::size_t l = 1; l < layers.size(); ++l) links += static_cast<long long>(layers[l - 1]) * layers[l];
  return links;
}

std::unique_ptr<Server_Network> Build_Layers(std::vector<int> sizes) {
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(1);
  return std::make_unique<Server_Network>(kRate, kMomentum, static_cast<int>(sizes.size()), sizes.data());
}

const char kSavePath[] = "/tmp/cogniflux_training_bench_save.net";

void Write_File(const std::string& text) {
  std::FILE* file = std::fopen(kSavePath, "wb");
  if (file == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

void Save_Objects(benchmark::State& state, std::vector<int> layers) {
  auto network = Build_Layers(layers);
  for (auto _ : state) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    network->Enregistrement(stream);
    std::string renumbered;
    if (!Renumber_Network_Ids(stream.str(), &renumbered)) std::abort();
    Write_File(renumbered);
  }
}

void Save_Flat(benchmark::State& state, std::vector<int> layers) {
  auto network = Build_Layers(layers);
  Fast_Trainer trainer(*network);
  for (auto _ : state) {
    std::string text;
    if (!trainer.Network_Text(&text)) std::abort();
    Write_File(text);
  }
}

void Save_Fann(benchmark::State& state, std::vector<int> layers) {
  std::vector<unsigned> sizes(layers.begin(), layers.end());
  fann* ann = fann_create_standard_array(static_cast<unsigned>(sizes.size()), sizes.data());
  fann_randomize_weights(ann, -1.0, 1.0);
  for (auto _ : state) {
    if (fann_save(ann, kSavePath) != 0) std::abort();
  }
  state.counters["links"] = static_cast<double>(fann_get_total_connections(ann));
  fann_destroy(ann);
}

std::string Key(const char* path, const std::string& shape) { return std::string("train/") + path + "/" + shape; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<std::string> shapes = bench::Training_Shapes();
  for (const std::string& shape : shapes) {
    // The object path on the large shapes takes seconds per pass: fewer repetitions there.
    const bool large = shape == "784-128-10" || shape == "100-100-100-10";
    benchmark::RegisterBenchmark(Key("object", shape).c_str(), Object_Path, shape)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.01 : 0.2)
        ->Repetitions(large ? 3 : kRepetitions);
    benchmark::RegisterBenchmark(Key("fast", shape).c_str(), Fast_Path, shape)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark(Key("fann", shape).c_str(), Fann_Pass, shape)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark(Key("floor_with_steps", shape).c_str(), Memory_Floor, shape, true)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark(Key("floor_weights_only", shape).c_str(), Memory_Floor, shape, false)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(kRepetitions);
  }
  for (const std::vector<int>& layers : kSaveShapes) {
    const std::string shape = Shape_Name(layers);
    benchmark::RegisterBenchmark(("save/objects/" + shape).c_str(), Save_Objects, layers)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark(("save/flat/" + shape).c_str(), Save_Flat, layers)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark(("save/fann/" + shape).c_str(), Save_Fann, layers)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(kRepetitions);
  }
  bench::Median_Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\nTraining, one pass, medians; ns per connection per pattern (each library's own connection count)\n\n");
  std::vector<std::vector<std::string>> rows;
  for (const std::string& shape : shapes) {
    const bench::Data_Set& data = Get_Shape(shape).data;
    const double ours = static_cast<double>(data.Connections()) * data.count;
    const double theirs = static_cast<double>(Fann_Connections(data)) * data.count;
    const double object = collector.Median_Seconds(Key("object", shape));
    const double fast = collector.Median_Seconds(Key("fast", shape));
    const double fann = collector.Median_Seconds(Key("fann", shape));
    const double floor = collector.Median_Seconds(Key("floor_with_steps", shape));
    const double weights_floor = collector.Median_Seconds(Key("floor_weights_only", shape));
    auto per_conn = [](double seconds, double conns) { return seconds < 0 ? -1.0 : seconds * 1e9 / conns; };
    auto ratio = [](double a, double b) { return a < 0 || b <= 0 ? -1.0 : a / b; };
    rows.push_back({shape + " (" + std::to_string(data.count) + ")",
                    std::to_string(data.Connections()) + " / " + std::to_string(Fann_Connections(data)),
                    bench::Fixed(per_conn(object, ours), 2), bench::Fixed(per_conn(fast, ours), 3),
                    bench::Fixed(per_conn(fann, theirs), 2), bench::Fixed(per_conn(floor, ours), 3),
                    bench::Fixed(per_conn(weights_floor, ours), 3), bench::Fixed(ratio(fann, fast), 2),
                    bench::Fixed(ratio(fann, object), 2), bench::Fixed(ratio(fast, floor), 2),
                    bench::Fixed(ratio(fast, weights_floor), 2)});
  }
  bench::Markdown_Table({"shape (patterns)", "connections ours / FANN", "object path", "fast path", "FANN",
                         "floor, weights + steps", "floor, weights only", "FANN / fast", "FANN / object",
                         "fast / floor w+s", "fast / floor w"},
                        rows);

  std::printf("\nSaving a network to a file, medians; ns per link (each library's own link count)\n\n");
  std::vector<std::vector<std::string>> save_rows;
  for (const std::vector<int>& layers : kSaveShapes) {
    const std::string shape = Shape_Name(layers);
    const double links = static_cast<double>(Links(layers));
    const double fann_links = collector.Median_Counter("save/fann/" + shape, "links");
    const double objects = collector.Median_Seconds("save/objects/" + shape);
    const double flat = collector.Median_Seconds("save/flat/" + shape);
    const double fann = collector.Median_Seconds("save/fann/" + shape);
    auto per_link = [](double seconds, double count) { return seconds < 0 || count <= 0 ? -1.0 : seconds * 1e9 / count; };
    const double fann_per_link = per_link(fann, fann_links);
    auto ratio = [](double a, double b) { return a < 0 || b <= 0 ? -1.0 : a / b; };
    save_rows.push_back({shape, bench::Fixed(links, 0) + " / " + bench::Fixed(fann_links, 0),
                         bench::Fixed(per_link(objects, links), 1), bench::Fixed(per_link(flat, links), 1),
                         bench::Fixed(fann_per_link, 1), bench::Fixed(ratio(per_link(objects, links), fann_per_link), 2),
                         bench::Fixed(ratio(per_link(flat, links), fann_per_link), 2)});
  }
  bench::Markdown_Table({"shape", "links ours / FANN", "objects + renumbering", "flat text", "fann_save",
                         "objects / fann_save", "flat / fann_save (target <= 1.5)"},
                        save_rows);
  std::remove(kSavePath);
  return 0;
}
