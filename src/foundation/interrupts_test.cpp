// The deferring sections of the signal handling: nesting on a thread, and the wait that a signal
// wakes from another thread, and the end of the process by the signal itself. Each case runs in a
// child process (a death test) that a watchdog ends with 99 should it hang, so that a fault fails
// the test instead of stopping the suite.
#include "foundation/interrupts.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "foundation/interrupts_internal.h"

namespace {

using interrupts_internal::DeferInterrupts;

// Ends the process with 99 after a minute, whatever it is doing.
void StartWatchdog() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    _exit(99);
  }).detach();
}

// A signal in an inner section waits for the outer one of its thread, and a section opened after
// the signal inside an open one goes on; the process ends as the outer section closes.
TEST(DeferInterruptsTest, SectionsNestOnAThread) {
  const auto nested = [] {
    StartWatchdog();
    HandleInterruptions();
    {
      const DeferInterrupts outer;
      {
        const DeferInterrupts inner;
        raise(SIGTERM);
      }
      const DeferInterrupts late;
      std::fprintf(stderr, "the outer section is still open\n");
    }
    _exit(1);  // not reached: the outer section's close ends the process by the signal
  };
  EXPECT_EXIT(nested(), testing::KilledBySignal(SIGTERM), "the outer section is still open");
}

// A wait inside a section ends as soon as a signal comes, whichever thread the signal lands on:
// here the waiting thread blocks it, so that another thread takes it and only the handler's wake
// can end the wait before its time. The process then ends by the signal as the section closes.
TEST(DeferInterruptsTest, ASignalOnAnotherThreadEndsAWaitAtOnce) {
  const auto waiting = [] {
    StartWatchdog();
    HandleInterruptions();
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    const DeferInterrupts section;
    // The thread inherits the block and lifts it: the signal it sends to the process is then
    // delivered to it alone, before kill returns.
    std::thread([interrupt] {
      pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
      kill(getpid(), SIGINT);
    }).detach();
    const auto start = std::chrono::steady_clock::now();
    interrupts_internal::WaitForInterrupt(20000);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) _exit(98);
    if (!interrupts_internal::InterruptPending()) _exit(97);
    std::fprintf(stderr, "woken\n");
  };
  EXPECT_EXIT(waiting(), testing::KilledBySignal(SIGINT), "woken");
}

}  // namespace
