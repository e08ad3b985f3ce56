#include "service_manager.h"

// Windows has no systemd.
void NotifyReady() {}
void NotifyReloading() {}
void NotifyStopping() {}
