#include "client/show_network.h"

#include <sys/stat.h>

#include <locale>

#include "backprop/cogniflux_network.h"

namespace client {

bool Show_Network(const std::string& path, std::ostream& out, std::string* error) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = path + ": is a directory, not a network file";
    return false;
  }
  Server_Network network(path.c_str());
  if (!network.Load_Ok()) {
    *error = path + ": not a network file that loads: " + network.Load_Error();
    return false;
  }
  out.imbue(std::locale::classic());
  network.Print(out);
  out.flush();
  return true;
}

}  // namespace client
