// The requests that manage a client's stored networks, answered by the message loop in the reply to their
// send (server/requests/admission.h): 'lsnt' lists them, 'exnt' gives one's text and lineage, 'imnt' stores a
// network brought from elsewhere, 'rmnt' removes one; 'nmnt', 'unnm', 'pinn' and 'kpnt' set the names, pins
// and retention the store keeps for the signature (server/store/network_store.h), and 'lssg' lists the
// signatures. docs/protocol.md describes their fields and replies.
//
// Each is the `answer` of its row in server/requests/request_table.cc (owner only: admission has checked the
// signature and its owner). Each gives 'boko' with a text naming what was wrong when the request is bad
// or the store refuses; a refused import or removal leaves the store as it was.
//
// Runs on the message loop's thread; the store (server/store/network_store.h) serialises the updates.
#pragma once

#include <string>

#include "platform/message.h"
#include "server/requests/reply_route.h"
#include "server/requests/server_parts.h"

// 'lsok' with "networks": one JSON object per stored network of the signature, newest first.
LoopAnswer Answer_List_Networks(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'exok' with "network" (the file's text) and "lineage" (its JSON, with the curve) of "generation"
// ('LONG', 0 when missing).
LoopAnswer Answer_Export_Network(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'imok' once "network" (a network file's text, which must load, with finite values and weights within
// protocol::kMaxImportedWeight; the refusal names the first that is not) is stored as the newest network of
// the signature with the lineage of the optional "lineage" (JSON as export gives it; its layers, when given,
// must be the network's), origin "imported".
LoopAnswer Answer_Import_Network(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'rmok' once the network of "generation" ('LONG', required) is removed and the older ones moved up.
LoopAnswer Answer_Remove_Network(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'nmok' with "moved_from" (the id of the network that had the name, "" none) once "name" names the network
// the request names (generation, network_id or network_name; the newest by default).
LoopAnswer Answer_Name_Network(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'unok' once "name" names no network of the signature any more.
LoopAnswer Answer_Unname_Network(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'piok' once the network the request names is pinned ("pinned" true) or unpinned.
LoopAnswer Answer_Pin_Network(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'kpok' with "aged_out" (the ids of the networks the lower count dropped) once the signature keeps
// "networks_kept" ('LONG', required) networks.
LoopAnswer Answer_Keep_Networks(const BMessage& request, const std::string& signature, ServerParts& parts);
// 'sgok' with "signatures": one JSON object per signature the store holds networks of whose text starts with
// "prefix" (all without it), sorted; whoever sends it.
LoopAnswer Answer_List_Signatures(const BMessage& request, const std::string& signature, ServerParts& parts);
