/*
 * Measures a stored network on the client's labelled rows and replies with the figures. The
 * network is chosen and prepared first, because its layer sizes decide how the rows are read; then
 * the rows are run and the outputs compared with the targets. Each step that fails ends the
 * request with -1.
 */
#include "server/requests/evaluate_process.h"

#include <memory>
#include <string>
#include <vector>

#include "backprop/evaluation.h"
#include "backprop/flat_patterns.h"
#include "platform/message.h"
#include "protocol/evaluate_request.h"
#include "protocol/protocol.h"
#include "server/base/memory_budget.h"
#include "server/base/request_log.h"
#include "server/requests/client_messenger.h"
#include "server/requests/think_process.h"
#include "server/store/network_store.h"

int32 Serve_Evaluate(RequestContext& context) {
  const BMessage& request = context.Request();
  protocol::EvaluateRequest fields;
  protocol::Read_Evaluate_Request(request, &fields);
  NetworkReference reference;
  if (!Chosen_Network(context, fields.generation, fields.network_id, fields.network_name, &reference)) return -1;

  NetworkToRun run;
  if (!Prepare_To_Run(context, reference, &run)) return -1;
  const int n_in = run.inputs;
  const int n_out = run.outputs;

  std::string error;
  // The second half of the reading: the rows can be checked only now that the network's input and
  // output widths are known.
  if (!protocol::Read_Evaluate_Set(request, n_in, n_out, &fields, &error)) return context.Fail(error);
  const int32 count = fields.row_count;
  std::vector<double> outputs;
  if (!Run_Schemes(context, run.stored, run.flat.get(), &run.network, fields.inputs.data(), count, n_in, n_out,
                   &outputs)) {
    return -1;
  }
  // A view of the vectors in `fields`, which must stay unchanged until the figures are computed.
  const Flat_Patterns patterns{fields.inputs.data(), fields.outputs.data(), count, n_in, n_out};
  const Evaluation figures = Evaluate_Outputs(patterns, outputs.data());

  BMessage reply(protocol::kEvaluateReply);
  reply.AddInt32(protocol::kEvaluatedRows, count);
  reply.AddDouble(protocol::kMeanSquaredError, figures.mean_squared_error);
  if (figures.classes) {
    reply.AddDouble(protocol::kAccuracy, figures.accuracy);
    reply.AddDouble(protocol::kLogLoss, figures.log_loss);
    reply.AddInt32(protocol::kClassCount, figures.class_count);
    // The cells go under one name in order: with three classes, the fourth value counts rows of
    // the second class that the network gave to the first.
    for (const std::int64_t cell : figures.confusion) reply.AddInt32(protocol::kConfusion, int32(cell));
  }
  if (fields.with_file) reply.AddString(protocol::kFile, run.stored.file.c_str());
  const status_t sent = context.Client().Send(&reply);
  std::string done = std::to_string(count) + " rows on " + reference.Describe();
  // Send has already put the error reply in this one's place, so only the log is left to finish;
  // context.Fail would answer twice.
  if (sent == B_MESSAGE_TOO_LARGE) {
    context.Log().Finish(std::string("error \"") + protocol::kErrReplyTooLarge + "\" for " + done);
    return -1;
  }
  context.Log().Finish("OK, " + done + Delivery(sent));
  return 0;
}
