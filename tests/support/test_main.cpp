// tests/support/test_main.cpp: GoogleTest main that sets up the test's private HOME first.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    test_home();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
