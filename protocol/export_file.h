// The export file of a network: one JSON object holding the export's format and version, the network's
// lineage and the text of its network file, as `cogniflux export` writes it and the typed interface's
// ExportNetwork gives it (docs/data-formats.md). Both ends read and write it with these functions.
//
// Pure; any thread.
#pragma once

#include <string>

namespace protocol {

inline constexpr const char* kExportFormat = "cogniflux-network";
inline constexpr int kExportVersion = 1;

// The export file of a network's text and lineage (a JSON object's text). False with *error when the lineage
// is not a JSON object.
bool Make_Export_File(const std::string& network, const std::string& lineage, std::string* file, std::string* error);

// Reads an export file; *lineage is the lineage object's text (empty when the file has none). False with
// *error saying what is wrong.
bool Read_Export_File(const std::string& file, std::string* network, std::string* lineage, std::string* error);

}  // namespace protocol
