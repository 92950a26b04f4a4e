// tests/core/host/settings/cli_test_util.h: running the option parser in-process with its stderr
// captured, and keeping the process environment clean between cases.
#pragma once
#include "core/host/base/env_switches.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "tests/support/test_env.h"
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// The shared capture, under the name these tests use.
inline std::string capture_stderr(const std::function<void()> &fn) { return test_capture_stderr(fn); }

// The first line of a text (without its newline).
inline std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Sets variables for one scope and restores the old values after it.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char *, const char *>> vars)
    {
        for (auto &[k, v] : vars) set(k, v);
    }
    void set(const char *k, const char *v)
    {
        const char *old = getenv(k);
        saved_.push_back({k, old ? old : "", old != nullptr});
        if (v) setenv(k, v, 1);
        else unsetenv(k);
        env_switches_reread();
    }
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
            else unsetenv(it->name.c_str());
        env_switches_reread();
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

// One parse of argv (argv[0] = "tindrel" is added) into a fresh record.
// Without a configuration unless asked (TINDREL_CONFIG=none), so the host's files never leak in.
struct ParseRun {
    ScopedEnv env;
    HostOptions o;
    int rc;
    std::string err;
    std::vector<std::string> args;
    std::vector<char *> argv;

    explicit ParseRun(std::vector<std::string> a, bool no_config = true)
        : env({{"TINDREL_CONFIG", no_config ? "none" : nullptr}}), args(std::move(a))
    {
        args.insert(args.begin(), "tindrel");
        for (auto &s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        cli_options_init(&o);
        o.window_title = "Keltovar";
        err = capture_stderr([&] { rc = cli_parse(&o, (int)args.size(), argv.data()); });
    }
    ~ParseRun() { cli_options_release(&o); }
    ParseRun(const ParseRun &) = delete;
    ParseRun &operator=(const ParseRun &) = delete;
};
