// How the programs end on a signal: SIGINT, SIGTERM, SIGHUP and SIGQUIT finish the file group
// being committed (so that a pair's outputs are never left half replaced), remove every temporary
// file of the process and exit with 128 + the signal; a write beyond the file size limit fails
// instead of ending the program.
#pragma once

// Ignores the signal that a write beyond the process's file size limit raises (its default
// ends the process, leaving the half-written temporary file behind), so that the write fails
// with EFBIG instead and its file is removed and reported like any other failed write.
void IgnoreFileSizeLimitSignal();

// From now on SIGINT, SIGTERM, SIGHUP (a closed terminal) and SIGQUIT end the program cleanly,
// whichever thread receives them: a file group being committed is finished first (a commit is a
// few renames), every temporary file of the process is removed, and the process exits with
// 128 + the signal's number (130, 143, 129, 131). A signal that was ignored when the program
// started (a job put in the background by a shell, or started under nohup) stays ignored. Call
// once at the start of a program, before its threads and its first file.
void HandleInterruptions();
