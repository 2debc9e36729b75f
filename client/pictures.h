// `cogniflux curve` and `cogniflux show`: the pictures of a training curve and of a network, and the
// print-out of a stored generation.
//
// Run_Curve asks the server for a stored network's lineage (the export request) and writes the SVG picture
// of its training curve (client/curve_svg.h). Run_Show reads a network file, or a stored generation from the
// server, and writes its SVG or DOT picture (client/network_picture.h), or without a picture the print-out
// node by node (client/show_network.h). Each returns the exit status as the other subcommands do
// (client/commands.h). Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/commands.h"

namespace client {

struct CurveOptions {
  RequestOptions request;
  NetworkChoice network;
  std::string output;  // the SVG file; "-" for standard output
};

struct ShowOptions {
  RequestOptions request;
  std::string network_file;  // empty: the stored `network`
  NetworkChoice network;     // given (-g, --id or --name): a stored network instead of a file
  bool Stored() const { return network.generation.has_value() || network.By_Selector(); }
  std::string svg;                        // the SVG picture's file, when asked for
  std::string dot;                        // the DOT picture's file, when asked for
};

int Run_Curve(const CurveOptions& options);
int Run_Show(const ShowOptions& options);

}  // namespace client
