/*
 * Serves a verify in stages, each able to end it with an error reply. The request's reference
 * picks one entry of the store's list, Export gives that network's text and lineage, and the
 * lineage's layer widths say how to read the request's data. Learn_Of then joins lineage and
 * patterns into a learn request, Train_Learn runs it, and the new text is compared with the
 * exported one. Not_Verifiable must have found nothing before the lineage's optional fields are
 * read. The registration made first lasts until the function returns, so a stop can reach the
 * request at every stage.
 */
#include "server/requests/verify_process.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/message.h"
#include "protocol/evaluate_request.h"
#include "protocol/learn_request.h"
#include "protocol/protocol.h"
#include "server/requests/chosen_network.h"
#include "server/requests/learn_process.h"
#include "server/requests/request_context.h"
#include "server/store/lineage.h"
#include "server/store/network_store.h"
#include "server/work/data_digest.h"
#include "server/work/network_comparison.h"
#include "server/work/running_learns.h"

namespace {

std::string Generation_Text(int32 generation) { return "generation " + std::to_string(generation); }

// Why `lineage` cannot train its network again; empty when it can.
std::string Not_Verifiable(const NetworkLineage& lineage) {
  // An imported network keeps the lineage its export gave, and with it can be trained again.
  if (!lineage.layers || !lineage.learning_rate || !lineage.momentum_term || !lineage.tolerance ||
      !lineage.random_seed || !lineage.passes || !lineage.data_digest) {
    // The origin is optional itself, so it is tested before it is read; a lineage with another
    // origin or none gets the general text.
    return lineage.origin && *lineage.origin == kOriginImported ? "it was imported without the lineage of its training"
                                                                : "its lineage does not say how it was trained";
  }
  // Only a separate validation set is refused: a validation fraction is taken from the lineage by
  // Learn_Of like the other training fields.
  if (lineage.validation_digest) {
    return "it was trained with validation patterns of its own, which a verify does not carry";
  }
  return "";
}

// The learn the lineage describes, on `data`'s patterns: its seed and every training field it records,
// bounded by the passes it trained (a network its bound stopped is kept there, as it was).
protocol::LearnRequest Learn_Of(const NetworkLineage& lineage, protocol::EvaluateRequest& data,
                                const std::string& signature) {
  // REQUIRES: Not_Verifiable(lineage) is empty, since the fields it tests are dereferenced here
  // unchecked. Those it does not test either have a fallback (0 tolerated failures, no bias, no
  // shuffle) or are passed on as they stand.
  protocol::LearnRequest learn;
  learn.signature_app = signature;
  learn.layers = *lineage.layers;
  learn.learning_rate = *lineage.learning_rate;
  learn.momentum_term = *lineage.momentum_term;
  learn.tolerance = *lineage.tolerance;
  learn.random_seed = *lineage.random_seed;
  learn.tolerated_failures = lineage.tolerated_failures.value_or(0);
  learn.max_passes = *lineage.passes;
  learn.keep_unconverged = true;
  learn.error_function = lineage.error_function;
  learn.output_function = lineage.output_function;
  learn.bias = lineage.bias.value_or(false);
  learn.shuffle = lineage.shuffle.value_or(false);
  learn.validation_fraction = lineage.validation_fraction;
  learn.patience = lineage.patience;
  learn.pattern_count = data.row_count;
  // Swapped, not copied, so the patterns are held once; `data` no longer has them afterwards,
  // which is why their digest must be taken before this call.
  learn.inputs.swap(data.inputs);
  learn.outputs.swap(data.outputs);
  return learn;
}

}  // namespace

