// A WorkQueue whose Push runs out of memory: at whichever allocation it fails, the request stays with the caller
// (so that it can be answered), the queue holds what it held, and it goes on serving in order. This program
// replaces the global operator new with one that can be told to fail, so it is a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "platform/message.h"
#include "platform/sanitizer_build.h"
#include "protocol/protocol.h"
#include "server/work/work_queue.h"

namespace {

// How many allocations of this thread succeed before one fails; negative: none fails.
thread_local long allocations_left = -1;

}  // namespace

#if !COGNIFLUX_ADDRESS_SANITIZER && !COGNIFLUX_THREAD_SANITIZER
// The replacements take their memory from malloc and give it back to free, which the compiler cannot see.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* memory = std::malloc(size > 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

constexpr int64 kMib = 1024 * 1024;
// Longer than a string kept inside its object, so that each copy of it allocates.
const std::string kSignature = "application/x-vnd.cogniflux-a-signature-longer-than-a-short-string";

std::unique_ptr<BMessage> Request(int number) {
  auto message = std::make_unique<BMessage>(protocol::kLearnRequest);
  message->AddInt32("number", number);
  return message;
}

int Number_Taken(WorkQueue* queue) {
  std::unique_ptr<BMessage> request = queue->Take();
  if (!request) return -1;
  queue->Finished();
  return request->FindInt32("number");
}

TEST(WorkQueueMemoryTest, APushThatRunsOutOfMemoryLeavesTheRequestWithItsCallerAndTheQueueAsItWas) {
#if COGNIFLUX_ADDRESS_SANITIZER || COGNIFLUX_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizers bring their own operator new";
#endif
  // Lines already holding 0 to 50 requests: the line's storage grows in blocks, at one of these counts.
  for (int held = 0; held <= 50; ++held) {
    for (long allowed = 0;; ++allowed) {
      WorkQueue queue(1000, 100 * kMib);
      std::string refusal;
      for (int i = 0; i < held; ++i) {
        std::unique_ptr<BMessage> request = Request(i);
        ASSERT_TRUE(queue.Push(request, kSignature, 1, &refusal));
      }
      std::unique_ptr<BMessage> request = Request(held);
      bool ran_out = false;
      allocations_left = allowed;
      try {
        EXPECT_TRUE(queue.Push(request, kSignature, 1, &refusal));
      } catch (const std::bad_alloc&) {
        ran_out = true;
      }
      allocations_left = -1;
      if (!ran_out) {
        EXPECT_EQ(request, nullptr);
        break;  // no allocation failed: every one has been tried
      }
      ASSERT_NE(request, nullptr) << "held " << held << ", allocation " << allowed << ": the request was lost";
      EXPECT_EQ(queue.Waiting(), held) << "held " << held << ", allocation " << allowed;
      // The queue serves on: the request pushed again comes out last, after those held, in order.
      ASSERT_TRUE(queue.Push(request, kSignature, 1, &refusal));
      for (int i = 0; i <= held; ++i) ASSERT_EQ(Number_Taken(&queue), i) << "held " << held;
      EXPECT_EQ(queue.Waiting(), 0);
    }
  }
}

}  // namespace
