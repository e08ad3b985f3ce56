#include "process_exit.h"

// exit() runs the static destructors with every thread still alive, so the
// usual teardown (close the channel, join the listener) ends at once.
bool ProcessIsEnding() { return false; }