int32 Serve_Verify(RequestContext& context) {
  // Registered before any other work, so that a cancel finds the request from here on. When the
  // whole registry has been stopped the entry starts out stopped, and the next line answers
  // without touching the store.
  LearnRegistration running(context.Parts().learns, context.Signature(), Request_Token(context.Request()));
  if (running.Stopped()) return context.Fail(running.Stop_Text(), " before training");
  protocol::EvaluateRequest data;
  // Gives the reference to the network; the patterns are read further down, once the lineage has
  // told their widths.
  protocol::Read_Evaluate_Request(context.Request(), &data);
  NetworkReference reference;
  if (std::string refusal; !Choose_Network(data.generation, data.network_id, data.network_name, &reference, &refusal)) {
    return context.Fail(refusal);
  }
  NetworkStore& store = *context.Parts().store;
  std::vector<StoredNetworkInfo> networks;
  const Status listed = store.List(context.Signature(), &networks);
  if (!listed.Ok()) return context.Fail_Because(protocol::kErrNoSuchNetwork, listed.Text());
  // Points into `networks`, which must therefore stay unchanged for as long as `info` is used.
  const StoredNetworkInfo* info = nullptr;
  for (const StoredNetworkInfo& network : networks) {
    const std::vector<std::string>& names = network.names;
    // A reference is a generation, an id or one of the network's names. The loop does not end at a
    // match, so of several matching entries the last one listed would be taken.
    const bool chosen =
        reference.kind == NetworkReference::Kind::kGeneration ? network.generation == reference.generation
        : reference.kind == NetworkReference::Kind::kId       ? Network_Id_Of(network) == reference.text
                                                              : std::count(names.begin(), names.end(), reference.text) > 0;
    if (chosen) info = &network;
  }
  const int32 generation = info != nullptr ? info->generation : reference.generation;
  std::string stored_text;
  NetworkLineage lineage;
  // A reference that matched no entry gets the same status as a network Export does not find, so
  // that one branch answers both; the empty text is not shown, as that branch words its own.
  const Status exported = info != nullptr ? store.Export(context.Signature(), generation, &stored_text, &lineage)
                                          : Status::Not_Found("");
  if (exported.Is_Not_Found()) {
    return context.Fail_Because(protocol::kErrNoSuchNetwork, reference.kind == NetworkReference::Kind::kGeneration
                                                                 ? "no network of " + Generation_Text(generation)
                                                                 : Missing_Network_Text(reference));
  }
  if (!exported.Ok()) return context.Fail_Because(protocol::kErrNoSuchNetwork, exported.Text());
  if (const std::string why = Not_Verifiable(lineage); !why.empty()) {
    return context.Fail_Because(protocol::kErrNotVerifiable, Generation_Text(generation) + " (" + info->file + "): " +
                                                                 why);
  }
  std::string error;
  // The first and last layers are the widths of a row: layers of 4, 3 and 2 neurons mean 4 inputs
  // and 2 outputs for each.
  const int32 n_in = lineage.layers->front();
  const int32 n_out = lineage.layers->back();
  if (!protocol::Read_Evaluate_Set(context.Request(), n_in, n_out, &data, &error)) return context.Fail(error);
  std::string digest;
  if (Data_Digest(data.inputs.data(), data.outputs.data(), data.row_count, n_in, n_out, &digest) != B_OK) {
    return context.Fail(protocol::kErrInternal, " (the data could not be digested)");
  }
  // With equal digests, a difference found after training cannot be put down to the client having
  // sent other patterns.
  if (digest != *lineage.data_digest) {
    return context.Fail(std::string(protocol::kErrBadRequest) + ": the data's digest " + digest + " is not " +
                        Generation_Text(generation) + "'s, " + *lineage.data_digest +
                        ": it was trained on other data");
  }
  protocol::LearnRequest learn = Learn_Of(lineage, data, context.Signature());
  if (lineage.parent) {
    // A warm start begins from its parent network, wherever it stands among the generations now.
    for (const StoredNetworkInfo& network : networks) {
      // The lineage knows its parent by file name while a learn request takes a generation, so the
      // list translates one into the other.
      if (network.file == *lineage.parent) learn.warm_start = network.generation;
    }
    // Training from any other start could give a different network for that reason alone, so a
    // missing parent refuses the verify.
    if (!learn.warm_start) {
      return context.Fail_Because(protocol::kErrNotVerifiable, Generation_Text(generation) +
                                                                   " was warm-started from " + *lineage.parent +
                                                                   ", which is no longer stored");
    }
  }
  const std::string file = info->file;
  running.Set_Patterns(learn.pattern_count);
  // Nothing below may read the request: the patterns are in `learn` and the stored network in
  // `stored_text` by now.
  context.Release_Request();

  LearnedNetwork learned;
  // No reply is made here on failure: Train_Learn has the context and answers the client itself.
  if (!Train_Learn(context, running, learn, /*held_bytes=*/0, &learned)) return -1;  // its call holds no patterns
  const NetworkDifference difference = Compare_Network_Texts(stored_text, learned.text);
  BMessage reply(protocol::kVerifyReply);
  const char identical = difference.identical ? 1 : 0;
  reply.AddData(protocol::kIdentical, B_BOOL_TYPE, &identical, 1);
  reply.AddString(protocol::kFile, file.c_str());
  reply.AddInt32(protocol::kPasses, learned.trained.passes);
  std::string outcome = difference.identical ? "identical" : "different at " + difference.position;
  if (!difference.identical) {
    reply.AddString(protocol::kDifferingPosition, difference.position.c_str());
    // A negative link means there is no pair of weights to show; the reply then carries the
    // position alone.
    if (difference.link >= 0) {
      reply.AddInt32(protocol::kDifferingLink, int32(difference.link));
      reply.AddDouble(protocol::kStoredWeight, difference.first_weight);
      reply.AddDouble(protocol::kRetrainedWeight, difference.second_weight);
    }
  }
  // A network that came out different is still a verify served: the client gets the verify reply,
  // not an error, and the result is 0.
  context.Reply(&reply, outcome + " to " + file + " after " + std::to_string(learned.trained.passes) + " passes");
  return 0;
}
