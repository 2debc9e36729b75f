#include "server/requests/learn_process.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <random>

#include "backprop/evaluation.h"
#include "backprop/fast_trainer.h"
#include "backprop/flat_patterns.h"
#include "core/random.h"
#include "platform/bus_call.h"
#include "platform/message.h"
#include "platform/os.h"
#include "platform/sanitizer_build.h"
#include "protocol/learn_request.h"
#include "protocol/protocol.h"
#include "server/base/memory_budget.h"
#include "server/base/memory_estimate.h"
#include "server/base/request_log.h"
#include "server/base/server_limits.h"
#include "server/base/status.h"
#include "server/requests/chosen_network.h"
#include "server/requests/client_messenger.h"
#include "server/requests/request_context.h"
#include "server/requests/typed_calls.h"
#include "server/store/lineage.h"
#include "server/store/network_store.h"
#include "server/work/data_digest.h"
#include "server/work/running_learns.h"
#include "server/work/training_loop.h"

namespace {

// Sends 'lepr' after the first pass and then at most once per interval, never more often than
// kMinProgressInterval, and never while the client has not yet handled the last one: a client that does not
// read its messages would otherwise have them pile up in the bus daemon. With `with_error` (the request's
// "progress_error") each report also carries the pass's mean squared error; without it a report has only
// the fields it always had.
class ProgressReporter {
 public:
  ProgressReporter(ClientMessenger* client, int32 interval_ms, int32 patterns, bool with_error)
      : client_(client),
        interval_(std::max(bigtime_t(interval_ms) * 1000, kMinProgressInterval)),
        patterns_(patterns),
        with_error_(with_error),
        start_(system_time()) {}

  void After_Pass(int32 pass, int32 learned, double mean_squared_error) {
    const bigtime_t now = system_time();
    if (sent_ && now < next_) return;
    if (delivery_.Poll() == BDelivery::State::kPending) {
      next_ = now + kRetry;  // looking at the connection after every pass would slow short passes down
      return;
    }
    BMessage progress(protocol::kLearnProgress);
    progress.AddInt32(protocol::kProgressPass, pass);
    progress.AddInt32(protocol::kProgressLearned, learned);
    progress.AddInt32(protocol::kProgressPatterns, patterns_);
    progress.AddDouble(protocol::kProgressSeconds, double(now - start_) / 1e6);
    if (with_error_) progress.AddDouble(protocol::kProgressPassError, mean_squared_error);
    client_->Send_Tracked(&progress, &delivery_);
    sent_ = true;
    next_ = now + interval_;
  }

 private:
  static constexpr bigtime_t kMinProgressInterval = 50'000;
  static constexpr bigtime_t kRetry = 5'000;

