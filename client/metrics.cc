#include "client/metrics.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <iostream>
#include <vector>

#include "platform/bus_connection.h"
#include "platform/bus_value_codec.h"
#include "platform/errors.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/metrics.h"

namespace client {

int Run_Metrics(double timeout_seconds) {
  sd_bus* bus = nullptr;
  const status_t opened = platform_internal::open_session_bus(&bus);
  if (opened != B_OK) {
    std::cerr << "cogniflux: cannot reach the session bus: " << strerror_status(opened) << std::endl;
    return 1;
  }
  if (timeout_seconds > 0) sd_bus_set_method_call_timeout(bus, uint64_t(timeout_seconds * 1e6));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, protocol::kCognifluxBusName, protocol::kCognifluxPath,
                                   "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                                   protocol::kCognifluxInterface, "Metrics");
  std::vector<BBusValue> values;
  int status = 0;
  if (r < 0) {
    std::cerr << "cogniflux: cannot read the server's metrics: "
              << (error.message != nullptr ? error.message : std::strerror(-r)) << std::endl;
    status = 1;
  } else if (platform_internal::read_bus_values(reply, &values) != B_OK || values.size() != 1 ||
             values[0].ItemAt(0).Signature() != "a{sv}") {
    std::cerr << "cogniflux: the server's Metrics property is not an a{sv}" << std::endl;
    status = 1;
  } else {
    std::cout << protocol::Metrics_Text(values[0].ItemAt(0));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return status;
}

}  // namespace client
