// Memory estimates: about how much a learn or a think request will hold at its peak, computed before
// anything is built, so that it can be weighed against the memory budget (server/base/memory_budget.h).
//
// The figures come from the peak resident memory of the server above an idle one, measured for a range of
// shapes (the table is in docs/operations.md; `learn_memory_bench --calibrate` measures it). A learn is
// charged for its largest phase on the path it trains on. On the trainer's arrays: decoding, about 16 bytes
// per pattern value of the message (the message and the request's vectors); training, 8 per value and about
// 16 bytes per link (the weights and their snapshot); saving, after the patterns are given back, about 95
// bytes per link (the arrays and the file text). Patterns in a sealed memfd ("data") are the caller's pages,
// mapped, and cost the server nothing of its own (a validation fraction copies them, 8 bytes a value). A
// learn whose steps overflow goes to the object path, which builds the objects beside the arrays and then
// writes their text through a stream and the renumbering, about 310 bytes per link: it first takes the
// difference (Object_Path_Memory_Estimate). A warm start holds its loaded network's objects from the start. A
// typed call that waits for its learn (LearnAndWait) keeps its received message, 8 bytes a value in it, for the
// whole learn (Call_Message_Memory_Estimate). A loaded network holds about 210 bytes per link and 250 per
// neuron; a think's reply about 48 bytes per value. Each estimate is rounded up from those figures, so that it
// errs on the large side.
//
// Pure functions, except Read_Network_Shape, which reads the start of a file. Any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/support_defs.h"

class BMessage;
namespace protocol {
struct LearnRequest;
}  // namespace protocol

// Bytes a request message holds in memory: its wire size, and for each item the bookkeeping of its own
// (about 32 bytes, so a message of 16 M empty items, 64 MiB on the wire, counts as 576 MiB).
int64 Message_Memory_Estimate(const BMessage& message);

// Bytes a learn of these fields holds while it trains on the trainer's arrays and saves its network.
int64 Learn_Memory_Estimate(const protocol::LearnRequest& request);
// Bytes more than Learn_Memory_Estimate that a learn holds while the typed call it came in waits for its answer:
// the call keeps its received message, 8 bytes for each pattern value that came in it (none of a memfd's).
int64 Call_Message_Memory_Estimate(const protocol::LearnRequest& request);
// Bytes more than Learn_Memory_Estimate that the same learn holds once its training goes to the object path
// and builds its own objects: those objects beside the arrays and the patterns, then their text. (A warm
// start's objects are counted in Learn_Memory_Estimate: it builds none.)
int64 Object_Path_Memory_Estimate(const protocol::LearnRequest& request);
// Bytes a think holds with a network of these layers (input layer first) run on `schemes` input vectors.
int64 Think_Memory_Estimate(const std::vector<int>& layers, int32 schemes);
// Bytes a think holds with a network whose layers are unknown, from the size of its file (such a file's
// load fails early, so its reply is left out).
int64 Think_Memory_Estimate_From_File_Size(int64 file_bytes);

// Reads the layer sizes from the start of a network file (its id, its layer count, then one count per
// layer), reading no more than those lines. False when the start does not read as a network's.
bool Read_Network_Shape(const std::string& path, std::vector<int>* layers);

// The think estimate for the network file at `path`: from its shape when its start reads as a network's,
// else from its size (0 when the file cannot even be looked at: loading it will then fail on its own).
int64 Think_Memory_Estimate_For_File(const std::string& path, int32 schemes);