  ClientMessenger* client_;
  bigtime_t interval_;
  int32 patterns_;
  bool with_error_;
  bigtime_t start_;
  bigtime_t next_ = 0;  // no report before this time
  bool sent_ = false;
  BDelivery delivery_;  // the last 'lepr' sent
};

// What the store keeps of how the network was trained; `digest` is the patterns' (Data_Digest), or empty.
// `validation_digest` is that of the learn's own validation patterns, or empty.
NetworkLineage Training_Lineage(const protocol::LearnRequest& fields, int32 seed, const std::string& digest,
                                const std::string& validation_digest, const TrainingResult& trained) {
  NetworkLineage lineage;
  lineage.layers = fields.layers;
  lineage.learning_rate = fields.learning_rate;
  lineage.momentum_term = fields.momentum_term;
  lineage.tolerance = fields.tolerance;
  lineage.random_seed = seed;
  lineage.tolerated_failures = int32(fields.tolerated_failures);
  lineage.passes = trained.passes;
  lineage.unlearned = trained.unlearned;
  lineage.patterns = fields.pattern_count;
  lineage.final_error = trained.mean_squared_error;
  lineage.training_seconds = trained.seconds;
  if (!digest.empty()) lineage.data_digest = digest;
  lineage.origin = kOriginTrained;
  lineage.annotations = fields.annotations;
  lineage.curve = trained.curve.Points();
  if (!trained.converged) lineage.stopped_at_bound = true;  // kept by "keep_unconverged"
  lineage.error_function = fields.error_function;
  lineage.output_function = fields.output_function;
  if (fields.bias) lineage.bias = true;
  if (fields.shuffle) lineage.shuffle = true;
  lineage.validation_fraction = fields.validation_fraction;
  lineage.patience = fields.patience;
  if (!validation_digest.empty()) lineage.validation_digest = validation_digest;
  lineage.time_limit = fields.time_limit;
  if (fields.Validation() && trained.best_pass > 0) {
    lineage.best_pass = trained.best_pass;
    lineage.validation_error = trained.validation_error;
    if (trained.validation_classes) lineage.validation_accuracy = trained.validation_accuracy;
  }
  return lineage;
}

// The learn's patterns split into those trained on and those held out for validation: per class (or all
// together when the targets are not classes) a seeded shuffle of its rows, of which the fraction's share,
// rounded to nearest, is held out; each side keeps the request's order. At least one row on each side.
struct ValidationSplit {
  std::vector<double> train_inputs, train_targets, held_inputs, held_targets;
};
ValidationSplit Split_Patterns(const Flat_Patterns& all, double fraction, int32 seed) {
  std::vector<std::vector<int>> groups;
  if (Targets_Are_Classes(all)) {
    groups.resize(std::size_t(std::max(2, all.out_size)));
    for (int p = 0; p < all.count; ++p) groups[std::size_t(Target_Class(all, p))].push_back(p);
  } else {
    groups.emplace_back();
    for (int p = 0; p < all.count; ++p) groups[0].push_back(p);
  }
  std::mt19937 draws(uint32(seed) ^ 0x5eedu);
  std::vector<char> held(std::size_t(all.count), 0);
  int32 held_count = 0;
  for (std::vector<int>& group : groups) {
    for (int i = int(group.size()) - 1; i > 0; --i) std::swap(group[std::size_t(i)], group[draws() % uint32(i + 1)]);
    const int32 take = protocol::Validation_Count(fraction, int32(group.size()));
    for (int32 i = 0; i < take; ++i) held[std::size_t(group[std::size_t(i)])] = 1;
    held_count += take;
  }
  if (held_count == 0) held[std::size_t(groups.front().empty() ? groups.back().front() : groups.front().front())] = 1;
  if (held_count == all.count) held[0] = 0;
  ValidationSplit split;
  // Each side at its size from the start, so that the copy never holds a grown vector beside its next one.
  const std::size_t held_rows = std::size_t(std::count(held.begin(), held.end(), char(1)));
  const std::size_t train_rows = std::size_t(all.count) - held_rows;
  split.train_inputs.reserve(train_rows * std::size_t(all.in_size));
  split.train_targets.reserve(train_rows * std::size_t(all.out_size));
  split.held_inputs.reserve(held_rows * std::size_t(all.in_size));
  split.held_targets.reserve(held_rows * std::size_t(all.out_size));
  for (int p = 0; p < all.count; ++p) {
    std::vector<double>& in = held[std::size_t(p)] ? split.held_inputs : split.train_inputs;
    std::vector<double>& out = held[std::size_t(p)] ? split.held_targets : split.train_targets;
    in.insert(in.end(), all.In(p), all.In(p) + all.in_size);
    out.insert(out.end(), all.Out(p), all.Out(p) + all.out_size);
  }
  return split;
}

// Seconds as a person writes them: "0.25 s", "90 s".
std::string Seconds_Text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// 'boko' "Training did not converge", with the passes trained and the patterns left unlearned, and the learn's
// "time_limit" when that is what ended the training.
int32 Not_Converged(RequestContext& context, const TrainingResult& trained, std::optional<double> time_limit,
                    const std::string& detail) {
  BMessage reply(protocol::kErrorReply);
  reply.AddString(protocol::kCognfluxErr, protocol::kErrNotConverged);
  reply.AddInt32(protocol::kPasses, trained.passes);
  reply.AddInt32(protocol::kUnlearned, trained.unlearned);
  if (time_limit) reply.AddDouble(protocol::kTimeLimit, *time_limit);
  context.Reply(&reply, std::string("error \"") + protocol::kErrNotConverged + "\"" + detail);
  return -1;
}

// False, for a failure `Fail` has answered.
bool Failed(int32) { return false; }

// Gives glibc's free pages back to the system. Under a sanitizer the sanitizer's allocator serves every block,
// glibc's arenas hold nothing of ours, and walking them from a worker has crashed under AddressSanitizer
// (GCC's and clang's builds alike: the guard must know both compilers' way of saying so).
void Trim_Free_Memory() {
#if !COGNIFLUX_ADDRESS_SANITIZER && !COGNIFLUX_THREAD_SANITIZER
  malloc_trim(0);
#endif
}

// Gives the allocator's free pages back to the system when the learn's locals are gone. A learn frees tens
// of megabytes in blocks below the allocator's mapping threshold (the patterns, the decoded request, the
// file text), which this worker thread's arena would otherwise keep resident between learns.
struct TrimOnReturn {
  ~TrimOnReturn() { Trim_Free_Memory(); }
};

}  // namespace

