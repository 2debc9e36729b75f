/*
 * Loads a network's layer sizes and weights and draws them as an SVG picture or a Graphviz DOT
 * graph. Both drawings take the same path: Drawn_Links picks the strongest links as indices into
 * the weights, Link_Ends turns each index into two neurons, and Share scales a weight to a line's
 * width. The indices come weakest first, and much depends on that order: the caption reads the
 * weakest drawn link from the front, Largest_Strength reads the strongest from the back, and the
 * SVG paints strong lines over weak ones.
 */
#include "client/network_picture.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <set>

#include "client/number_format.h"
#include "client/show_network.h"
#include "client/svg_document.h"
#include "client/temporary_file.h"

namespace client {
namespace {

// The layers stand between x = 90 and x = 870 (kWidth - kSide), and the neurons share the 480
// units between kTop and kBottom; the legend and captions use the margins.
constexpr double kWidth = 960;
constexpr double kHeight = 650;
constexpr double kTop = 80;
constexpr double kBottom = 560;
constexpr double kSide = 90;
constexpr int kMaxLabelledLayers = 40;

const char* const kPositive = "#1f5fbf";
const char* const kNegative = "#c8322d";

// How strong a link is drawn: |weight|, 0 for NaN, so that every weight has a place in the order.
double Strength(double weight) { return std::isnan(weight) ? 0.0 : std::fabs(weight); }

// Among equal strengths the link first in file order counts as stronger.
bool Weaker(const std::vector<double>& weights, std::size_t a, std::size_t b) {
  const double sa = Strength(weights[a]);
  const double sb = Strength(weights[b]);
  // Two different links never tie, so the choice and its order are the same on every run. With
  // weights 0.5 at index 3 and -0.5 at index 7, link 7 is the weaker.
  return sa != sb ? sa < sb : a > b;
}

std::size_t Link_Count(const NetworkWeights& network) {
  std::size_t links = 0;
  for (std::size_t l = 0; l + 1 < network.layers.size(); ++l) {
    // Widened before multiplying, so that two large layers do not overflow an int. Layers 2,4,1
    // give 8 + 4 = 12.
    links += std::size_t(network.layers[l]) * std::size_t(network.layers[l + 1]);
  }
  return links;
}

// What the picture leaves out, in a sentence.
std::string Drawn_Caption(const NetworkWeights& network, const std::vector<std::size_t>& drawn) {
  // When some links are left out, `drawn` must hold at least one, because its front is read.
  const std::size_t links = network.weights.size();
  if (drawn.size() == links) return "all " + std::to_string(links) + " links drawn";
  return "the " + std::to_string(drawn.size()) + " strongest of " + std::to_string(links) +
         " links drawn (|weight| at least " + Significant(Strength(network.weights[drawn.front()]), 4) +
         "); the weaker ones are left out";
}

double Largest_Strength(const NetworkWeights& network, const std::vector<std::size_t>& drawn) {
  // The result is a divisor, so it is never zero or infinite. With 1.0 in place of an infinite
  // largest weight, a weight of 0.2 has a share of 0.2, and everything from 1 up is cut to 1 by
  // Share.
  const double largest = drawn.empty() ? 0.0 : Strength(network.weights[drawn.back()]);
  return largest > 0 && std::isfinite(largest) ? largest : 1.0;
}

// The share of the largest strength that a link has, from 0 to 1.
double Share(double weight, double largest) { return std::min(1.0, Strength(weight) / largest); }

// A network of one layer gets "input", as that test comes first. Four layers are input, hidden 1,
// hidden 2 and output.
std::string Layer_Name(std::size_t layer, std::size_t layers) {
  if (layer == 0) return "input";
  if (layer + 1 == layers) return "output";
  return "hidden " + std::to_string(layer);
}

// Quoted for a DOT string.
std::string Dot_Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c == '\n' ? ' ' : c;
  }
  return quoted + "\"";
}

// The underscore keeps names apart: n1_11 and n11_1 are different nodes.
std::string Node_Name(int layer, int node) { return "n" + std::to_string(layer) + "_" + std::to_string(node); }

}  // namespace

// The number of weights to read follows from the layer sizes, so those are read first. Everything
// is gathered in a local and moved at the end, so a failed load leaves *network as it was.
bool Load_Network_Weights(const std::string& path, NetworkWeights* network, std::string* error) {
  const std::unique_ptr<Server_Network> loaded = Load_Network_File(path, error);
  if (!loaded) return false;
  NetworkWeights read;
  for (int l = 0; l < loaded->Recup_Nombre_Couche(); ++l) read.layers.push_back(loaded->Recup_NombreNeur_Dans_Couche(l));
  const std::size_t links = Link_Count(read);
  read.weights.reserve(links);
  for (std::size_t m = 0; m < links; ++m) read.weights.push_back(loaded->Link_At(int(m))->Recup_Valeur(0));
  *network = std::move(read);
  return true;
}

