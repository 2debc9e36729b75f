/*
 * Parses and binds the address on the caller's thread, so a bad address or busy port is reported
 * before any thread exists, then listens on a thread of its own. Set_Text and the request handler
 * share just text_, under mutex_. Destruction stops the server and joins that thread before the
 * members go.
 */
#include "server/metrics_endpoint.h"

#include <httplib.h>

#include <chrono>
#include <charconv>

MetricsEndpoint::MetricsEndpoint() : server_(std::make_unique<httplib::Server>()) {}

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address, std::string* why) {
  // Splits at the last colon: "[::1]:9100" gives "[::1]" and "9100", and the brackets are then
  // dropped for binding.
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = -1;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole port text: "91x" stops at the x and is refused, as is an
  // empty port.
  if (host.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    *why = "--metrics-address " + address + " is not HOST:PORT (a port from 0 to 65535)";
    return nullptr;
  }
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint());
  httplib::Server& server = *endpoint->server_;
  // One worker: a scrape is one small text, and the endpoint must not add a pool of threads to the server's.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // The raw pointer stays good after the unique_ptr is returned: the object itself does not move.
  MetricsEndpoint* self = endpoint.get();
  server.Get("/metrics", [self](const httplib::Request&, httplib::Response& response) {
    response.set_content(self->Text(), "text/plain; version=0.0.4; charset=utf-8");
  });
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    *why = "cannot listen on --metrics-address " + address + " (a host that is not this machine's, or a port in use)";
    return nullptr;
  }
  const bool v6 = host.find(':') != std::string::npos;
  endpoint->url_ = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound) + "/metrics";
  endpoint->listener_ = std::thread([self, &server] {
    server.listen_after_bind();
    // Tells the destructor not to wait for a listener that has already returned.
    self->listening_ended_.store(true);
  });
  return endpoint;
}

// After a failed bind there is no thread, so wait and join are skipped; otherwise the wait ends
// after 5000 sleeps of 1 ms.
MetricsEndpoint::~MetricsEndpoint() {
  // A stop before the thread has begun to listen would be lost, and the join would wait for ever.
  for (int i = 0; listener_.joinable() && i < 5000 && !server_->is_running() && !listening_ended_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

void MetricsEndpoint::Set_Text(std::string text) {
  BMutexLocker lock(mutex_);
  text_ = std::move(text);
}

// Returns a copy, since the lock ends with the call and Set_Text may then replace the text.
std::string MetricsEndpoint::Text() {
  BMutexLocker lock(mutex_);
  return text_;
}
