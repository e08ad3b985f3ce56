// Tells the service manager (systemd) how the host is doing, for a unit of
// Type=notify: ready once the script has run and the module's channel is
// open, reloading around a SIGHUP reload, stopping once a stop began. Does
// nothing when the host was not started by one (no NOTIFY_SOCKET), on
// Windows, and in builds without libsystemd. Main thread.
#pragma once

void NotifyReady();
void NotifyReloading();
void NotifyStopping();
