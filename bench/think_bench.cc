// Think latency on a 784-128-10 network file: what a think request pays for one input vector, ours (the
// Server_Network file-name constructor, then MAJ_Valeur, Run and the outputs) against FANN's
// fann_create_from_file + fann_run + fann_destroy on a file of the same shape. Then the parts of ours: the
// read of the file's bytes alone, building a network of that shape with no file (nodes, links, random
// weights: what loading does before it reads any record), the whole load, and one Run. Last, a sketch of the
// reader the library could have: the whole file read into memory at once and every token converted in place
// by std::from_chars, into plain arrays (no network built), to show what the records' reading alone can cost.
// Then the flat form the server's thinks run on (backprop/flat_network.h): read from the file and run once,
// and one run alone, as a think on a cached network pays it.
//
// The files are written once into a private temporary directory and removed at the end.
#include <benchmark/benchmark.h>
#include <doublefann.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/flat_network.h"
#include "bench/bench_report.h"
#include "bench/synthetic_data.h"
#include "core/configuration.h"
#include "core/random.h"

namespace {

const std::vector<int> kShape = {784, 128, 10};

struct Files {
  std::filesystem::path dir;
  std::string ours;
  std::string fann;
  std::uintmax_t ours_bytes = 0;
  std::uintmax_t fann_bytes = 0;
};

Files& The_Files() {
  static Files files = [] {
    Files f;
    char pattern[] = "/tmp/cogniflux-think-bench.XXXXXX";
    f.dir = ::mkdtemp(pattern);
    f.ours = (f.dir / "ours.net").string();
    f.fann = (f.dir / "fann.net").string();
    {
      std::lock_guard<std::mutex> lock(Random_Mutex());
      std::srand(3);
      std::vector<int> sizes = kShape;
      Server_Network network(0.3, 0.5, 3, sizes.data());
      std::ofstream out(f.ours);
      network.Enregistrement(out);
    }
    std::vector<unsigned> layers(kShape.begin(), kShape.end());
    fann* ann = fann_create_standard_array(3, layers.data());
    fann_randomize_weights(ann, -1.0, 1.0);
    fann_set_activation_function_hidden(ann, FANN_SIGMOID);
    fann_set_activation_function_output(ann, FANN_SIGMOID);
    fann_set_activation_steepness_hidden(ann, 0.5);
    fann_set_activation_steepness_output(ann, 0.5);
    fann_save(ann, f.fann.c_str());
    fann_destroy(ann);
    f.ours_bytes = std::filesystem::file_size(f.ours);
    f.fann_bytes = std::filesystem::file_size(f.fann);
    return f;
  }();
  return files;
}

const bench::Data_Set& Inputs() {
  static const bench::Data_Set data = bench::Make_Data_Set("784-128-10");
  return data;
}

void Think_Ours(benchmark::State& state) {
  const Files& files = The_Files();
  Configuration pattern(784, 10, 1, const_cast<double*>(Inputs().Input(0)));
  for (auto _ : state) {
    Server_Network network(files.ours.c_str());
    if (!network.Load_Ok()) {
      state.SkipWithError(network.Load_Error().c_str());
      break;
    }
    network.MAJ_Valeur(&pattern);
    network.Run(0);
    double sum = 0.0;
    for (int j = 0; j < 10; ++j) sum += network.Recup_Valeur(j);
    benchmark::DoNotOptimize(sum);
  }
}

void Think_Fann(benchmark::State& state) {
  const Files& files = The_Files();
  std::vector<double> input(Inputs().Input(0), Inputs().Input(0) + 784);
  for (auto _ : state) {
    fann* ann = fann_create_from_file(files.fann.c_str());
    double* out = fann_run(ann, input.data());
    benchmark::DoNotOptimize(out[0]);
    fann_destroy(ann);
  }
}

// Our file's bytes, read at once into a string of the file's size (shorter if the read came up short).
std::string Read_Our_File(const Files& files) {
  std::string text(files.ours_bytes, '\0');
  std::FILE* in = std::fopen(files.ours.c_str(), "rb");
  std::size_t got = in != nullptr ? std::fread(text.data(), 1, text.size(), in) : 0;
  if (in != nullptr) std::fclose(in);
  text.resize(got);
  return text;
}

void Read_Bytes(benchmark::State& state) {
  const Files& files = The_Files();
  for (auto _ : state) {
    std::string text = Read_Our_File(files);
    benchmark::DoNotOptimize(text.data());
  }
}

void Build_Only(benchmark::State& state) {
  std::vector<int> sizes = kShape;
  for (auto _ : state) {
    Server_Network network(0.3, 0.5, 3, sizes.data());
    benchmark::DoNotOptimize(&network);
  }
}

void Load_Only(benchmark::State& state) {
  const Files& files = The_Files();
  for (auto _ : state) {
    Server_Network network(files.ours.c_str());
    benchmark::DoNotOptimize(network.Load_Ok());
  }
}

// Converts every token of a network file in memory: integers where the format has integers, doubles where it
// has doubles (node values and errors, link weights). Returns false on a malformed file.
bool Parse_In_Memory(const std::string& text, std::vector<double>& doubles, std::vector<int>& ints) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  };
  auto read_int = [&](int& v) {
    skip();
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return true;
  };
  auto read_double = [&](double& v) {
    skip();
    auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return true;
  };
  int id = 0, layers = 0, nodes = 0, links = 0;
  if (!read_int(id) || !read_int(layers)) return false;
  for (int i = 0; i < layers; ++i) {
    int size = 0;
    if (!read_int(size)) return false;
    ints.push_back(size);
  }
  if (!read_int(nodes) || !read_int(links)) return false;
  for (int n = 0; n < nodes; ++n) {
    int node_id = 0, count = 0;
    if (!read_int(node_id)) return false;
    for (int set = 0; set < 2; ++set) {
      if (!read_int(count)) return false;
      for (int i = 0; i < count; ++i) {
        double v = 0;
        if (!read_double(v)) return false;
        doubles.push_back(v);
      }
    }
  }
  for (int m = 0; m < links; ++m) {
    int link_id = 0, from = 0, to = 0;
    double w = 0;
    if (!read_int(link_id) || !read_double(w) || !read_int(from) || !read_int(to)) return false;
    doubles.push_back(w);
  }
  return true;
}

