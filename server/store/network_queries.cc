/*
 * Builds catalogue queries in postfix order: attribute, value, then operator. The client query
 * starts from the signature query, which clears earlier state, then adds its generation test and
 * joins the two with B_AND.
 */
#include "server/store/network_queries.h"

#include "server/store/settings_directory.h"

status_t Prepare_Signature_Query(BQuery* query, const BVolume* volume, const char* signature) {
  query->Clear();
  if (query->SetVolume(volume) == B_NOT_ALLOWED) return B_NOT_ALLOWED;
  query->PushAttr(attribute2);
  query->PushString(signature, false);
  query->PushOp(B_EQ);
  return B_OK;
}

status_t Prepare_Client_Query(BQuery* query, const BVolume* volume, const char* signature, int32 highest) {
  if (Prepare_Signature_Query(query, volume, signature) == B_NOT_ALLOWED) return B_NOT_ALLOWED;
  query->PushAttr(attribute1);
  query->PushInt32(highest);
  query->PushOp(B_LE);
  query->PushOp(B_AND);
  return B_OK;
}
