// `cogniflux list`, `info`, `export`, `import` and `remove`: ListNetworks, DescribeNetwork, ExportNetwork,
// ImportNetwork and RemoveNetwork of the typed interface (docs/dbus-api.md), and the think's look-up of the
// stored network's annotations. What they print is what the envelope's network requests gave: a listing is
// the network's info with every member of its exported lineage.
//
// Each Run_ function returns the exit status as the other subcommands do (client/commands.h): 0 on the
// server's answer, 1 on a failure with one line on standard error (the server's text as it came).
// Main thread.
//
// The export file is one JSON object (docs/data-formats.md): {"format": "cogniflux-network", "version": 1,
// "lineage": {...}, "network": "..."}, the lineage as the export request gives it (with "curve") and the
// network file's text unchanged; import reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/commands.h"
#include "client/network_choice.h"
#include "protocol/export_file.h"

namespace client {

using protocol::kExportFormat;
using protocol::kExportVersion;

// The annotation of a learn with --bias-input, and of the network it stores.
inline constexpr const char* kBiasAnnotationKey = "bias_input";

struct ListOptions {
  RequestOptions request;
  bool json = false;  // the server's JSON objects, one per line
};

struct NetworkOptions {
  RequestOptions request;
  NetworkChoice network;  // -g, --id or --name: the newest by default
  std::string file;  // export: where to write ("-" or empty: standard output); import: what to read ("-": stdin)
};

int Run_List(const ListOptions& options);
int Run_Info(const NetworkOptions& options);
int Run_Export(const NetworkOptions& options);
int Run_Import(const NetworkOptions& options);
int Run_Remove(const NetworkOptions& options);

// Asks for the stored network options.network names: its file text and its lineage's JSON (with "curve").
// 0, or the exit status after complaining.
int Export_Network(const NetworkOptions& options, std::string* network, std::string* lineage);

// Writes `text` to `file` ("-" or empty: standard output) through a temporary beside it, so that a failed
// write leaves no half file. False with *error.
bool Write_Output(const std::string& file, const std::string& text, std::string* error);

// Looks up the annotations of the stored network a think asks for (ListNetworks, starting the server
// through the bus as the think would) and settles whether the think adds the constant input: the annotation
// "bias_input" decides when the network has one, and an explicit --bias-input or --no-bias-input (`asked`)
// that disagrees with it is an error naming both; without the annotation the flag (or its absence) stands as
// given. Returns 0 with options->bias_input and options->annotations set (none when the store holds no such
// network or it has none: nothing to map). A list that cannot be had (no server, no answer in time, a
// refusal) or read (Read_Info_Annotations) is an error: it complains, naming the look-up and what failed,
// and returns the exit status, so that no think prints numbers its network's mapping would have changed.
// The flag is options->asked_bias; options->listed_file gets the network's name in the store.
int Settle_Bias_Input(ThinkOptions* options);

// Pure parts, for the tests.

// The text of `cogniflux list` for the list's JSON objects: a header and one row per network, "-" for an
// unknown figure. False with *error naming the first object that is not one.
bool Format_Network_Table(const std::vector<std::string>& objects, std::string* table, std::string* error);

// `rows` (a header first) as lines of columns, each as wide as its widest cell and two spaces apart.
std::string Aligned_Columns(const std::vector<std::vector<std::string>>& rows);

// The text of `cogniflux info` for a network's listing object and its exported lineage (with "curve").
bool Format_Network_Info(const std::string& listing, const std::string& lineage, std::string* text,
                         std::string* error);

using protocol::Make_Export_File;
using protocol::Read_Export_File;

}  // namespace client