void Parse_Sketch(benchmark::State& state) {
  const Files& files = The_Files();
  for (auto _ : state) {
    std::string text = Read_Our_File(files);
    std::vector<double> doubles;
    std::vector<int> ints;
    doubles.reserve(110000);
    if (!Parse_In_Memory(text, doubles, ints)) {
      state.SkipWithError("the sketch reader failed");
      break;
    }
    benchmark::DoNotOptimize(doubles.data());
  }
}

void Run_Only(benchmark::State& state) {
  const Files& files = The_Files();
  Server_Network network(files.ours.c_str());
  Configuration pattern(784, 10, 1, const_cast<double*>(Inputs().Input(0)));
  for (auto _ : state) {
    network.MAJ_Valeur(&pattern);
    network.Run(0);
    benchmark::DoNotOptimize(network.Recup_Valeur(0));
  }
}

// What a think on a network not yet cached does now: the flat form read straight from the file, one run.
void Flat_Load_Run(benchmark::State& state) {
  const Files& files = The_Files();
  double out[10];
  for (auto _ : state) {
    Flat_Network network;
    if (!Flat_Network::From_File(files.ours, &network)) {
      state.SkipWithError("the flat reader refused the file");
      break;
    }
    Flat_Network::Scratch scratch(network);
    network.Run(Inputs().Input(0), out, scratch);
    benchmark::DoNotOptimize(out[0]);
  }
}

// A think on a cached network: one run of the flat form.
void Flat_Run(benchmark::State& state) {
  const Files& files = The_Files();
  Flat_Network network;
  Flat_Network::From_File(files.ours, &network);
  Flat_Network::Scratch scratch(network);
  double out[10];
  for (auto _ : state) {
    network.Run(Inputs().Input(0), out, scratch);
    benchmark::DoNotOptimize(out[0]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  const Entry entries[] = {{"think/ours", Think_Ours},       {"think/fann", Think_Fann},
                           {"think/ours/read_bytes", Read_Bytes}, {"think/ours/build_only", Build_Only},
                           {"think/ours/load", Load_Only},    {"think/ours/run", Run_Only},
                           {"think/sketch/read_and_convert", Parse_Sketch}, {"think/flat/load_and_run", Flat_Load_Run},
                           {"think/flat/run", Flat_Run}};
  for (const Entry& e : entries) {
    benchmark::RegisterBenchmark(e.name, e.fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)
        ->Repetitions(5);
  }
  bench::Median_Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const Files& files = The_Files();
  auto ms = [&](const char* name) { return collector.Median_Seconds(name) * 1e3; };
  std::printf("\nThink latency, 784-128-10, one input vector, medians (ms); our file %ju bytes, FANN's %ju bytes\n\n",
              files.ours_bytes, files.fann_bytes);
  const double ours = ms("think/ours");
  const double fann = ms("think/fann");
  bench::Markdown_Table({"ours: load + run", "FANN: load + run", "FANN / ours"},
                        {{bench::Fixed(ours, 2), bench::Fixed(fann, 2),
                          bench::Fixed(ours > 0 && fann > 0 ? fann / ours : -1, 2)}});
  std::printf("\nParts of ours (ms)\n\n");
  bench::Markdown_Table({"read the bytes", "build the shape, no file", "load (build + read records)", "run once",
                         "sketch: read + convert every token in memory"},
                        {{bench::Fixed(ms("think/ours/read_bytes"), 2), bench::Fixed(ms("think/ours/build_only"), 2),
                          bench::Fixed(ms("think/ours/load"), 2), bench::Fixed(ms("think/ours/run"), 3),
                          bench::Fixed(ms("think/sketch/read_and_convert"), 2)}});
  std::printf("\nThe flat form the server thinks on (ms)\n\n");
  bench::Markdown_Table({"read from the file + run once", "run once (cached)", "FANN load + run / flat load + run"},
                        {{bench::Fixed(ms("think/flat/load_and_run"), 2), bench::Fixed(ms("think/flat/run"), 3),
                          bench::Fixed(fann / ms("think/flat/load_and_run"), 2)}});
  std::error_code ignored;
  std::filesystem::remove_all(files.dir, ignored);
  return 0;
}
