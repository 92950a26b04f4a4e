// Four threads post under their own sources and keys while a fifth animates and snapshots:
// every text it sees is one a thread posted.
#include "core/ui/toast.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

constexpr int POSTERS = 4, POSTS = 2000;

// The text thread t posts as its i-th line: "t<t> n<i>".
bool posted_text(const char *text)
{
    int t = -1, i = -1;
    char tail = 0;
    if (sscanf(text, "t%d n%d%c", &t, &i, &tail) != 2) return false;
    return t >= 0 && t < POSTERS && i >= 0 && i < POSTS;
}

TEST(ToastThreads, SnapshotsOnlyHoldPostedTexts)
{
    toast_set_enabled(1);
    toast_clear_all();
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < POSTERS; t++)
        posters.emplace_back([t, &done] {
            char source[16], key[16];
            snprintf(source, sizeof source, "thread%d", t);
            for (int i = 0; i < POSTS; i++) {
                snprintf(key, sizeof key, "k%d", i % 3);
                toast_post(source, i % 2 ? key : nullptr, 0, "t%d n%d", t, i);
            }
            done.fetch_add(1);
        });
    int bad = 0, seen = 0;
    int64_t now = 1000000000;
    while (done.load() < POSTERS || seen == 0) {
        ToastText text[TOAST_SLOTS];
        const int n = toast_snapshot(text, TOAST_SLOTS);
        NativeToastHeight m[TOAST_SLOTS];
        for (int i = 0; i < n; i++) {
            bad += !posted_text(text[i].text);
            m[i] = {text[i].id, 0.04f};
        }
        seen += n;
        ToastPlacement out[TOAST_SLOTS];
        now += 16000000;
        toast_animate(now, m, n, out, TOAST_SLOTS);
    }
    for (std::thread &p : posters) p.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(seen, 0);
    toast_clear_all();
}

} // namespace
