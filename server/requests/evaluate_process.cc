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
  const int32 generation = fields.generation;

  StoredNetwork stored;
  if (!Find_Network_To_Run(context, generation, &stored)) return -1;
  type_code type = 0;
  int32 rows = 0;
  if (request.GetInfo(protocol::kInputValues, &type, &rows) != B_OK) rows = 0;
  MemoryReservation memory;
  std::shared_ptr<const Flat_Network> flat;
  std::unique_ptr<Server_Network> network;
  if (!Load_To_Run(context, stored, rows, &memory, &flat, &network)) return -1;
  const int n_in = flat != nullptr ? flat->Inputs() : network->Recup_NombreNeur_Dans_Couche(0);
  const int n_out =
      flat != nullptr ? flat->Outputs() : network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);

  std::string error;
  if (!protocol::Read_Evaluate_Set(request, n_in, n_out, &fields, &error)) return context.Fail(error);
  const int32 count = fields.row_count;
  std::vector<double> outputs;
  if (!Run_Schemes(context, stored, flat.get(), &network, fields.inputs.data(), count, n_in, n_out, &outputs)) {
    return -1;
  }
  const Flat_Patterns patterns{fields.inputs.data(), fields.outputs.data(), count, n_in, n_out};
  const Evaluation figures = Evaluate_Outputs(patterns, outputs.data());

  BMessage reply(protocol::kEvaluateReply);
  reply.AddInt32(protocol::kEvaluatedRows, count);
  reply.AddDouble(protocol::kMeanSquaredError, figures.mean_squared_error);
  if (figures.classes) {
    reply.AddDouble(protocol::kAccuracy, figures.accuracy);
    reply.AddDouble(protocol::kLogLoss, figures.log_loss);
    reply.AddInt32(protocol::kClassCount, figures.class_count);
    for (const std::int64_t cell : figures.confusion) reply.AddInt32(protocol::kConfusion, int32(cell));
  }
  if (fields.with_file) reply.AddString(protocol::kFile, stored.file.c_str());
  const status_t sent = context.Client().Send(&reply);
  std::string done = std::to_string(count) + " rows on generation " + std::to_string(generation);
  if (sent == B_MESSAGE_TOO_LARGE) {
    context.Log().Finish(std::string("error \"") + protocol::kErrReplyTooLarge + "\" for " + done);
    return -1;
  }
  context.Log().Finish("OK, " + done + Delivery(sent));
  return 0;
}
