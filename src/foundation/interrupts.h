// How the programs end on a signal: every signal whose default ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE, the timers' and the user's signals, ...), the program's own faults
// aside, finishes the file group being committed (so that a pair's outputs are never left half
// replaced), removes every temporary file of the process and ends it by the signal itself (a shell
// shows 128 + the signal); a write beyond the file size limit fails instead of ending the program.
#pragma once

// Ignores the signal that a write beyond the process's file size limit raises (its default
// ends the process, leaving the half-written temporary file behind), so that the write fails
// with EFBIG instead and its file is removed and reported like any other failed write.
void IgnoreFileSizeLimitSignal();

// From now on every signal whose default action ends the process and that can be handled ends
// the program cleanly, whichever thread receives it: SIGINT, SIGTERM, SIGHUP (a closed terminal),
// SIGQUIT, SIGPIPE (a write to a closed pipe), SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGUSR1,
// SIGUSR2, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals from SIGRTMIN on. A file group being
// committed is finished first (its lock, its scan and lines, its renames; a write meanwhile to a
// closed pipe fails instead of ending the program there), every temporary file of the process is
// removed, and the process ends by that signal, at its default action, as a program without a
// handler would: a shell then stops a loop of runs on Ctrl-C, and shows the status 128 + the
// signal's number (130 for SIGINT, 143 for SIGTERM, 141 for SIGPIPE, ...). The program's own faults
// (SIGSEGV, SIGABRT, ...) keep their default. A signal that was ignored when the program started (a
// job put in the background by a shell, or started under nohup) stays ignored. Call once at the
// start of a program, before its threads and its first file.
void HandleInterruptions();
