// CognifluxApp: the server's application object, and the globals of the server.
//
// The constructor makes sure this is the only instance (a second one posts itself a quit request and
// creates nothing), sets the boot volume's root, and prepares the network store (server/network_store.h);
// a store that cannot be prepared also makes it quit. MessageReceived then acknowledges every message whose
// sender waits ('rslt' with "GetIt" "Your request is in loop") before it looks at the what-code, and starts
// a worker thread for each learn request ('less', server/learn_process.h) and think request ('thin',
// server/think_process.h), named after the request's "signature_app" and owning a copy of the request.
// The message loop never does the work itself.
//
// Thread rules: made, run and destroyed on the main thread. Workers share nothing with it but the
// read-only globals and the count of running workers.
#pragma once

#include <atomic>
#include <string>

#include "platform/application.h"
#include "platform/message.h"

class CognifluxApp;

extern CognifluxApp* my_app;      // the one application object, set by main
extern const char* const MY_SIG;  // "application/x-vnd.Varlen_Cogniflux"

class CognifluxApp : public BApplication {
 public:
  // `data_dir` is the boot volume's root directory; it is created only when this is the only instance.
  explicit CognifluxApp(const std::string& data_dir);
  ~CognifluxApp() override;

  void MessageReceived(BMessage* message) override;
  // Records that the loop ends on a quit request (the loop also ends, without one, when the bus is lost).
  bool QuitRequested() override;

  // True once the constructor has prepared the store; false when it left a quit request behind.
  bool Started() const { return started_; }
  // True when the constructor found another instance running.
  bool Duplicate() const { return duplicate_; }
  // True once a quit request has ended (or is ending) the loop.
  bool Quit_Was_Requested() const { return quit_requested_; }
  // Workers that have been started and have not ended yet (any thread may ask).
  static int32 Running_Workers();

 private:
  bool started_ = false;
  bool duplicate_ = false;
  bool quit_requested_ = false;
};