bool Network_Weights_From_Text(const std::string& text, const std::string& name, NetworkWeights* network,
                               std::string* error) {
  TemporaryFile file;
  if (!file.Write(text, error)) return false;
  // Kept apart from *error because the loader's message begins with the path of the temporary
  // file. That many characters are cut off and `name` is put in their place, which works only
  // while the message starts with exactly that path.
  std::string why;
  if (Load_Network_Weights(file.Path(), network, &why)) return true;
  *error = name + why.substr(file.Path().size());  // the loader's reason, under the network's name
  return false;
}

// Within a pair of layers, the links of one destination lie together, ordered by source. For
// layers 2,4,1, link 5 is in the first pair: destination 5 / 2 = 2, source 5 % 2 = 1. Link 9 is
// past its 8 links, so it is link 1 of the second pair: destination 0, source 1. An empty layer
// makes a pair of 0 links, which is passed over before any division.
LinkEnds Link_Ends(const NetworkWeights& network, std::size_t link) {
  LinkEnds ends;
  for (std::size_t l = 0; l + 1 < network.layers.size(); ++l) {
    const std::size_t sources = std::size_t(network.layers[l]);
    const std::size_t in_pair = sources * std::size_t(network.layers[l + 1]);
    if (link < in_pair) {
      ends.pair = int(l);
      ends.destination = int(link / sources);
      ends.source = int(link % sources);
      return ends;
    }
    link -= in_pair;
  }
  return ends;
}

std::vector<std::size_t> Drawn_Links(const NetworkWeights& network, std::size_t limit) {
  const std::vector<double>& weights = network.weights;
  auto weaker = [&weights](std::size_t a, std::size_t b) { return Weaker(weights, a, b); };
  // The strongest `limit`, kept in a heap whose top is the weakest of them: memory for `limit` indices only.
  auto stronger = [&weaker](std::size_t a, std::size_t b) { return weaker(b, a); };
  // A priority queue keeps on top what its comparison ranks last, so the reversed comparison puts
  // the weakest link there. With weights 0.1, -0.9, 0.5 and a limit of 2, link 2 pushes out link
  // 0, and the result is 2, 1.
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(stronger)> kept(stronger);
  for (std::size_t link = 0; link < weights.size(); ++link) {
    if (kept.size() < limit) {
      // The test of `limit` in the other branch protects top(), as with a limit of 0 the heap
      // stays empty.
      kept.push(link);
    } else if (limit > 0 && weaker(kept.top(), link)) {
      kept.pop();
      kept.push(link);
    }
  }
  std::vector<std::size_t> drawn;
  drawn.reserve(kept.size());
  while (!kept.empty()) {
    drawn.push_back(kept.top());
    kept.pop();
  }
  return drawn;  // the heap gives the weakest first
}

std::string Network_Svg(const NetworkWeights& network, const std::string& title) {
  const std::vector<std::size_t> drawn = Drawn_Links(network);
  const double largest = Largest_Strength(network, drawn);
  const std::size_t layers = network.layers.size();
  // Only layers small enough for circles are counted. If together they still need too many, every
  // layer becomes a bar.
  std::int64_t circles = 0;
  for (const int size : network.layers) circles += size <= kMaxNodeCircles ? size : 0;
  const bool bars_only = circles > kMaxCircles;
  auto as_bar = [&](std::size_t layer) { return bars_only || network.layers[layer] > kMaxNodeCircles; };
  auto x = [&](std::size_t layer) {
    // A single layer is centred, which also avoids dividing by zero. Three layers stand at 90, 480
    // and 870.
    return layers < 2 ? kWidth / 2 : kSide + double(layer) * (kWidth - 2 * kSide) / double(layers - 1);
  };
  auto y = [&](std::size_t layer, int node) {
    // The middle of the neuron's equal share of the height: four neurons lie at 140, 260, 380 and
    // 500. Links to a layer drawn as a bar use the same heights.
    return kTop + (double(node) + 0.5) * (kBottom - kTop) / double(network.layers[layer]);
  };

  SvgDocument svg(kWidth, kHeight, title);
  const std::string caption = Drawn_Caption(network, drawn);
  svg.Comment(caption);
  svg.Text(kWidth / 2, 30, title, "text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\"");
  // The legend.
  svg.Line(kSide, 52, kSide + 30, 52, std::string("stroke=\"") + kPositive + "\" stroke-width=\"3\"");
  svg.Text(kSide + 36, 56, "positive weight");
  svg.Line(kSide + 150, 52, kSide + 180, 52, std::string("stroke=\"") + kNegative + "\" stroke-width=\"3\"");
  svg.Text(kSide + 186, 56, "negative weight");
  svg.Text(kSide + 300, 56, "line width: |weight|, up to " + Significant(largest, 4));

  // Many lines side by side are told apart only when thin: the widest line narrows as more are drawn.
  const double widest = std::clamp(4.0 * std::sqrt(100.0 / double(std::max<std::size_t>(drawn.size(), 1))), 1.0, 4.0);
  // Lines come before the neurons, which then cover their ends. Up to 100 lines the widest is 4,
  // with 400 it is 4 * sqrt(0.25) = 2, and from 1600 on it is 1.
  for (const std::size_t link : drawn) {
    const LinkEnds ends = Link_Ends(network, link);
    const double share = Share(network.weights[link], largest);
    const std::size_t from = std::size_t(ends.pair);
    // Even a share of 0 leaves a line of width 0.3 and opacity 0.3. Zero and NaN are not below 0,
    // so they take the positive colour.
    svg.Line(x(from), y(from, ends.source), x(from + 1), y(from + 1, ends.destination),
             std::string("stroke=\"") + (network.weights[link] < 0 ? kNegative : kPositive) + "\" stroke-width=\"" +
                 Svg_Number(0.3 + (widest - 0.3) * share) + "\" stroke-opacity=\"" + Svg_Number(0.3 + 0.7 * share) +
                 "\"");
  }
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const int size = network.layers[layer];
    if (as_bar(layer)) {
      svg.Rect(x(layer) - 4, kTop, 8, kBottom - kTop, "fill=\"#bbb\" stroke=\"#333\" stroke-width=\"1\"");
    } else {
      // The diameter is 0.7 of the neuron's share of the height, so neighbours do not touch, until
      // the lower bound takes over above 112 neurons. Fifty neurons give a radius of 3.36.
      const double radius = std::clamp(0.35 * (kBottom - kTop) / size, 1.5, 12.0);
      for (int node = 0; node < size; ++node) {
        svg.Circle(x(layer), y(layer, node), radius, "fill=\"white\" stroke=\"#333\" stroke-width=\"1.2\"");
      }
    }
    if (layers <= std::size_t(kMaxLabelledLayers) || layer == 0 || layer + 1 == layers) {
      svg.Text(x(layer), kBottom + 25, Layer_Name(layer, layers), "text-anchor=\"middle\" font-size=\"13\"");
      svg.Text(x(layer), kBottom + 42, std::to_string(size) + (size == 1 ? " neuron" : " neurons"),
               "text-anchor=\"middle\" fill=\"#666\"");
    }
  }
  svg.Text(kWidth / 2, kHeight - 14, caption, "text-anchor=\"middle\" fill=\"#666\" font-size=\"11\"");
  return svg.Finish();
}

