// The two queries the file store asks the catalogue (server/store/file_network_store.h), each on the index of
// client signatures, so that a query reads the few files of one client whatever the size of the store:
// - a client's files up to a generation (an update's aging, a listing), and
// - every file of a client, generations and marks alike (a think's look-up).
// The store's own id attribute is 0 on every file, so no query asks for it.
//
// Thread rules: any thread; the BQuery is the caller's.
#pragma once

#include "platform/query.h"
#include "platform/support_defs.h"
#include "platform/volume.h"

// Pushes (signature = `signature`) and (generation <= `highest`) onto the cleared `query` on `volume`.
// B_NOT_ALLOWED when the volume is refused.
status_t Prepare_Client_Query(BQuery* query, const BVolume* volume, const char* signature, int32 highest);
// Pushes (signature = `signature`) onto the cleared `query` on `volume`. B_NOT_ALLOWED when the volume is
// refused.
status_t Prepare_Signature_Query(BQuery* query, const BVolume* volume, const char* signature);
