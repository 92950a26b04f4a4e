// Glitch marks under load: one thread records presents and walks as fast as it can, each record
// carrying its serial in every field, while this thread writes marks; every record line of every
// mark is whole or a lost line, never a mix of two records.
#include "core/host/base/env_switches.h"
#include "core/ui/glitch_mark.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Takes the place of a real notifier, since 40 marks are written and their posts are of no
// interest here.
void quiet_post(const char *, const char *, int, const char *) {}

// 1 when the line is a whole present record or a lost one.
bool present_line_whole(const std::string &l)
{
    unsigned serial = 0, tick = 0, stamp = 0, word = 0;
    int tris = 0, tercache = 0, gridage = 0, sub = 0, sectors = 0, wt = 0, nf = 0, nt = 0, occ = 0;
    if (sscanf(l.c_str(), "P lost serial=%u", &serial) == 1) return true;
    // Starred conversions are read but neither stored nor counted, which leaves 13. The fixed text
    // "canonical", "scene" and "cam=none" is what the producer's zeroed kind, shows and
    // camera_valid print as, so a line with other text stops the scan early and fails the count.
    const int got = sscanf(l.c_str(),
                           "P serial=%u tick=%u kind=canonical shows=scene alpha=%*f paired=%*d "
                           "stamp=%x tris=%d tercache=%d gridage=%d cam=none | wOrd=%u wTick=%*u "
                           "wSub=%d wSectors=%d wTris=%d wNearFaces=%d wNearTris=%d wOccl=%d",
                           &serial, &tick, &stamp, &tris, &tercache, &gridage, &word, &sub,
                           &sectors, &wt, &nf, &nt, &occ);
    // The signed columns are compared as int, matching the producer, which stores the same number
    // cast to int32_t.
    const int s = (int)serial;
    return got == 13 && tick == serial && stamp == serial && tris == s && tercache == s &&
           gridage == s && word == serial && sub == s && sectors == s && wt == s && nf == s &&
           nt == s && occ == s;
}

bool walk_line_whole(const std::string &l)
{
    unsigned ord = 0, tick = 0;
    int sub = 0, sectors = 0, tris = 0, nf = 0, nt = 0, occ = 0;
    if (sscanf(l.c_str(), "W lost ord=%u", &ord) == 1) return true;
    // Eight stored values are needed. A line cut short gives fewer and fails, even if the values
    // it does hold agree.
    const int got = sscanf(l.c_str(),
                           "W ord=%u tick=%u sub=%d sectors=%d tris=%d nearFaces=%d nearTris=%d "
                           "occl=%d",
                           &ord, &tick, &sub, &sectors, &tris, &nf, &nt, &occ);
    const int s = (int)ord;
    return got == 8 && tick == ord && sub == s && sectors == s && tris == s && nf == s && nt == s &&
           occ == s;
}

TEST(GlitchMarkThreads, RecordLinesAreWholeOrLost)
{
    const std::string dir = test_make_dir("glitch-threads");
    char cwd[4096];
    ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // A small ring makes the producer lap the reader often, which is when a slot can change while
    // it is being copied. The variable must be set and reread before init, which takes the depth
    // from it.
    setenv("TINDREL_GLITCH_MARK_N", "16", 1);
    env_switches_reread();
    glitch_mark_set_notify(quiet_post);
    glitch_mark_init();
    // Relaxed loads are enough because the flag only ends the loop and publishes no other data;
    // join does the real synchronizing.
    std::atomic<int> stop{0};
    std::thread producer([&] {
        // Counts from 1 and records one walk per pass, so the recorder's own walk ordinal equals
        // s. The check that ord equals tick relies on this: a second walk in the loop would break
        // it.
        for (uint32_t s = 1; !stop.load(std::memory_order_relaxed); s++) {
            const int32_t v = (int32_t)s;
            const NativeWalkCensus c = {0.0f, s, v, v, v, v, v, v};
            glitch_mark_record_walk(&c);
            GlitchPresentRecord r = {};
            r.serial = r.tick = r.stamp = s;
            r.tris = r.sectors = r.grid_age = v;
            r.walk = {s, s, v, v, v, v, v, v};
            glitch_mark_record_present(&r);
        }
    });
    int lines_checked = 0;
    for (int mark = 0; mark < 40; mark++) {
        char path[1024];
        ASSERT_EQ(glitch_mark_write(path, sizeof path), 1);
        std::istringstream in(test_read_file(path));
        for (std::string l; std::getline(in, l);) {
            // Column lines start with "#" and count lines with a lowercase word, so these two
            // prefixes pick out just the records.
            if (l.rfind("P ", 0) == 0) EXPECT_TRUE(present_line_whole(l)) << l;
            else if (l.rfind("W ", 0) == 0) EXPECT_TRUE(walk_line_whole(l)) << l;
            else continue;
            lines_checked++;
        }
        remove(path);
    }
    stop.store(1);
    // The producer has to be finished before shutdown, or it could still be recording while the
    // rings are taken down.
    producer.join();
    // Without this the test would pass on marks that held no record lines.
    EXPECT_GT(lines_checked, 0);
    glitch_mark_shutdown();
    glitch_mark_set_notify(nullptr);
    unsetenv("TINDREL_GLITCH_MARK_N");
    env_switches_reread();
    EXPECT_EQ(chdir(cwd), 0);
}

} // namespace
