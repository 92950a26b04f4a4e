// fuzz_render_path_list: the render-path isolation list from the fuzzer's bytes (cut at the first
// NUL) through the list parser, the setting's setter and the description into buffers of every
// small size; the description must end inside its buffer and name only paths the list enabled.
#include "core/native/paths/render_paths.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

// The parser's lines go to /dev/null while an input runs; libFuzzer's own reports keep stderr.
struct QuietStderr {
    int saved;
    QuietStderr()
    {
        fflush(stderr);
        saved = dup(2);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd < 0) abort();
        dup2(null_fd, 2);
        close(null_fd);
    }
    ~QuietStderr()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

static void check_description(void)
{
    char buf[80];
    for (size_t size = 1; size <= sizeof buf; size += 7) {
        memset(buf, '#', sizeof buf);
        render_path_describe(buf, size);
        if (!memchr(buf, '\0', size)) abort();
        for (size_t i = size; i < sizeof buf; i++)
            if (buf[i] != '#') abort();
    }
    render_path_describe(buf, sizeof buf);
    if (!render_path_isolating()) {
        if (strcmp(buf, "(all)") != 0) abort();
        return;
    }
    if (strcmp(buf, "(none)") == 0) {
        for (uint32_t p = 0; p < RP_COUNT; p++)
            if (render_path_enabled(p)) abort();
        return;
    }
    for (uint32_t p = 0; p < RP_COUNT; p++) {
        const std::string name = render_path_name(p);
        const bool listed =
            (std::string(",") + buf + ",").find("," + name + ",") != std::string::npos;
        if (listed != (render_path_enabled(p) != 0)) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), strnlen((const char *)data, size));
    QuietStderr quiet;
    render_path_set_isolation_quiet(text.c_str());
    if (text.empty() ? render_path_isolating() : !render_path_isolating()) abort();
    check_description();
    render_path_setting_set(text.c_str());
    if (render_path_isolating() && text[0] == '(') abort();
    check_description();
    return 0;
}
