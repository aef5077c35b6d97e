#pragma once
// Runs what the command line asks for on every target and hands each result to the output as it
// ends: one target on a Device, blocking on this thread; several on a Fleet, up to --parallel
// at once; watch and wait on a Fleet's watch loop; pulse on a Device per target, each on a thread
// of its own when there are several (up to --parallel at once).

#include "cli/options.h"
#include "cli/output.h"

namespace cli {

// The class to exit with: the highest class of the results; for watch ended by a stop signal,
// 0 when every target read well at least once, else the highest class of the readings of those
// that never did (Timeout when none of theirs ended); for wait, Timeout when a target did not read
// the level in time; 128 + the signal when another command was stopped; 1 when the output failed.
int runCommand(const CliOptions& options, Output& output);

}  // namespace cli
