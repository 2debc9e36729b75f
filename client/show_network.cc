/*
 * Loads a network file and prints it. Show_Network goes through Load_Network_File, so a path that
 * fails there returns before the stream is touched.
 */
#include "client/show_network.h"

#include <sys/stat.h>

#include <locale>

namespace client {

std::unique_ptr<Server_Network> Load_Network_File(const std::string& path, std::string* error) {
  struct stat info;
  // When stat fails, the path still goes to the loader, so a missing file is reported with the
  // loader's own error.
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = path + ": is a directory, not a network file";
    return nullptr;
  }
  auto network = std::make_unique<Server_Network>(path.c_str());
  if (!network->Load_Ok()) {
    *error = path + ": not a network file that loads: " + network->Load_Error();
    return nullptr;
  }
  return network;
}

bool Show_Network(const std::string& path, std::ostream& out, std::string* error) {
  const std::unique_ptr<Server_Network> network = Load_Network_File(path, error);
  if (!network) return false;
  // The stream keeps this locale after the call.
  out.imbue(std::locale::classic());
  network->Print(out);
  out.flush();
  return true;
}

}  // namespace client
