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

// Blocks while ANALYTICS_HANG names `function`: for the given milliseconds, or until Analytics_utilize.
void hangIfAsked(const char *function);
void releaseHangs();

} // namespace analytics::knobs
