// kesp-relay --metrics: the relay's status as Prometheus metrics on
// /metrics, and /healthz (200 while connected to the broker and the host,
// else 503 with the reason).
//
// Threads: Start and the destructor on the relay's thread, after its
// signals are blocked; the pages are made on the endpoint's thread from
// RelayStatus::Read alone.
#pragma once

#include <chrono>
#include <string>

#include "metrics_endpoint.h"
#include "relay_status.h"

// The pages for status, which must outlive the endpoint they are given to.
MetricsPages RelayMetricsPages(const RelayStatus& status);

// The text exposition of one snapshot; now: the time its ages are measured at.
std::string RelayMetricsText(const RelayFigures& figures, std::chrono::steady_clock::time_point now);
