#include "server/base/service_manager.h"

#include <systemd/sd-daemon.h>

namespace {

void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

// A status text is one line of the notification: a line end in it would start another assignment.
std::string Status_Line(const std::string& text) {
  std::string line = "STATUS=";
  for (const char c : text) line += (c == '\n' ? ' ' : c);
  return line;
}

}  // namespace

void Tell_Service_Status(const std::string& text) { Notify(Status_Line(text)); }

void Tell_Service_Ready(const std::string& text) { Notify("READY=1\n" + Status_Line(text)); }

void Tell_Service_Stopping(const std::string& text) { Notify("STOPPING=1\n" + Status_Line(text)); }
