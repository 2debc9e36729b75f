/*
 * Fetches or loads a network, turns it into a picture or a print-out and writes that out.
 * Run_Curve and the stored branch of Run_Show get their text through Export_Network, whose nonzero
 * status they hand back as it is, since it has complained already. Later failures arrive as a text
 * in `error` and go out through Complain.
 */
#include "client/pictures.h"

#include <iostream>
#include <sstream>

#include "client/command_support.h"
#include "client/curve_svg.h"
#include "client/network_picture.h"
#include "client/networks.h"
#include "client/show_network.h"
#include "client/temporary_file.h"

namespace client {
namespace {

std::string Shape_Text(const std::vector<int>& layers) {
  std::string text;
  // Sizes 2, 3 and 1 give "2-3-1"; no layers give an empty text.
  for (const int size : layers) text += (text.empty() ? "" : "-") + std::to_string(size);
  return text;
}

std::string Generation_Name(const NetworkChoice& network, const RequestOptions& request) {
  return Choice_Text(network) + " of " + request.signature;
}

NetworkOptions Stored(const RequestOptions& request, const NetworkChoice& network) {
  NetworkOptions stored;
  stored.request = request;
  stored.network = network;
  return stored;
}

}  // namespace

int Run_Curve(const CurveOptions& options) {
  std::string network;
  std::string lineage;
  if (int failure = Export_Network(Stored(options.request, options.network), &network, &lineage)) return failure;
  CurvePicture picture;
  picture.title = "Training curve of " + Generation_Name(options.network, options.request);
  std::string error;
  if (!Read_Curve_Picture(lineage, &picture, &error)) return Complain(error);
  if (!Write_Output(options.output, Curve_Svg(picture), &error)) return Complain(error);
  return 0;
}

int Run_Show(const ShowOptions& options) {
  // A stored choice wins over network_file when both are given.
  const bool stored = options.Stored();
  std::string name = options.network_file;
  std::string text;
  if (stored) {
    name = Generation_Name(options.network, options.request);
    std::string lineage;
    if (int failure = Export_Network(Stored(options.request, options.network), &text, &lineage)) return failure;
  }
  std::string error;
  if (options.svg.empty() && options.dot.empty()) {
    if (!stored) return Show_Network(name, std::cout, &error) ? 0 : Complain(error);
    // Show_Network reads from a path, so the exported text goes through a temporary file.
    TemporaryFile file;
    if (!file.Write(text, &error)) return Complain(error);
    // Collected first, so that a failure half-way prints nothing on standard output.
    std::ostringstream print;
    // The message is taken to open with the temporary's path, which gives way to the name the user
    // knows.
    if (!Show_Network(file.Path(), print, &error)) return Complain(name + error.substr(file.Path().size()));
    std::cout << print.str() << std::flush;
    return 0;
  }
  NetworkWeights network;
  const bool loaded = stored ? Network_Weights_From_Text(text, name, &network, &error)
                             : Load_Network_Weights(name, &network, &error);
  if (!loaded) return Complain(error);
  const std::string title = "Network " + Shape_Text(network.layers) + " (" + name + ")";
  // The SVG goes first: it stays written when the DOT then fails.
  if (!options.svg.empty() && !Write_Output(options.svg, Network_Svg(network, title), &error)) return Complain(error);
  if (!options.dot.empty() && !Write_Output(options.dot, Network_Dot(network, title), &error)) return Complain(error);
  return 0;
}

}  // namespace client
