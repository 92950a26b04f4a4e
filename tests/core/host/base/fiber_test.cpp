// tests/core/host/base/fiber_test.cpp: the co_ operations as the frame loop and the runtime use
// them: a game fiber yielding once per "VBL", the host fiber value, and the no-op cases.
#include "core/host/base/fiber.h"
#include <gtest/gtest.h>

struct Game {
    int vbls;
    CoFiber seen_active;
    int yields_refused;
};
static Game s_game;

static void game_entry(void)
{
    s_game.seen_active = co_active();
    for (;;) {
        s_game.vbls++;
        co_switch_to_host();
    }
}

TEST(CoFiber, ActiveIsMadeOnceAndStable)
{
    CoFiber a = co_active();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(co_active(), a);
}

TEST(CoFiber, GameFiberYieldsToTheHostOncePerSwitch)
{
    s_game = Game{};
    EXPECT_EQ(co_switch_to_host(), 0) << "no host fiber: the tick does not switch";
    CoFiber host = co_active();
    co_set_host_fiber(host);
    EXPECT_EQ(co_switch_to_host(), 0) << "already on the host fiber";
    CoFiber game = co_create(CO_GAME_STACK_BYTES, game_entry);
    ASSERT_NE(game, nullptr);
    co_set_game_fiber(game);
    for (int vbl = 1; vbl <= 1000; vbl++) {
        co_switch(co_game_fiber());
        ASSERT_EQ(s_game.vbls, vbl);
        ASSERT_EQ(co_active(), host);
    }
    EXPECT_EQ(s_game.seen_active, game) << "co_active on the game fiber";
    co_switch(host); // the running fiber: nothing
    co_delete(host); // a thread's own fiber: nothing
    co_delete(game);
    co_set_game_fiber(nullptr);
    co_set_host_fiber(nullptr);
}

TEST(CoFiber, RefusedCreation)
{
    EXPECT_EQ(co_create(0, game_entry), nullptr);
    EXPECT_EQ(co_create(4096, nullptr), nullptr);
    co_switch(nullptr);
    co_delete(nullptr);
}
