// kesp-relay --metrics: the relay's status as Prometheus metrics on
// /metrics, and /healthz (200 while connected to the broker and the host,
// else 503 with the reason).
//
// Threads: the pages run on the endpoint's thread (start the endpoint on
// the relay's thread after its signals are blocked) and read the status
// through RelayStatus::Read alone.
#pragma once

#include "metrics_endpoint.h"
#include "relay_status.h"

// The pages for status, which must outlive the endpoint they are given to.
MetricsPages RelayMetricsPages(const RelayStatus& status);
