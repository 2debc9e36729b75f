// A caller of the typed example object for the sandbox tests, run inside a sandbox as a child process:
//
//   typed_bus_peer DESTINATION PATH INTERFACE
//
// calls Whoami on the session bus (DBUS_SESSION_BUS_ADDRESS) and prints "uid pid app_id" (app_id "-" when
// empty), or "error NAME: MESSAGE" for an error answer. Exit status 0 when an answer came, 1 otherwise.
#include <systemd/sd-bus.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: typed_bus_peer DESTINATION PATH INTERFACE\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    std::fprintf(stderr, "typed_bus_peer: no session bus\n");
    return 1;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, argv[1], argv[2], argv[3], "Whoami", &error, &reply, "");
  int status = 0;
  if (r < 0 && sd_bus_error_is_set(&error)) {
    std::printf("error %s: %s\n", error.name, error.message != nullptr ? error.message : "");
  } else if (r < 0) {
    std::fprintf(stderr, "typed_bus_peer: the call failed (%d)\n", r);
    status = 1;
  } else {
    unsigned uid = 0;
    unsigned pid = 0;
    const char* app_id = nullptr;
    if (sd_bus_message_read(reply, "uus", &uid, &pid, &app_id) < 0) {
      std::fprintf(stderr, "typed_bus_peer: the answer does not read\n");
      status = 1;
    } else {
      std::printf("%u %u %s\n", uid, pid, app_id[0] != '\0' ? app_id : "-");
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return status;
}
