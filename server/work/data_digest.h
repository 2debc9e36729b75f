// Data_Digest: the fingerprint of a training's patterns, so that a network can name the data it learned.
//
// The digest is "sha256:" and the 64 lower-case hex digits of the SHA-256 (nettle) of these bytes: for
// each pattern in table order, its first `inputs` input values and then its first `outputs` target values,
// each written as the 8 bytes of its IEEE-754 binary64 value, least significant byte first. Nothing else
// enters it (no sizes, no ids), so equal values in equal order give equal digests; -0.0 and 0.0 differ.
// No patterns: the SHA-256 of no bytes.
//
// Returns B_OK and sets *digest; B_BAD_VALUE (and leaves *digest alone) when count, inputs or outputs is
// negative, or a pattern holds fewer inputs or targets than asked. Reads the patterns only; any thread may call
// it on patterns it alone uses.
#pragma once

#include <string>

#include "core/configuration.h"
#include "platform/support_defs.h"

status_t Data_Digest(Configuration* const* patterns, int32 count, int32 inputs, int32 outputs, std::string* digest);

// The same digest of flat patterns: row p's `inputs` input values at input_values + p * inputs and its
// `outputs` target values at target_values + p * outputs. B_BAD_VALUE when count, inputs or outputs is
// negative, or an array is null while it would be read.
status_t Data_Digest(const double* input_values, const double* target_values, int32 count, int32 inputs,
                     int32 outputs, std::string* digest);
