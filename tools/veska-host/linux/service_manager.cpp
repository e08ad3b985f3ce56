#include "service_manager.h"

#ifdef VESKA_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdio>

namespace {

// RELOADING=1 carries the time the reload began, which systemd 253 and
// later require for Type=notify-reload and earlier ones ignore.
void NotifyReloadStart() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char state[96];
    std::snprintf(state, sizeof state, "RELOADING=1\nMONOTONIC_USEC=%llu",
                  static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                      static_cast<unsigned long long>(now.tv_nsec / 1000));
    sd_notify(0, state);
}

}  // namespace

void NotifyReady() { sd_notify(0, "READY=1\nSTATUS=serving channel 33"); }
void NotifyReloading() { NotifyReloadStart(); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
#else
void NotifyReady() {}
void NotifyReloading() {}
void NotifyStopping() {}
#endif