int32 Serve_Learn(RequestContext& context) {
  const TrimOnReturn trim;  // declared first, so it runs after every other local is destroyed
  const uint32 stamp = real_time_clock();  // the new file's name
  // Registered before anything else (taking over the claim its worker made as it took the request from the
  // queue), so that a cancel or a quit reaches the learn from now on; one that came already ends it here.
  LearnRegistration running(context.Parts().learns, context.Signature(), Request_Token(context.Request()));
  if (running.Stopped()) return context.Fail(running.Stop_Text(), " before training");
  protocol::LearnRequest fields;
  std::string error;
  if (!protocol::Read_Learn_Request(context.Request(), server_limits.max_patterns, &fields, &error)) {
    return context.Fail(error);
  }
  running.Set_Patterns(fields.pattern_count);
  // A typed call still to be answered (a LearnAndWait) keeps its received message, patterns and all, until the
  // learn ends; an answered one (a Learn's, answered with its job) has it let go by the loop.
  const std::shared_ptr<BBusCall> call = context.Request().ReceivedFrom();
  const int64 call_bytes = call != nullptr && !call->IsAnswered() ? Call_Message_Memory_Estimate(fields) : 0;
  // Everything needed is in `fields` now: the message is not kept while training, and its pages go back to
  // the system before the trainer takes its own (the message was built on the bus thread's arena).
  context.Release_Request();
  Trim_Free_Memory();

  LearnedNetwork learned;
  if (!Train_Learn(context, running, fields, call_bytes, &learned)) return -1;
  const TrainingResult& trained = learned.trained;
  const std::string passes = " after " + std::to_string(trained.passes) + " passes";
  const std::string unlearned = ", " + std::to_string(trained.unlearned) + " unlearned";
  std::string leaf;
  learned.lineage.network_id = New_Network_Id();
  const Status stored =
      context.Parts().store->Add(context.Signature().c_str(), stamp, learned.text, learned.lineage, &leaf);
  if (stored.Is_Volume_Refused()) return context.Fail(protocol::kErrSetVolume);
  if (stored.Is_Busy()) return context.Fail(std::string(protocol::kErrServerBusy) + ": " + stored.Text());
  if (stored.Is_Refused()) return context.Fail_Because(protocol::kErrNoneMayAge, stored.Text());
  if (!stored.Ok()) return context.Fail_Because(protocol::kErrNotStored, stored.Text());

  const char* result = learned.kept ? protocol::kStoppedAtBound : protocol::kOK;
  BMessage reply(protocol::kLearnReply);
  reply.AddString(protocol::kLearningResult, result);
  reply.AddInt32(protocol::kPasses, trained.passes);
  reply.AddInt32(protocol::kUnlearned, trained.unlearned);
  if (fields.Validation()) {
    reply.AddInt32(protocol::kBestPass, trained.best_pass);
    reply.AddDouble(protocol::kValidationError, trained.validation_error);
    if (trained.validation_classes) reply.AddDouble(protocol::kValidationAccuracy, trained.validation_accuracy);
  }
  context.Reply(&reply, result + passes + unlearned + ", saved as " + leaf);
  Announce_Network_Stored(context.Parts(), context.Signature());
  return 0;
}

