// Text forms of numbers for the client's output.
//
// Format_Number writes the shortest decimal text that reads back to exactly the same double (std::to_chars),
// independent of the locale: "0.5", "1", "-0", "1e-05", "0.30000000000000004". Pure; any thread.
#pragma once

#include <string>

namespace client {

std::string Format_Number(double value);

}  // namespace client
