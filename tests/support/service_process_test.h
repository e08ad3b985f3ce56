// Fixture for tests of the process-wide service: it is one per process and
// outlives a test, so every case needs a process of its own (ctest runs each
// case alone); a second case in the same process is skipped. Each case runs
// in a private channel directory.
#pragma once

#include <gtest/gtest.h>

#include "scoped_ipc_dir.h"

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool serviceUsed = false;
        if (serviceUsed) GTEST_SKIP() << "run each case in its own process (ctest does)";
        serviceUsed = true;
    }
    ScopedIpcDir ipcDir;
};
