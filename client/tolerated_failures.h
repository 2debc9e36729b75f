// The value of `cogniflux learn --tolerated-failures`: a count of patterns, or a percentage of them.
//
// "N" is N patterns; "P%" is P percent of the data set's patterns, rounded down (P may have a fraction:
// "0.5%"). The count may not pass the number of patterns, as the server refuses that. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace client {

// Sets *count from `text` for a data set of `patterns` patterns, or returns false with *error set.
bool Resolve_Tolerated_Failures(const std::string& text, std::int64_t patterns, std::int32_t* count,
                                std::string* error);

}  // namespace client
