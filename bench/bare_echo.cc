// bare_echo NAME: a plain sd-bus program that owns the bus name NAME and answers every Deliver call at once
// with the same bytes the server's acknowledgement carries (what-code 'rslt', one field "GetIt" holding
// "Your request is in loop"), without reading the call. server_bench sends it the same calls it sends the
// server, so the time of one round trip here is what the daemon and sd-bus cost for those bytes, and the
// difference to the server's round trip is what our kit and the server add. Runs until SIGTERM.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

#include "platform/bus_name.h"
#include "platform/support_defs.h"
#include "protocol/protocol.h"

namespace {

volatile sig_atomic_t stop = 0;

void On_Term(int) { stop = 1; }

int On_Deliver(sd_bus_message* call, void*, sd_bus_error*) {
  sd_bus_message* answer = nullptr;
  int r = sd_bus_message_new_method_return(call, &answer);
  if (r >= 0) r = sd_bus_message_append(answer, "u", protocol::kAcknowledgement);
  if (r >= 0) r = sd_bus_message_open_container(answer, 'a', "(suaay)");
  if (r >= 0) r = sd_bus_message_open_container(answer, 'r', "suaay");
  if (r >= 0) r = sd_bus_message_append(answer, "su", protocol::kGetIt, B_STRING_TYPE);
  if (r >= 0) r = sd_bus_message_open_container(answer, 'a', "ay");
  if (r >= 0) r = sd_bus_message_append_array(answer, 'y', protocol::kInLoop, std::strlen(protocol::kInLoop) + 1);
  for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(answer);
  if (r >= 0) r = sd_bus_send(nullptr, answer, nullptr);
  sd_bus_message_unref(answer);
  return r < 0 ? r : 1;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(kDeliverMethod, kDeliverSignature, kDeliverSignature, On_Deliver, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_echo BUS-NAME\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = On_Term;
  sigaction(SIGTERM, &action, nullptr);
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kMessengerPath, kMessengerInterface, kVtable, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, argv[1], 0);
  while (r >= 0 && !stop) {
    r = sd_bus_process(bus, nullptr);
    if (r == 0) r = sd_bus_wait(bus, 100'000);  // wakes now and then to see SIGTERM
  }
  if (r < 0 && !stop) std::fprintf(stderr, "bare_echo: %s\n", std::strerror(-r));
  sd_bus_flush_close_unref(bus);
  return r < 0 && !stop ? 1 : 0;
}
