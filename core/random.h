// Random: uniform random numbers from the standard library's rand(), for the initial link weights.
//
// Thread rules: rand() is one process-wide sequence. The library never locks Random_Mutex() itself; a caller
// that seeds (srand) and then builds or loads a network holds it across both, so that concurrent builds never
// interleave their draws.
#pragma once

#include <mutex>

// low + (high - low) * ((rand() mod 2147483647) / 2147483647.0): a value in [low, high).
double Random(double low, double high);

// The arithmetic of Random for one result r of rand().
double Random_From_Draw(int r, double low, double high);

// The one mutex that guards the rand() sequence for callers that need a reproducible series of draws.
std::mutex& Random_Mutex();
