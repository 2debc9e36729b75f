// A small application for the bus tests: registers under the signature given as its argument, prints
// "ready <pid> primary|queued" once registered, and answers every synchronous message with 'pong' carrying
// its pid ("pid"), the what-code it got ("what") and the team that sent it ("source", BMessage::SourceTeam). SIGTERM or B_QUIT_REQUESTED end it; it then prints
// "done" and exits 0 (1 if it could not register).
#include <unistd.h>

#include <cstdio>

#include "platform/application.h"

namespace {

class Peer : public BApplication {
 public:
  explicit Peer(const char* signature) : BApplication(signature) {}

  void MessageReceived(BMessage* message) override {
    if (!message->IsSourceWaiting()) return;
    BMessage pong(four_cc("pong"));
    pong.AddInt32("pid", static_cast<int32>(getpid()));
    pong.AddInt32("what", static_cast<int32>(message->what));
    pong.AddInt32("source", message->SourceTeam());
    message->SendReply(&pong);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: messaging_peer SIGNATURE\n");
    return 2;
  }
  Peer peer(argv[1]);
  if (peer.InitCheck() != B_OK) return 1;
  std::printf("ready %d %s\n", static_cast<int>(getpid()), peer.IsPrimary() ? "primary" : "queued");
  std::fflush(stdout);
  peer.Run();
  std::printf("done\n");
  return 0;
}
