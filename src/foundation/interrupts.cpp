#include "foundation/interrupts.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include "foundation/interrupts_internal.h"

// The handled signals run OnInterrupt, on whichever thread the kernel picks (the row loops'
// worker threads included), at any moment. It touches only what is below: lock-free atomics,
// fixed storage, unlink(), a futex wake and the signal's default action raised again; no
// allocation, no stream. Blocking the signals around a commit would not do: a signal mask is per
// thread, and the kernel hands a process's signal to any thread that does not block it. Instead,
// a commit (and the making of a temporary file with its record) is a deferring section: a signal
// arriving while any section is open only records itself, and the thread that closes the last
// open section ends the process in the handler's place, right after its renames. The handler
// stores the signal before it reads the count of open sections; a section is counted before the
// signal is read. Both atomics being sequentially consistent, at least one side sees the other:
// either the handler ends the process at once, or the section's owner does when it closes; a
// section opened after the signal ends its process before doing anything. Sections nest per
// thread: only a thread's outermost one is counted, so that an inner one never waits for an outer
// one of its own thread to close.

namespace {

// The signals whose default action ends the process and that a process may handle: a user's
// interrupt or request to end (SIGINT, SIGTERM, SIGHUP, SIGQUIT), a closed pipe (SIGPIPE), a timer
// or a resource limit (SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU), signals of another program's choice
// (SIGUSR1, SIGUSR2, SIGIO, SIGPWR, SIGSTKFLT and the real-time ones from SIGRTMIN on: the C
// library keeps the two below it). The program's own faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP) keep their default: a process that
// broke its own state has nothing safe left to finish. SIGXFSZ is ignored instead (see
// IgnoreFileSizeLimitSignal).
std::vector<int> HandledSignals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM, SIGVTALRM,
                              SIGPROF, SIGXCPU, SIGUSR1, SIGUSR2, SIGIO,   SIGPWR,  SIGSTKFLT};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

// The state of a record of a temporary file.
enum : int { kRecordFree = 0, kRecordFilling = 1, kRecordHeld = 2 };

// A temporary file that exists and is to be removed when the process is interrupted.
struct TemporaryRecord {
  std::atomic<int> state{kRecordFree};
  char path[PATH_MAX];
};

// More than the temporary files a process has at once (a pair's group holds up to six). Were
// they all taken, a further temporary file goes unrecorded and stays behind an interruption.
constexpr int kTemporaryRecords = 64;
TemporaryRecord g_temporaries[kTemporaryRecords];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
std::atomic<int> g_interrupt{0};      // the first handled signal received, 0 before any
std::atomic<int> g_open_sections{0};  // threads with a deferring section open
thread_local int t_depth = 0;         // sections open on this thread, nested ones included

// The signal's slot doubles as the futex word that WaitForInterrupt sleeps on.
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic's int");
int* InterruptWord() { return reinterpret_cast<int*>(&g_interrupt); }

// Removes every recorded temporary file and ends the process by the signal itself, at its default
// action: a shell that runs the program sees it die by the signal (and shows 128 + its number), so
// that Ctrl-C stops a loop of runs as it stops any program of the loop. Only async-signal-safe
// calls: it runs in the handler too.
[[noreturn]] void ExitForInterrupt() {
  for (TemporaryRecord& record : g_temporaries) {
    if (record.state.load() == kRecordHeld) unlink(record.path);
  }
  const int signal = g_interrupt.load();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  // Blocked here while its handler runs (or by the thread's own mask): unblocked, the signal
  // raised again is delivered before raise returns.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Reached only where the kernel lets no signal that the process raises at itself end it: as the
  // first process of a process id namespace (a container started without an init). The process
  // then exits with the status that a shell shows for a death by the signal.
  _exit(128 + signal);
}

void OnInterrupt(int signal) {
  int none = 0;
  g_interrupt.compare_exchange_strong(none, signal);
  if (g_open_sections.load() == 0) ExitForInterrupt();
  // Deferred: wakes a section's owner sleeping in WaitForInterrupt, on whichever thread.
  const int saved = errno;
  syscall(SYS_futex, InterruptWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  errno = saved;
}

// Closes a deferring section; the last one closed after a signal ends the process.
void CloseSection() {
  if (g_open_sections.fetch_sub(1) == 1 && g_interrupt.load() != 0) ExitForInterrupt();
}

}  // namespace

namespace interrupts_internal {

DeferInterrupts::DeferInterrupts() {
  // Inside a section of this thread already: the outer one defers the signals and ends the
  // process as it closes.
  if (t_depth++ > 0) return;
  g_open_sections.fetch_add(1);
  if (g_interrupt.load() == 0) return;
  // Interrupted already: nothing more is done. Another thread's section may still be open; its
  // owner then ends the process as it closes it.
  t_depth = 0;
  CloseSection();
  for (;;) pause();
}

DeferInterrupts::~DeferInterrupts() {
  if (--t_depth == 0) CloseSection();
}

void DeferInterrupts::EndIfInterrupted() {
  if (g_interrupt.load() == 0) return;
  t_depth = 0;
  CloseSection();  // the last section open: the process ends here
  for (;;) pause();
}

void WaitForInterrupt(long milliseconds) {
  const timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // Sleeps only while no signal has come: one that came before finds the word changed, one that
  // comes meanwhile wakes it (OnInterrupt) or interrupts it on this thread.
  syscall(SYS_futex, InterruptWord(), FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
}

bool InterruptPending() { return g_interrupt.load() != 0; }

int RecordTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporaryRecords; ++i) {
    int expected = kRecordFree;
    if (!g_temporaries[i].state.compare_exchange_strong(expected, kRecordFilling)) continue;
    std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
    g_temporaries[i].state.store(kRecordHeld);
    return i;
  }
  return -1;
}

// A record's bytes stay as they are until it is filled again, which only happens inside a
// deferring section, so that a handler reading it meanwhile unlinks a name that no longer exists,
// at worst.
void ForgetTemporary(int record) {
  if (record >= 0) g_temporaries[record].state.store(kRecordFree);
}

int RemoveTemporary(const std::string& temporary, int record) {
  const int error = unlink(temporary.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  ForgetTemporary(record);
  return error;
}

}  // namespace interrupts_internal

void IgnoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

void HandleInterruptions() {
  const std::vector<int> signals = HandledSignals();
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : signals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (const int signal : signals) {
    struct sigaction former {};
    if (sigaction(signal, nullptr, &former) == 0 && former.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}
