// The fuzzed entry points: each takes one input as bytes, feeds it to one reader of the system, and checks
// what a sound reader must guarantee. A broken guarantee aborts with a message on stderr, which libFuzzer
// reports as a crash; so does anything the sanitizers catch.
//
// The same functions serve two drivers: the libFuzzer programs (libfuzzer_main.cc, built with
// COGNIFLUX_FUZZ) and the replay test of tests/reliability, which runs every seed and every regression input
// through them in the ordinary builds. Each call is independent; none keeps state between inputs beyond the
// library's id tickets and random sequence. Call from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The body of a Deliver call ("ua(suaay)", little-endian D-Bus marshalling, body offset 0) is unmarshalled
// into a WireMessage; a body that does not unmarshal is dropped (the bus would have refused it). The message
// is then checked and decoded into a BMessage by the platform's codec. A decoded message must give back
// exactly the fields and items it came with, re-encode to the same wire form and measure the same array size.
int Wire_Message(const uint8_t* data, size_t size);

// The bytes are what a direct line reads: a frame header, whose mark and size are checked, then the rest
// taken as the frame's body (platform/line_format.h). A body that parses must encode back to the same
// bytes; its message is then checked and decoded as a received one is, and a decoded message must encode
// to the same body again.
int Line_Frame(const uint8_t* data, size_t size);

// Byte 0 picks how the rest comes in (pieces of 1 byte, of up to 2, 3, 5, ... bytes, or whole); the rest is
// what the server's end of a direct line receives, read frame after frame as BDirectLine::Receive reads it.
// The reader must never ask for a byte past its frame, must take each frame as the one-shot reads of
// line_format.h take the same bytes (the same frame, or a refusal that says why, where they refuse), and a
// frame's message is then checked and decoded as a received one is; reading stops where the line would end.
int Line_Stream(const uint8_t* data, size_t size);

// The bytes are a network file, loaded by the file-name constructors of Server_Network and BASIC_Reseau.
// Loading must report failure through Load_Ok(), never crash or over-read; a network that loads must run,
// and must save to a file that loads again and saves to the same bytes.
int Network_File(const uint8_t* data, size_t size);

// Byte 0 gives the input size (0-7), byte 1 the output size (0-7); the rest is a stream of pattern records
// read one after the other by the reading constructor of Configuration. Every record read without failure
// must write out (18 digits) and read back to the same id and values.
int Pattern_Record(const uint8_t* data, size_t size);

// Byte 0 chooses the read spec (format, training or think data, sizes); the rest is a data file for the
// client's Read_Data_Set. A read that succeeds must give a consistent table of finite numbers; one that fails
// must say why and leave the table empty.
int Data_File(const uint8_t* data, size_t size);

// The first bytes give the bounds of a RequestLedger and the size of a memory budget it holds its bytes in;
// the rest is a run of operations on them (admit, answer, forget, time passing, give back, a request taking
// or giving back memory), each with its signature, token, digest or size from the bytes. After each, the
// ledger must keep within its bounds and hold exactly its bytes in the budget, which is never passed; an
// admission may be running, answered or refused as another request only where the operations before left a
// live admission of that kind (never after its window, a forget or for another client); a repeat gets the
// first worker reply whole. Once the ledger goes, the budget holds nothing of it.
int Request_Ledger(const uint8_t* data, size_t size);

// The bytes are decoded, a small structure at a time, into the arguments of a typed Learn: settings (a{sv}) of
// known and unknown keys with values of their own and other types, "data" a memfd of doubles from the bytes
// (sealed, partly sealed or not, whole patterns or cut short), inputs and outputs (ad). They are made into a
// learn request as the typed door makes it, then read by the learn reader as the server reads it. A refusal
// must name the settings key or the argument at fault (or the reader's refusal say why); a request that reads
// must hold whole, finite patterns within the layers' and the pattern bound, and keep its data mapped.
int Typed_Arguments(const uint8_t* data, size_t size);

}  // namespace fuzz
