// Memory estimates: about how much a learn or a think request will hold at its peak, computed before
// anything is built, so that it can be weighed against the memory budget (server/base/memory_budget.h).
//
// The figures come from the peak resident memory of the server measured for a range of shapes (the table
// is in docs/operations.md; `learn_memory_bench --calibrate` measures it). A learn trained on the trainer's
// arrays holds about 56 bytes per link at its peak (the weights and their snapshot, then the file text) and
// 16 bytes per pattern value (the message and the decoded arrays, while the one is decoded into the other);
// but one whose steps overflow goes to the object path, which builds the objects beside the arrays and writes
// their text through a stream and the renumbering: up to about 400 bytes per link and 1.4 KiB per neuron, which
// the learn estimate keeps. A loaded network holds about 210 bytes per link and 250 per neuron; a think's
// reply about 48 bytes per value. Each estimate is rounded up from those figures, so that it errs on the
// large side.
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

// Bytes a learn of these fields holds while it trains and saves its network.
int64 Learn_Memory_Estimate(const protocol::LearnRequest& request);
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
