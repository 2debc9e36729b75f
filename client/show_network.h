// Show_Network: what `cogniflux show` does with a network file.
//
// Loads the file with the object library (the server's network class and its checked loading) and writes
// the diagnostic print-out, node by node, to `out` in the "C" locale with the stream's default precision.
// One thread; `out` is not owned.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "backprop/cogniflux_network.h"

namespace client {

// Loads the network file at `path` with the object library's checked loader. Null, with *error naming the
// file and the problem, when it is a directory or does not load as a network.
std::unique_ptr<Server_Network> Load_Network_File(const std::string& path, std::string* error);

// Returns true after writing the print-out, or false with *error naming the file and the problem (then
// nothing is written).
bool Show_Network(const std::string& path, std::ostream& out, std::string* error);

}  // namespace client
