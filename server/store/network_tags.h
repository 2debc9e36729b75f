// The tags of a network file, kept beside it in a small sidecar file "<leaf>.cfx-tags" so that the store can
// always be rebuilt from its files: the catalogue's attributes are lost by a restore from a plain tar
// archive, a copy to another file system or an edit that replaces the file, the sidecar is not.
//
// The sidecar is text, one "key value" pair a line after a first line "cogniflux-tags <version>":
//
//     cogniflux-tags 1
//     signature application/x-vnd.my-app
//     created 1766656812345678901
//     lineage {"layers":[2,4,1],"learning_rate":0.5,...,"curve":[[1,0,0.25],...]}
//
// `signature` is the client signature with every byte outside '!'..'~', and '%' itself, written as %XX
// (two upper-case hexadecimal digits), so every byte 1..255 comes back as it was. `created` is a count of
// nanoseconds since 1970 that orders the networks of one signature: the newest has the largest. `lineage`
// (only when the network has one) is the JSON of its lineage with the curve (server/store/lineage.h), in one
// line; a lineage line that cannot be read is skipped, since the network is still placed by the other two.
// Keys this build does not know are skipped, so later versions may add some. A sidecar is written once, atomically
// (a temporary file, fsync, rename without replacing, the directory synced), and never rewritten.
//
// Thread rules: every function may be called from any thread.
#pragma once

#include <string>
#include <utility>

#include "platform/support_defs.h"
#include "server/base/status.h"
#include "server/store/lineage.h"
#include "server/store/settings_directory.h"

struct NetworkTags {
  NetworkTags() = default;
  NetworkTags(std::string signature_, int64 created_, NetworkLineage lineage_ = NetworkLineage())
      : signature(std::move(signature_)), created(created_), lineage(std::move(lineage_)) {}

  std::string signature;
  int64 created = 0;
  NetworkLineage lineage;
};

// A signature as the sidecar writes it: every byte outside '!' to '~', and '%' itself, as %XX.
std::string Escape_Tag_Text(const std::string& bytes);
// Back from Escape_Tag_Text; false for a malformed escape or an escaped NUL (a signature never holds one).
bool Unescape_Tag_Text(const std::string& text, std::string* bytes);

// The sidecar's text for `tags`.
std::string Format_Tags(const NetworkTags& tags);
// Reads a sidecar's text. A last line without its line feed was cut short and counts as absent (a cut
// lineage is skipped; a cut `created` is missing, never a smaller number). Corruption, with a sentence, when
// the first line is not a version of ours, or `signature` or `created` is missing, repeated or malformed;
// *tags is then unchanged, and *signature_read (may be null) gets the signature when its line reads whole
// ("" otherwise), so that the caller can tell whose network the file is. Without `with_lineage` the lineage
// line is not read (tags->lineage stays empty), for callers that need the order alone.
Status Parse_Tags(const std::string& text, NetworkTags* tags, std::string* signature_read = nullptr,
                  bool with_lineage = true);

// Writes the sidecar of the network file `leaf` of the settings directory. B_FILE_EXISTS when it has one
// (it is never replaced); on failure nothing is left behind.
status_t Write_Tags_File(const std::string& leaf, const NetworkTags& tags);
// Reads the sidecar of `leaf`. Not_Found when there is none; Corruption, with a sentence, when its text
// cannot be read as tags (*signature_read and `with_lineage` as for Parse_Tags); IO_Error when it cannot be
// opened or read (the text is the reason alone).
Status Read_Tags_File(const std::string& leaf, NetworkTags* tags, std::string* signature_read = nullptr,
                      bool with_lineage = true);
// Removes the sidecar of `leaf`; B_OK when there was none.
status_t Remove_Tags_File(const std::string& leaf);

