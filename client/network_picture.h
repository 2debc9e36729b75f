// NetworkPicture: a network's layers and weights, and its pictures for `cogniflux show --svg` and `--dot`.
//
// A network's links join each pair of adjacent layers, every node of the lower layer to every node of the
// upper one; they are kept as the network file holds them: pair by pair, within a pair by destination, within
// a destination by source. The pictures draw the layers from the input on the left to the output on the right
// and each drawn link with its weight as the line's width (|weight| against the largest) and colour (blue
// positive, red negative). A network of more than kMaxDrawnLinks links is drawn with its kMaxDrawnLinks
// strongest ones (by |weight|, the first in file order among equals), and the picture says so; a layer of
// more than kMaxNodeCircles neurons is drawn as a bar, as are all layers when their circles would pass
// kMaxCircles; so a picture stays below about 600 KB whatever the network. Pure but for the loading; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace client {

inline constexpr std::size_t kMaxDrawnLinks = 1500;
inline constexpr int kMaxNodeCircles = 64;
inline constexpr std::int64_t kMaxCircles = 2000;

struct NetworkWeights {
  std::vector<int> layers;      // neurons per layer, input first
  std::vector<double> weights;  // one per link, in the order above
};

// Loads a network file with the object library's checked loader. False with *error naming `path` and the
// problem.
bool Load_Network_Weights(const std::string& path, NetworkWeights* network, std::string* error);
// The same from a network file's text (a stored generation's, as export gives it); `name` names it in the
// error.
bool Network_Weights_From_Text(const std::string& text, const std::string& name, NetworkWeights* network,
                               std::string* error);

// One link: its layer pair (0: input to the first hidden layer) and its ends' places in their layers.
struct LinkEnds {
  int pair = 0;
  int source = 0;
  int destination = 0;
};
LinkEnds Link_Ends(const NetworkWeights& network, std::size_t link);

// The indices of the links drawn: every link, or the `limit` strongest; weakest first, so that the strong
// ones are drawn over the weak.
std::vector<std::size_t> Drawn_Links(const NetworkWeights& network, std::size_t limit = kMaxDrawnLinks);

// The pictures, headed by `title`. REQUIRES: `network` is as Load_Network_Weights gives it.
std::string Network_Svg(const NetworkWeights& network, const std::string& title);
std::string Network_Dot(const NetworkWeights& network, const std::string& title);

}  // namespace client
