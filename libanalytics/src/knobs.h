#pragma once

#include <string>

// Test knobs read from the environment at the moment they matter, so a test can change them between
// calls without reloading the library. Every knob is documented in libanalytics/README.md.
namespace analytics::knobs {

bool failParams();
bool failStart();
int startDelayMs();
int connectDelayMs();
// -1 when the link is never dropped.
int dropAfterMs();
// Camera and stream sources deliver one frame per delivered person list and analyse it at once.
bool lockstep();
// How long opening or reading a network stream may block before it counts as lost.
int streamTimeoutMs();
// Pause between attempts to reopen a lost camera or stream.
int reopenIntervalMs();
// Folder with haarcascades/ and lbpcascades/; empty for the one the library was built with.
std::string cascadeDir();

// Blocks while ANALYTICS_HANG names `function`: for the given milliseconds, or until Analytics_utilize.
void hangIfAsked(const char *function);
void releaseHangs();
// Aborts the process when ANALYTICS_CRASH names `function`, as a library with a fault would crash there.
void crashIfAsked(const char *function);

} // namespace analytics::knobs