bool Train_Learn(RequestContext& context, LearnRegistration& running, protocol::LearnRequest& fields,
                 int64 held_bytes, LearnedNetwork* learned) {
  std::string error;
  // The memory of the learn on the trainer's arrays, and what is held for it elsewhere, is weighed against the
  // budget before anything is built; a cancel or a quit ends the wait for it at once.
  MemoryReservation memory;
  if (running.Wait_For_Memory(&memory, context.Parts().budget, Learn_Memory_Estimate(fields) + held_bytes, &error) ==
      MemoryBudget::Outcome::kTooLarge) {
    return Failed(context.Fail(error));
  }
  if (running.Stopped()) return Failed(context.Fail(running.Stop_Text(), " before training"));

  // The patterns are trained on where the decoding left them, pattern by pattern in request order.
  const int n_in = fields.Inputs();
  const int n_out = fields.Outputs();
  const Flat_Patterns patterns{fields.Input_Data(), fields.Output_Data(), int(fields.pattern_count), n_in, n_out};

  // The seed as the 'LONG' that, sent as "random_seed", seeds the generator the same way again.
  const int32 seed = fields.random_seed ? *fields.random_seed : int32(uint32(time(nullptr)));
  // Seed and draw the weights under the generator's lock, so no other construction draws in between. The
  // trainer draws them as the object network's construction would and trains from its flat arrays; it builds
  // objects only if training must go to the object path.
  Training_Mode mode;
  mode.bias = fields.bias;
  mode.cross_entropy = fields.Cross_Entropy();
  mode.softmax = fields.Softmax();
  std::unique_ptr<Fast_Trainer> trainer;
  std::unique_ptr<Server_Network> parent;  // a warm start's network, trained in place
  std::string parent_file;
  if (fields.warm_start || fields.warm_start_id || fields.warm_start_name) {
    // The parent is found by what the learn names it, in one look of the store: a learn beside this one
    // cannot move another network under it.
    NetworkReference reference = NetworkReference::By_Generation(fields.warm_start.value_or(0));
    std::string named = std::string(protocol::kWarmStart) + " " + std::to_string(reference.generation);
    if (fields.warm_start_id) {
      reference = NetworkReference::By_Id(*fields.warm_start_id);
      named = std::string(protocol::kWarmStartId) + " " + reference.text;
    } else if (fields.warm_start_name) {
      reference = NetworkReference::By_Name(*fields.warm_start_name);
      named = std::string(protocol::kWarmStartName) + " " + reference.text;
    }
    StoredNetwork stored;
    const Status found = Find_Chosen(*context.Parts().store, context.Signature(), reference, &stored);
    if (!found.Ok() && reference.kind != NetworkReference::Kind::kGeneration) {
      const char* field = fields.warm_start_id ? protocol::kWarmStartId : protocol::kWarmStartName;
      return Failed(context.Fail(std::string(field) + ": " + found.Text()));
    }
    if (!found.Ok()) {
      return Failed(context.Fail(named + ": no stored network of that generation (" + found.Text() + ")"));
    }
    {
      std::lock_guard<std::mutex> lock(Random_Mutex());
      parent = std::make_unique<Server_Network>(stored.path.c_str());
    }
    if (!parent->Load_Ok()) {
      return Failed(context.Fail(named + ": the network cannot be loaded: " + parent->Load_Error()));
    }
    std::vector<int32> shape;
    for (int l = 0; l < parent->Recup_Nombre_Couche(); ++l) shape.push_back(parent->Recup_NombreNeur_Dans_Couche(l));
    if (shape != fields.layers || !(parent->Mode() == mode)) {
      std::string layers;
      for (int32 size : shape) layers += (layers.empty() ? "" : ",") + std::to_string(size);
      const char* other = shape != fields.layers ? "" : " trained with another bias, error or output function";
      return Failed(context.Fail(named + " is a network of layers " + layers + other +
                                 ": a warm start needs the learn's own layers and functions"));
    }
    parent->Set_Rates(fields.learning_rate, fields.momentum_term);
    parent_file = stored.file;
    trainer = std::make_unique<Fast_Trainer>(*parent);
  } else {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    srand(unsigned(seed));
    trainer = std::make_unique<Fast_Trainer>(fields.learning_rate, fields.momentum_term, fields.layers, mode);
  }
  const int64 object_path_bytes = Object_Path_Memory_Estimate(fields);
  ValidationSplit split;
  Flat_Patterns trained_on = patterns;
  Flat_Patterns held_out;
  TrainingOptions options;
  options.shuffle = fields.shuffle;
  options.shuffle_seed = uint32(seed);
  if (fields.validation_fraction) {
    split = Split_Patterns(patterns, *fields.validation_fraction, seed);
    trained_on = {split.train_inputs.data(), split.train_targets.data(), int(split.train_targets.size()) / n_out,
                  n_in, n_out};
    held_out = {split.held_inputs.data(), split.held_targets.data(), int(split.held_targets.size()) / n_out, n_in,
                n_out};
  } else if (!fields.validation_inputs.empty()) {
    held_out = {fields.validation_inputs.data(), fields.validation_outputs.data(), int(fields.validation_count), n_in,
                n_out};
  }
  if (fields.Validation()) {
    options.validation = &held_out;
    options.patience = fields.patience ? *fields.patience : 0;
  }

  TrainingLimits limits;
  limits.max_passes = fields.max_passes;
  const bigtime_t started = system_time();
  limits.deadline = started + bigtime_t(server_limits.max_training_seconds * 1e6);
  // The learn's own limit, when it comes before the server's; a limit of many years is the server's.
  const bool limited = fields.time_limit && *fields.time_limit < server_limits.max_training_seconds;
  if (limited) limits.deadline = started + bigtime_t(*fields.time_limit * 1e6);
  limits.tolerated_failures = fields.tolerated_failures;
  ProgressReporter progress(&context.Client(), fields.progress_interval_ms, fields.pattern_count,
                            fields.progress_error);
  const bool reports = fields.progress_interval_ms >= 0;
  const PassObserver observer = [&progress, &running, reports](int32 pass, int32 learned, double error) {
    running.After_Pass(pass, learned);
    if (reports) progress.After_Pass(pass, learned, error);
  };
  // A training that goes to the object path first takes the memory of its objects, as the learn took its own:
  // refused when the whole can never fit, else waiting until it fits or the learn is stopped; the wait ends at
  // the training's time bound too, so that learns waiting for each other's memory end.
  std::string object_path_refusal;
  trainer->Set_Object_Path_Gate([&]() {
    return running.Wait_For_More_Memory(&memory, context.Parts().budget, object_path_bytes, limits.deadline,
                                        &object_path_refusal) == MemoryBudget::Outcome::kTaken;
  });
  learned->trained =
      Train_Network(*trainer, trained_on, fields.tolerance, limits, observer, running.Stop_Flag(), options);
  // With "keep_unconverged", the network reached at the bound is stored as a converged one is; but not one whose
  // values went to infinity or NaN (a trainer made from layer sizes goes to the object path then, and never
  // comes back to finite values), which would answer every think with NaN.
  const TrainingResult& trained = learned->trained;
  const bool unusable = !trained.converged && trainer->On_Object_Path();
  const bool kept = !trained.converged && !trained.stopped && fields.keep_unconverged && !unusable;
  const std::string passes = " after " + std::to_string(trained.passes) + " passes";
  const std::string unlearned = ", " + std::to_string(trained.unlearned) + " unlearned";
  // A learn stopped by a cancel or a quit stores nothing, even when its last pass converged.
  if (running.Stopped()) return Failed(context.Fail(running.Stop_Text(), passes));
  if (trainer->Object_Path_Refused() && !object_path_refusal.empty()) {
    return Failed(context.Fail(object_path_refusal, passes + ", as its training went to the object path"));
  }
  if (!trained.converged && !kept) {
    const char* why = trainer->Object_Path_Refused()
                          ? " (the time bound came while it waited for the object path's memory)"
                      : fields.keep_unconverged && unusable ? " (not kept: its values are not finite)"
                                                            : "";
    // Passes end only at the bound of passes or at the deadline: short of the bound, the time ran out.
    const bool timed_out = limited && (fields.max_passes == 0 || trained.passes < fields.max_passes);
    const std::string when =
        timed_out ? ", at the " + std::string(protocol::kTimeLimit) + " of " + Seconds_Text(*fields.time_limit) : "";
    return Failed(Not_Converged(context, trained, timed_out ? fields.time_limit : std::nullopt,
                                passes + unlearned + when + why));
  }

  // The patterns go before the file text is written, and the trainer after it: the store gets the text alone.
  std::string digest;
  if (Data_Digest(patterns.inputs, patterns.targets, patterns.count, n_in, n_out, &digest) != B_OK) digest.clear();
  std::string validation_digest;
  if (!fields.validation_inputs.empty() &&
      Data_Digest(held_out.inputs, held_out.targets, held_out.count, n_in, n_out, &validation_digest) != B_OK) {
    validation_digest.clear();
  }
  std::vector<double>().swap(fields.inputs);
  std::vector<double>().swap(fields.outputs);
  fields.data_inputs = fields.data_outputs = {};
  fields.data.reset();
  learned->text = options.validation != nullptr ? trained.best_network_text : Trained_Network_Text(*trainer);
  trainer.reset();
  parent.reset();
  learned->lineage = Training_Lineage(fields, seed, digest, validation_digest, trained);
  if (!parent_file.empty()) learned->lineage.parent = parent_file;
  learned->kept = kept;
  return true;
}
