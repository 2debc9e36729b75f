// The message protocol between clients and the server: what-codes, field names and fixed texts.
//
// Shared by the server and by clients built on the platform kit. docs/protocol.md describes every message;
// the fields of each message, with their checks, are described in protocol/learn_request.h,
// protocol/think_request.h and protocol/replies.h.
#pragma once

#include <string>

#include "platform/support_defs.h"

namespace protocol {

// Application signature of the server.
inline constexpr const char* kServerSignature = "application/x-vnd.Varlen_Cogniflux";

// What-codes.
inline constexpr uint32 kLearnRequest = four_cc("less");
inline constexpr uint32 kThinkRequest = four_cc("thin");
inline constexpr uint32 kAcknowledgement = four_cc("rslt");
inline constexpr uint32 kErrorReply = four_cc("boko");
inline constexpr uint32 kLearnReply = four_cc("leok");
inline constexpr uint32 kThinkReply = four_cc("thok");
inline constexpr uint32 kLearnProgress = four_cc("lepr");  // ours: progress report during training
// Ours: how well a stored network fits a labelled set (protocol/evaluate_request.h), served as a think is.
inline constexpr uint32 kEvaluateRequest = four_cc("eval");
inline constexpr uint32 kEvaluateReply = four_cc("evok");
// Ours, answered in the reply to their send (protocol/control_requests.h).
inline constexpr uint32 kCancelRequest = four_cc("cncl");
inline constexpr uint32 kCancelReply = four_cc("cnok");
inline constexpr uint32 kStatusRequest = four_cc("stat");
inline constexpr uint32 kStatusReply = four_cc("stok");
// Ours: retrain a stored network from its lineage and the data it learned, storing nothing, and say whether
// the same network comes out (docs/protocol.md); served by the learn workers, as a learn is.
inline constexpr uint32 kVerifyRequest = four_cc("vrfy");
inline constexpr uint32 kVerifyReply = four_cc("vrok");
// Ours: the management of a client's stored networks, answered in the reply to the send.
inline constexpr uint32 kListNetworks = four_cc("lsnt");
inline constexpr uint32 kListReply = four_cc("lsok");
inline constexpr uint32 kExportNetwork = four_cc("exnt");
inline constexpr uint32 kExportReply = four_cc("exok");
inline constexpr uint32 kImportNetwork = four_cc("imnt");
inline constexpr uint32 kImportReply = four_cc("imok");
inline constexpr uint32 kRemoveNetwork = four_cc("rmnt");
inline constexpr uint32 kRemoveReply = four_cc("rmok");
// Ours: a client's names, pins and retention, and the listing of every client's signature, answered in the
// reply to the send.
inline constexpr uint32 kNameNetwork = four_cc("nmnt");
inline constexpr uint32 kNameReply = four_cc("nmok");
inline constexpr uint32 kUnnameNetwork = four_cc("unnm");
inline constexpr uint32 kUnnameReply = four_cc("unok");
inline constexpr uint32 kPinNetwork = four_cc("pinn");
inline constexpr uint32 kPinReply = four_cc("piok");
inline constexpr uint32 kKeepNetworks = four_cc("kpnt");
inline constexpr uint32 kKeepReply = four_cc("kpok");
inline constexpr uint32 kListSignatures = four_cc("lssg");
inline constexpr uint32 kSignaturesReply = four_cc("sgok");

// Ours: a direct line for thinks, asked for through the bus's OpenLine call rather than sent
// (BMessenger::OpenLine); 'lnok' comes with the line, 'boko' without one.
inline constexpr uint32 kLineRequest = four_cc("opln");
inline constexpr uint32 kLineReply = four_cc("lnok");
// Request fields.
inline constexpr const char* kSignatureApp = "signature_app";
inline constexpr const char* kLearningRate = "learning_rate";
inline constexpr const char* kMomentumTerm = "momentum_term";
inline constexpr const char* kTolerance = "tolerance";
inline constexpr const char* kNeuronsInLayer = "neurons_in_layer";
inline constexpr const char* kInputValues = "input_values";
inline constexpr const char* kOutputValues = "output_values";
inline constexpr const char* kGeneration = "generation";
// 'CSTR': a stored network by its stable id, in place of "generation" (think, evaluate, export, remove).
inline constexpr const char* kNetworkId = "network_id";
// 'CSTR': a stored network by a name its client gave it ('nmnt'), in place of "generation" or "network_id".
inline constexpr const char* kNetworkName = "network_name";
// The longest name of a network, in bytes (the store says which names it takes).
inline constexpr int64 kMaxNetworkNameBytes = 64;
// Optional request fields of ours.
inline constexpr const char* kMaxPasses = "max_passes";                  // 'LONG'
inline constexpr const char* kRandomSeed = "random_seed";                // 'LONG'
inline constexpr const char* kRequestToken = "request_token";            // 'CSTR', copied into every reply
inline constexpr const char* kProgressInterval = "progress_interval";    // 'LONG', milliseconds
inline constexpr const char* kToleratedFailures = "tolerated_failures";  // 'LONG'
inline constexpr const char* kAnnotations = "annotations";              // 'CSTR' items "key=value"
inline constexpr const char* kKeepUnconverged = "keep_unconverged";     // 'BOOL'
inline constexpr const char* kProgressError = "progress_error";         // 'BOOL': each 'lepr' carries "error"
inline constexpr const char* kWithFile = "with_file";                   // 'BOOL': 'thok' carries "file"
inline constexpr const char* kErrorFunction = "error_function";         // 'CSTR': "squared" or "cross_entropy"
inline constexpr const char* kOutputFunction = "output_function";       // 'CSTR': "sigmoid" or "softmax"
inline constexpr const char* kShuffle = "shuffle";                      // 'BOOL': a seeded shuffle every pass
inline constexpr const char* kBias = "bias";                            // 'BOOL': a bias on every computing node
inline constexpr const char* kValidationFraction = "validation_fraction";  // 'DBLE': patterns held out
inline constexpr const char* kPatience = "patience";                    // 'LONG': passes without improvement
inline constexpr const char* kWarmStart = "warm_start";                 // 'LONG': generation to start from
inline constexpr const char* kWarmStartId = "warm_start_id";            // 'CSTR': the id of the network to start from
inline constexpr const char* kWarmStartName = "warm_start_name";        // 'CSTR': the name of the network to start from
// The fields of 'nmnt', 'unnm', 'pinn', 'kpnt' and 'lssg'.
inline constexpr const char* kName = "name";                    // 'CSTR': the name given or taken away
inline constexpr const char* kPinned = "pinned";                // 'BOOL': pin (true) or unpin
inline constexpr const char* kNetworksKept = "networks_kept";   // 'LONG': how many networks the client keeps
inline constexpr const char* kPrefix = "prefix";                // 'CSTR': the signatures listed start with it
// 'DBLE' vectors: validation patterns of the learn's own, in place of "validation_fraction".
inline constexpr const char* kValidationInputValues = "validation_input_values";
inline constexpr const char* kValidationOutputValues = "validation_output_values";
// 'DBLE': seconds of training at most; 'boko' not converged: the limit that ended the training.
inline constexpr const char* kTimeLimit = "time_limit";
// Not a field: the typed learns' settings key of their patterns in a sealed memfd, which the errors name.
inline constexpr const char* kData = "data";
// Reply fields of a learn with validation.
inline constexpr const char* kValidationError = "validation_error";     // 'DBLE'
inline constexpr const char* kValidationAccuracy = "validation_accuracy";  // 'DBLE', for classes
inline constexpr const char* kBestPass = "best_pass";                   // 'LONG'
inline constexpr const char* kErrorSquared = "squared";
inline constexpr const char* kErrorCrossEntropy = "cross_entropy";
inline constexpr const char* kOutputSigmoid = "sigmoid";
inline constexpr const char* kOutputSoftmax = "softmax";

// Reply fields.
inline constexpr const char* kGetIt = "GetIt";
inline constexpr const char* kCognfluxErr = "CognfluxErr";
inline constexpr const char* kLearningResult = "LearningResult";
inline constexpr const char* kYouSend = "YouSend";
inline constexpr const char* kIThink = "IThink";
inline constexpr const char* kNumberScheme = "Number_Scheme";
inline constexpr const char* kInputNeurons = "Input_Neurons";
inline constexpr const char* kOutputNeurons = "Output_Neurons";
// Reply fields of ours.
inline constexpr const char* kPasses = "passes";              // 'leok', 'boko' not converged: passes trained
inline constexpr const char* kUnlearned = "unlearned";        // the same: patterns not learned in the last pass
inline constexpr const char* kProgressPass = "pass";          // 'lepr'
inline constexpr const char* kProgressLearned = "learned";    // 'lepr'
inline constexpr const char* kProgressPatterns = "patterns";  // 'lepr'
inline constexpr const char* kProgressSeconds = "seconds";    // 'lepr', 'DBLE'
inline constexpr const char* kProgressPassError = "error";    // 'lepr', 'DBLE', with "progress_error"
inline constexpr const char* kCancelled = "cancelled";        // 'cnok', 'LONG': learns cancelled
inline constexpr const char* kServerStatus = "status";        // 'stok', 'CSTR': a JSON object
inline constexpr const char* kNetworks = "networks";          // 'lsok': 'CSTR' items, JSON objects
inline constexpr const char* kNetwork = "network";            // 'exok', 'imnt': 'CSTR', a network file's text
inline constexpr const char* kLineage = "lineage";            // 'exok', 'imnt': 'CSTR', a JSON object
inline constexpr const char* kFile = "file";                  // 'thok' with "with_file": 'CSTR', as 'lsok' names it
inline constexpr const char* kNames = "names";               // 'exok': 'CSTR' items, the network's names
inline constexpr const char* kMovedFrom = "moved_from";      // 'nmok': 'CSTR', the id the name left ("" none)
inline constexpr const char* kAgedOut = "aged_out";          // 'kpok': 'CSTR' items, the ids of networks dropped
inline constexpr const char* kSignatures = "signatures";     // 'sgok': 'CSTR' items, JSON objects
// The evaluate reply 'evok'.
inline constexpr const char* kEvaluatedRows = "rows";                 // 'LONG': the labelled rows
inline constexpr const char* kMeanSquaredError = "mean_squared_error";  // 'DBLE'
inline constexpr const char* kAccuracy = "accuracy";                  // 'DBLE', for classes
inline constexpr const char* kLogLoss = "log_loss";                   // 'DBLE', for classes
inline constexpr const char* kClassCount = "class_count";             // 'LONG', for classes
inline constexpr const char* kConfusion = "confusion";                // 'LONG' items, for classes

// The verify reply 'vrok': "file" and "passes" too.
inline constexpr const char* kIdentical = "identical";              // 'BOOL': byte for byte the stored file
inline constexpr const char* kDifferingLink = "link";               // 'LONG': the first link whose weight differs
inline constexpr const char* kDifferingPosition = "position";       // 'CSTR': where the files first differ
inline constexpr const char* kStoredWeight = "stored_weight";       // 'DBLE': that link's weight in the store
inline constexpr const char* kRetrainedWeight = "retrained_weight"; // 'DBLE': and in the retrained network

// Fixed texts.
inline constexpr const char* kInLoop = "Your request is in loop";
inline constexpr const char* kOK = "OK";
// "LearningResult" of a learn with "keep_unconverged" that stored the network it reached at its bound.
inline constexpr const char* kStoppedAtBound = "Stopped at the bound";

// Error texts ("CognfluxErr" of 'boko'), in the order in which the checks are made.
// Learn request.
inline constexpr const char* kErrLearningRate = "learning_rate not found";
inline constexpr const char* kErrMomentumTerm = "momentum_term not found";
inline constexpr const char* kErrTolerance = "Tolerance not found";
inline constexpr const char* kErrLayers = "Can't evaluate number of layers";
inline constexpr const char* kErrInputValues = "input_values not found";
inline constexpr const char* kErrOutputValues = "output_values not found";
inline constexpr const char* kErrPatternCounts = "number of input pattern not equal to number of output pattern";
inline constexpr const char* kErrSetVolume = "SetVolume not allowed";
// Think request.
inline constexpr const char* kErrThinkSetVolume = "Problem In Query (SetVolume not allowed)";
inline constexpr const char* kErrFetchQuery = "Problem In FetchQuery";
inline constexpr const char* kErrEntryNotFound = "Entry of NetworkFile Not Found";
inline constexpr const char* kErrNetworkFileNotFound = "NetworkFile Not Found";
inline constexpr const char* kErrThinkInputValues = "input_values BMessage not found";

// Error texts of ours. The validation texts of the requests are built from their descriptions (the field name,
// the text of the failing check and the numbers involved); their fixed parts are listed in docs/protocol.md.
inline constexpr const char* kErrNotConverged = "Training did not converge";
inline constexpr const char* kErrReplyTooLarge = "Reply too large";
inline constexpr const char* kErrNotStored = "Network could not be stored";
inline constexpr const char* kErrNotLoaded = "NetworkFile could not be loaded";
inline constexpr const char* kErrInternal = "Internal error";
// The server's bounds on its work and memory: the fixed part, then ": " and the figures, such as
// "Server busy: 1000 requests are waiting" or "Network too large: the learn needs about 3810 MiB, the
// memory budget for learns is 1536 MiB" (server/work/work_queue.cc, server/requests/learn_process.cc,
// server/requests/think_process.cc).
inline constexpr const char* kErrServerBusy = "Server busy";
// The requests answered in the reply to their send: without "signature_app", and from a process that does
// not own the signature's bus name.
inline constexpr const char* kErrLoopSignature = "signature_app not found";
inline constexpr const char* kErrNotOwner = "Refused: the sending process does not own the signature";
inline constexpr const char* kErrNetworkTooLarge = "Network too large";
// A learn stopped before it stored anything: by a cancel request ('cncl'), or because the server quits (a
// waiting learn or think gets the second text too).
inline constexpr const char* kErrTrainingCancelled = "Training cancelled";
inline constexpr const char* kErrServerQuitting = "Server quitting";
// The management of stored networks: the fixed part, then ": " and the reason.
inline constexpr const char* kErrNoSuchNetwork = "Network not found";
inline constexpr const char* kErrBadRequest = "Request refused";
inline constexpr const char* kErrNotImported = "Network could not be imported";
inline constexpr const char* kErrNotRemoved = "Network could not be removed";
// A name, pin or retention the store could not record ("Network could not be named: " and the reason).
inline constexpr const char* kErrNotNamed = "Network could not be named";
// A learn, import or retention refused because every network the client keeps is named or pinned, so none
// may age out to make room: the fixed part, then ": " and the store's reason.
inline constexpr const char* kErrNoneMayAge = "No network may age out";
// The request names its network in more than one way ("generation", "network_id", "network_name"):
// "Request refused: " and this text, with the fields given.
inline std::string Several_Selectors_Text(const std::string& given) {
  return "give one of generation, network_id and network_name, not " + given;
}
// A verify of a network whose lineage cannot train it again (imported, or trained before lineage was kept).
inline constexpr const char* kErrNotVerifiable = "Network cannot be verified";
// A stored network the file store will not answer with, because its file, its sidecar and its catalogue
// entry do not agree (two files claim the generation, the sidecar names another client, the file could not
// be placed at start-up, ...): the fixed part, then ": " and what is wrong, naming the files. A think and an
// export of it get it; nothing is answered from either file.
inline constexpr const char* kErrOutOfService = "Network out of service";
// Direct lines: the request of another kind, or for another signature, on a line ("Request refused: ..."),
// and the server's bound on the lines open at once ("Server busy: ...").
inline constexpr const char* kErrLineThinksOnly = "a direct line carries think requests only";
inline constexpr const char* kErrLineSignature = "signature_app is not the signature of the line";
inline constexpr const char* kErrLinesOff = "this server opens no direct lines";

// The fields the server keeps beyond a request (its ledger of recent requests, its registry of running learns)
// and copies into replies are bounded, in bytes without the NUL: "request_token" at most kMaxTokenBytes (a real
// client's token is a few dozen bytes), "signature_app" at most kMaxSignatureBytes (no longer signature can own
// a bus name: a name is at most 255 characters, and each byte of a signature makes at least one). A request
// with a longer one is refused at admission, before anything else is done with it, with Too_Long_Text
// ("Request refused: request_token must be at most 256 bytes long"); a refusal for its token carries none.
inline constexpr int64 kMaxTokenBytes = 256;
inline constexpr int64 kMaxSignatureBytes = 255;
inline std::string Too_Long_Text(const char* field, int64 max_bytes) {
  return std::string(kErrBadRequest) + ": " + field + " must be at most " + std::to_string(max_bytes) + " bytes long";
}
// A learn or think whose signature and token are those of a recent request with other fields (a repeat is
// the same what-code and the same fields, item for item): "Request refused: " and this text.
inline constexpr const char* kErrTokenReused = "request_token was used for another request";

// The refusal of a learn or think whose memory estimate can never fit the budget: "Network too large: the
// learn needs about N MiB, the memory budget for learns is M MiB (a share of the server's
// --memory-budget)" (the think's: "... the memory budget is M MiB"). The figures come as text. A learn's
// patterns are bounded by the budget alone unless the server is given --max-patterns, so its text names
// the option that raises it.
inline std::string Network_Too_Large_Text(bool learn, const std::string& needed_mib, const std::string& budget_mib) {
  return std::string(kErrNetworkTooLarge) + ": the " + (learn ? "learn" : "think") + " needs about " + needed_mib +
         " MiB, the memory budget" + (learn ? " for learns" : "") + " is " + budget_mib + " MiB" +
         (learn ? " (a share of the server's --memory-budget)" : "");
}

}  // namespace protocol