std::string Network_Dot(const NetworkWeights& network, const std::string& title) {
  const std::vector<std::size_t> drawn = Drawn_Links(network);
  const double largest = Largest_Strength(network, drawn);
  const std::string caption = Drawn_Caption(network, drawn);
  // The nodes named: every node of a small layer, and of a large one those that a drawn link reaches.
  std::vector<std::set<int>> named(network.layers.size());
  // Runs parallel to `drawn`: ends[i] belongs to drawn[i]. It is filled once here and used again
  // for the edges.
  std::vector<LinkEnds> ends;
  ends.reserve(drawn.size());
  for (const std::size_t link : drawn) {
    ends.push_back(Link_Ends(network, link));
    named[std::size_t(ends.back().pair)].insert(ends.back().source);
    named[std::size_t(ends.back().pair) + 1].insert(ends.back().destination);
  }
  // The caption can stand in a comment unquoted because it is made of fixed words and numbers and
  // cannot hold the closing mark; the title is free text and goes in only through Dot_Quoted.
  std::string out = "/* " + caption + " */\ndigraph network {\n  graph [rankdir=LR, ranksep=2, labelloc=t, label=" +
                    Dot_Quoted(title + ": " + caption) + "];\n  node [shape=circle, label=\"\", width=0.25];\n";
  for (std::size_t layer = 0; layer < network.layers.size(); ++layer) {
    const int size = network.layers[layer];
    // Graphviz draws a box with a label only around subgraphs whose name starts with "cluster".
    // The label gives the layer's full size, even when fewer of its neurons are named.
    out += "  subgraph cluster_" + std::to_string(layer) + " {\n    label=" +
           Dot_Quoted(Layer_Name(layer, network.layers.size()) + ": " + std::to_string(size) +
                      (size == 1 ? " neuron" : " neurons")) +
           ";\n   ";
    if (size <= kMaxNodeCircles) {
      for (int node = 0; node < size; ++node) out += " " + Node_Name(int(layer), node) + ";";
    } else {
      for (const int node : named[layer]) out += " " + Node_Name(int(layer), node) + ";";
    }
    out += "\n  }\n";
  }
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const double weight = network.weights[drawn[i]];
    const double share = Share(weight, largest);
    // The width runs from 0.3 to 4 whatever the number of links, unlike in the SVG: a share of 0.5
    // gives 2.15.
    out += "  " + Node_Name(ends[i].pair, ends[i].source) + " -> " + Node_Name(ends[i].pair + 1, ends[i].destination) +
           " [color=\"" + (weight < 0 ? kNegative : kPositive) + "\", penwidth=" + Svg_Number(0.3 + 3.7 * share) +
           ", tooltip=" + Dot_Quoted(Format_Number(weight)) + "];\n";
  }
  out += "}\n";
  return out;
}

}  // namespace client
