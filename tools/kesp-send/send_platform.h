/* What kesp-send needs from the operating system beyond standard C: a
 * monotonic clock, sleeping, binary standard input read as it comes, and a
 * watchdog that ends the program when a connect or send blocks for too
 * long. */
#ifndef KESP_SEND_PLATFORM_H
#define KESP_SEND_PLATFORM_H

#include <stddef.h>

/* Seconds on a clock that never goes back. */
double MonotonicSeconds(void);

void SleepSeconds(double seconds);

/* Standard input is read byte for byte, without line end translation. */
void UseBinaryStdin(void);

/* Reads up to size bytes of standard input, waiting only until some bytes
 * are there (or its end): returns their number, 0 at the end, -1 with errno
 * set when reading failed. */
long ReadStandardInput(char* buffer, size_t size);

/* Starts the watchdog. Returns 0 when it cannot. */
int WatchdogStart(void);

/* From now on, unless WatchdogDisarm comes first within `seconds`, the
 * watchdog writes message (when not NULL) to standard error and ends the
 * process with exitCode. A new arm replaces the previous one. */
void WatchdogArm(double seconds, const char* message, int exitCode);

void WatchdogDisarm(void);

#endif
