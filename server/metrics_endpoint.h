// MetricsEndpoint: the optional HTTP endpoint (--metrics-address HOST:PORT) that serves the server's metrics
// in the Prometheus text format, at /metrics: the text of the typed interface's Metrics property
// (protocol/metrics.h), as the loop last handed it over. Any other path is 404.
//
// Thread rules: made and destroyed on the main thread; a thread of its own listens and answers (cpp-httplib,
// one worker). Set_Text may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace httplib {
class Server;
}

class MetricsEndpoint {
 public:
  // Listens on `address`, "HOST:PORT" (an IPv6 host in brackets, "[::1]:9100"; port 0 for any free one).
  // Null, with the reason in *why, when the address does not read as one or cannot be bound.
  static std::unique_ptr<MetricsEndpoint> Start(const std::string& address, std::string* why);
  ~MetricsEndpoint();  // stops listening and joins the thread
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The text served from now on.
  void Set_Text(std::string text) EXCLUDES(mutex_);
  // Where it listens, "http://HOST:PORT/metrics", for the log.
  const std::string& Url() const { return url_; }

 private:
  MetricsEndpoint();
  std::string Text() EXCLUDES(mutex_);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<bool> listening_ended_{false};
  std::string url_;
  BMutex mutex_;
  std::string text_ GUARDED_BY(mutex_);
};
