// A fixture whose tests each run in a network namespace of the test
// process's own, and are skipped, saying why, where none can be made.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/private_network.h"

class in_private_network : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = enter_private_network();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};
