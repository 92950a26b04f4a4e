// tests/core/native/paths/terrain/tercache_test_support.h: the terrain GPU cache tests' helpers: switches
// set and dropped from the cache, a headless lavapipe device with its output captured (a
// validation line fails the test), line counts.
#pragma once
#include "core/host/base/env_switches.h"
#include "core/rhi/rhi_vulkan.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <string>

inline void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    env_switches_reread();
}

inline int count_lines(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

inline std::string with_device(const std::function<void(rhi_device *)> &fn)
{
    const std::string out = test_capture_stderr([&] {
        rhi_device *dev = rhi_create_headless("tercache-test", 16, 16);
        if (!dev) {
            ADD_FAILURE() << "no headless device";
            return;
        }
        fn(dev);
        rhi_destroy(dev);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] validation:"), 0) << out;
    return out;
}
