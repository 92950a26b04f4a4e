// tests/core/mods/mod_materials_test.cpp: the mods' post-effect passes and materials over mods
// made by hand with real compiled shaders: pass order, parameters, refusals and the capacity
// warning; selector checks, the draw-tag resolver, terrain choice, instance interning, deferred
// selectors, the generation and the snapshots of published scenes.
#include "core/mods/mod_api.h"
#include "core/mods/mod_materials.h"
#include "core/mods/mod_postfx.h"
#include "core/mods/mod_runtime.h"
#include "sdk/tindrel_mod_api.h"
#include "tests/core/mods/mod_gfx_test_util.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Packs a terrain draw tag: channel 2 in the top four bits, then env at bit 27, low-poly at 26,
// untextured at 25, a nine-bit slot at 16 and a seven-bit texture at 9. The textured bit is stored
// inverted, so a plain textured face sets none of the three flags. terrain_tag(5) gives 0x20000000
// | 5 << 9 = 0x20000A00. The texture is masked to 0..127, but a slot above 0x1FF would spill into
// the flags.
uint32_t terrain_tag(int texture, bool textured = true, bool low_poly = false, bool env = false, uint32_t slot = 0)
{
    return 2u << 28 | (env ? 1u << 27 : 0) | (low_poly ? 1u << 26 : 0) | (textured ? 0 : 1u << 25) | slot << 16 |
           (uint32_t)(texture & 0x7F) << 9;
}
// Channel 1 has no face flags, so the slot may take twelve bits (16..27) and the class keeps the
// low sixteen: object_tag(7, 0xFFF) is 0x1FFF0007. Neither is masked, so a caller must stay inside
// those ranges.
uint32_t object_tag(int klass, uint32_t slot = 0) { return 1u << 28 | slot << 16 | (uint32_t)klass; }
// For channels without a slot or flags: other_tag(6, 3) is 0x60000003.
uint32_t other_tag(int channel, int ident) { return (uint32_t)channel << 28 | (uint32_t)ident; }

// The arguments come in the order the tests vary them, not in the struct's field order, so the
// initializer below has to reorder them. -1 leaves a field matching anything. The leading 28 is
// the size of seven four-byte fields, which registration compares with the engine's own.
MaterialSelector sel(int channel, int texture = -1, uint32_t flags = 0, int klass = -1, int ident = -1, int level = -1)
{
    return MaterialSelector{28, channel, ident, klass, texture, level, flags};
}

// Two mods with fixed load positions, alpha at 0 and beta at 1, so each test can set load order
// against registration order. The shader handles are real compiled builds, and the asserts in
// SetUp stop a test early if one of them failed to build. The handles start at -1, the value
// registration also gives for a refusal.
class ModGfxTablesTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g.begin();
        a = g.mod("alpha", 0);
        b = g.mod("beta", 1);
        fa = GfxMods::shader(a, "shaders/a.frag", solid_frag(1, 0, 0));
        fb = GfxMods::shader(b, "shaders/b.frag", solid_frag(0, 1, 0));
        va = GfxMods::shader(a, "shaders/a.vert", plain_vert());
        ASSERT_GE(fa, 0);
        ASSERT_GE(fb, 0);
        ASSERT_GE(va, 0);
    }
    void TearDown() override { g.end(); }
    GfxMods g;
    ModRecord *a = nullptr, *b = nullptr;
    int32_t fa = -1, fb = -1, va = -1;
};

// ---- post-effect passes ----

// The passes handed over at a point, by the first parameter byte of each.
std::string collected(uint32_t point, int32_t capacity = 15)
{
    PostFxDraw out[16] = {};
    // A capacity above 16 would overrun out. Passes are told apart by the byte that pass() stored
    // as their parameter, and one without parameters shows as '?', so the returned string spells
    // the running order.
    const int32_t n = postfx_collect_passes(point, out, capacity);
    std::string tags;
    for (int32_t i = 0; i < n; i++) tags += out[i].param_size ? (char)out[i].params[0] : '?';
    return tags;
}

// Registration alone leaves a pass disabled, so the enabling step is separate and can be left out
// to test that state. A refused registration returns its negative handle before the later calls
// could use it.
int32_t pass(ModRecord *m, int32_t frag, int32_t point, int32_t order, char tag, bool enable = true)
{
    const int32_t p = postfx_register(m, frag, point, order);
    if (p < 0) return p;
    postfx_set_params(m, p, &tag, 1);
    if (enable) postfx_set_enabled(m, p, 1);
    return p;
}

// Load order outranks everything: beta's pass comes last although it was registered first and has
// the lowest order, -5. Inside alpha the orders 1, 1, 5 give x, y, z, with the tie between x and y
// settled by registration. The disabled 'n' has order 0 and would lead the string if it were
// collected.
TEST_F(ModGfxTablesTest, PassOrderIsLoadOrderThenOrderThenRegistration)
{
    // Registered with the later-loaded mod first and orders shuffled.
    pass(b, fb, MOD_POSTFX_SCENE, -5, 'w');
    pass(a, fa, MOD_POSTFX_SCENE, 5, 'z');
    pass(a, fa, MOD_POSTFX_SCENE, 1, 'x');
    pass(a, fa, MOD_POSTFX_SCENE, 1, 'y');
    pass(a, fa, MOD_POSTFX_SCENE, 0, 'n', false); // never enabled
    pass(b, fb, MOD_POSTFX_COMPOSITE, 0, 'c');
    EXPECT_EQ(collected(MOD_POSTFX_SCENE), "xyzw");
    EXPECT_EQ(collected(MOD_POSTFX_COMPOSITE), "c");
    // Switching the mod's flag hides its passes without unregistering them, which is why the same
    // string comes back once the flag is set again.
    __atomic_store_n(&a->enabled, 0u, __ATOMIC_RELEASE);
    EXPECT_EQ(collected(MOD_POSTFX_SCENE), "w") << "a disabled mod's passes are skipped";
    __atomic_store_n(&a->enabled, 1u, __ATOMIC_RELEASE);
    EXPECT_EQ(collected(MOD_POSTFX_SCENE), "xyzw");
}

TEST_F(ModGfxTablesTest, PassParametersOwnersAndRefusals)
{
    const int32_t p = pass(a, fa, MOD_POSTFX_COMPOSITE, 0, 'p');
    ASSERT_GE(p, 0);
    std::vector<uint8_t> big(2000, 0xAB);
    // An oversized block is accepted and cut: of the 2000 bytes, the first 1024 are kept. Material
    // parameters behave differently and refuse a block over their limit.
    EXPECT_EQ(postfx_set_params(a, p, big.data(), (uint32_t)big.size()), 0);
    PostFxDraw out[2] = {};
    ASSERT_EQ(postfx_collect_passes(MOD_POSTFX_COMPOSITE, out, 2), 1);
    EXPECT_EQ(out[0].param_size, 1024u);
    EXPECT_EQ(out[0].params[1023], 0xAB);
    EXPECT_STREQ(out[0].owner, "alpha");
    EXPECT_NE(out[0].spirv, nullptr);
    // A SPIR-V header alone is five words, so a real module has to be longer.
    EXPECT_GT(out[0].spirv_words, 5u);
    // A null pointer is refused when the size says there are bytes to read.
    EXPECT_EQ(postfx_set_params(a, p, nullptr, 4), -1);
    EXPECT_EQ(postfx_set_params(b, p, big.data(), 4), -1) << "only the owner";
    EXPECT_EQ(postfx_set_enabled(b, p, 0), -1) << "only the owner";
    EXPECT_EQ(postfx_set_enabled(a, p + 100, 1), -1);

    struct Refusal {
        const char *what;
        int32_t shader, point;
        const char *line;
    } refusals[] = {
        {"vertex shader", va, 0, "alpha: postfx_register: bad fragment shader handle"},
        {"no shader", 999, 0, "alpha: postfx_register: bad fragment shader handle 999"},
        {"point 2", fa, 2, "alpha: postfx point 2 not available (COMPOSITE / SCENE; PRESENT is future)"},
        {"point -1", fa, -1, "alpha: postfx point -1 not available (COMPOSITE / SCENE; PRESENT is future)"},
    };
    for (const Refusal &r : refusals) {
        // Starts at 0 so that the -1 expected below can only come from the call.
        int32_t h = 0;
        const std::string log = test_capture_stderr([&] { h = postfx_register(a, r.shader, r.point, 0); });
        EXPECT_EQ(h, -1) << r.what;
        EXPECT_TRUE(has(log, r.line)) << r.what << "\n" << log;
    }
    // Puts the engine in the state it has inside a present hook, where registering is refused. The
    // flag is cleared again before the checks, since it would also refuse later registrations.
    mod_render_pure_set(1);
    int32_t h = 0;
    std::string log = test_capture_stderr([&] { h = postfx_register(a, fa, 0, 0); });
    mod_render_pure_set(0);
    EXPECT_EQ(h, -1);
    EXPECT_TRUE(has(log, "alpha: postfx_register refused inside a present hook (register at entry)")) << log;

    // A stopped mod's passes are gone and their pipelines retired.
    *out[0].pipeline_slot = 0x7000;
    // The collected draw exposes the pass's own pipeline slot, and the made-up handle 0x7000 was
    // written through it. Removing the mod must move that value to the retired list, so that the
    // owner of the pipelines can still release it after the pass is gone.
    postfx_remove_mod("alpha");
    EXPECT_EQ(postfx_collect_passes(MOD_POSTFX_COMPOSITE, out, 2), 0);
    uintptr_t retired[4] = {};
    ASSERT_EQ(mod_gfx_take_retired(retired, 4), 1);
    EXPECT_EQ(retired[0], 0x7000u);
}

// Beta registers first at both points, yet it is beta's pass that goes. SCENE has A, a and B for
// two places, which leaves "Aa"; COMPOSITE has D and C for one place, which leaves "D". Collecting
// three times shows that the choice is stable while each point's warning appears once.
TEST_F(ModGfxTablesTest, OverCapacityWarnsOncePerPointAndDropsTheLastLoaded)
{
    pass(b, fb, MOD_POSTFX_SCENE, 0, 'B');
    pass(a, fa, MOD_POSTFX_SCENE, 0, 'A');
    pass(a, fa, MOD_POSTFX_SCENE, 1, 'a');
    pass(b, fb, MOD_POSTFX_COMPOSITE, 0, 'C');
    pass(a, fa, MOD_POSTFX_COMPOSITE, 0, 'D');
    std::string got;
    const std::string log = test_capture_stderr([&] {
        for (int i = 0; i < 3; i++) got += collected(MOD_POSTFX_SCENE, 2) + "|" + collected(MOD_POSTFX_COMPOSITE, 1) + ";";
    });
    EXPECT_EQ(got, "Aa|D;Aa|D;Aa|D;");
    // SCENE is point 1 in the log and COMPOSITE is point 0. The dropped number is enabled passes
    // minus capacity: 3 - 2 = 1 here and 2 - 1 = 1 below.
    EXPECT_EQ(occurrences(log, "postfx point 1: 3 enabled passes, the renderer runs 2 — the 1 lowest-priority pass(es) are dropped"),
              1)
        << log;
    EXPECT_EQ(occurrences(log, "postfx point 0: 2 enabled passes, the renderer runs 1 — the 1 lowest-priority pass(es) are dropped"),
              1)
        << log;
}

// ---- materials ----

TEST_F(ModGfxTablesTest, SelectorChecks)
{
    // The flag rows sit on either side of the limit: 31 sets all five known bits and passes, while
    // 32 is the first unknown one. A texture needs a channel that can reach textured terrain, so
    // channel -1 accepts it and channel 1 does not.
    struct Case {
        const char *what;
        MaterialSelector s;
        const char *line; // null: accepted
    } cases[] = {
        {"flags 32", sel(-1, -1, 32), "alpha: material: selector carries unknown flag bits 0x20"},
        {"old size", MaterialSelector{24, -1, -1, -1, -1, -1, 0}, "alpha: material: selector size 24, engine expects 28"},
        {"channel 10", sel(10), "alpha: material: unknown channel 10"},
        {"channel 0", sel(0), "alpha: material: unknown channel 0"},
        {"texture on the object channel", sel(1, 5),
         "alpha: material texture selector must be a terrain Tiledef id 0..127 on a textured path (got 5)"},
        {"texture 128", sel(2, 128), "(got 128)"},
        {"texture on untextured faces", sel(2, 5, MATERIAL_FLAG_UNTEXTURED), "(got 5)"},
        {"texture on the any channel", sel(-1, 5), nullptr},
        {"every flag", sel(2, -1, 31), nullptr},
    };
    for (const Case &c : cases) {
        int32_t h = 0;
        const std::string log = test_capture_stderr([&] { h = mod_material_register(a, &c.s, -1, fa, nullptr); });
        // A null line marks an accepted selector, so one comparison covers both outcomes. Accepted
        // rows must also log that they were armed.
        EXPECT_EQ(h >= 0, c.line == nullptr) << c.what << "\n" << log;
        if (c.line) EXPECT_TRUE(has(log, c.line)) << c.what << "\n" << log;
        else EXPECT_TRUE(has(log, "alpha: material selector armed (channel")) << log;
    }
    // The vertex handle comes before the fragment handle in the call, and each is checked for its
    // stage: a valid shader in the wrong position is refused.
    const MaterialSelector any = sel(-1);
    std::string log = test_capture_stderr([&] { EXPECT_EQ(mod_material_register(a, &any, -1, va, nullptr), -1); });
    EXPECT_TRUE(has(log, "alpha: material: bad frag handle")) << log;
    log = test_capture_stderr([&] { EXPECT_EQ(mod_material_register(a, &any, fa, fa, nullptr), -1); });
    EXPECT_TRUE(has(log, "alpha: material: bad vert handle")) << log;
    // -1 means no shader for that stage. One stage may be left out, but a material that replaces
    // neither has nothing to draw with.
    EXPECT_EQ(mod_material_register(a, &any, -1, -1, nullptr), -1);
    EXPECT_GE(mod_material_register(a, &any, va, -1, nullptr), 0) << "a vertex shader alone is a material";
    mod_render_pure_set(1);
    log = test_capture_stderr([&] { EXPECT_EQ(mod_material_register(a, &any, -1, fa, nullptr), -1); });
    mod_render_pure_set(0);
    EXPECT_TRUE(has(log, "alpha: material_register refused inside a present hook — register at entry")) << log;
}

TEST_F(ModGfxTablesTest, TheResolverPicksByTagAndPriority)
{
    // The channel is left open here, yet naming a texture still limits the material to textured
    // terrain. That is why class 5 on the object channel must not match, even though the number is
    // the same.
    const MaterialSelector t5 = sel(-1, 5);
    const int32_t m_t5 = mod_material_register(a, &t5, -1, fa, nullptr);
    ASSERT_GE(m_t5, 0);
    struct Case {
        const char *what;
        uint32_t tag;
        int32_t want;
    } texture_cases[] = {
        {"textured terrain, texture 5", terrain_tag(5), m_t5},
        {"textured terrain, texture 6", terrain_tag(6), -1},
        {"untextured terrain", terrain_tag(5, false), -1},
        {"object of class 5", object_tag(5), -1},
        {"terrain slot 0x1FF", terrain_tag(5, true, false, false, 0x1FF), -1},
        {"zero tag", 0, -1},
    };
    // The tag with slot 0x1FF matches by texture but resolves to nothing: a slot field of all ones
    // turns materials off for that draw. The object channel has the same rule with its wider
    // field, 0xFFF.
    for (const Case &c : texture_cases) EXPECT_EQ(material_resolve_draw(c.tag, nullptr), c.want) << c.what;

    // Two mods matching one draw: the later-loaded wins; within a mod the earlier.
    const MaterialSelector obj = sel(1, -1, 0, 7);
    // The registration order b1, a1, b2 separates the two rules. Beta loads later, so b1 wins over
    // a1, and b1 precedes b2 inside beta. Disabling winners one at a time then walks down the
    // order: b1, b2, a1, and finally -1 when alpha itself is switched off.
    const int32_t b1 = mod_material_register(b, &obj, -1, fb, nullptr);
    const int32_t a1 = mod_material_register(a, &obj, -1, fa, nullptr);
    const int32_t b2 = mod_material_register(b, &obj, -1, fb, nullptr);
    ASSERT_GE(b2, 0);
    EXPECT_EQ(material_resolve_draw(object_tag(7), nullptr), b1);
    EXPECT_EQ(material_resolve_draw(object_tag(8), nullptr), -1);
    EXPECT_EQ(material_resolve_draw(object_tag(7, 0xFFF), nullptr), -1);
    material_set_enabled(b, b1, 0);
    EXPECT_EQ(material_resolve_draw(object_tag(7), nullptr), b2);
    material_set_enabled(a, b2, 0); // any mod may switch a material
    EXPECT_EQ(material_resolve_draw(object_tag(7), nullptr), a1);
    __atomic_store_n(&a->enabled, 0u, __ATOMIC_RELEASE);
    EXPECT_EQ(material_resolve_draw(object_tag(7), nullptr), -1);
    __atomic_store_n(&a->enabled, 1u, __ATOMIC_RELEASE);

    // Face properties, other channels and the draw record.
    const MaterialSelector lp_env = sel(2, -1, MATERIAL_FLAG_TIER_LP | MATERIAL_FLAG_ENV_ANIM);
    const MaterialSelector untex = sel(2, -1, MATERIAL_FLAG_UNTEXTURED);
    const MaterialSelector sky = sel(6, -1, 0, -1, 3);
    const int32_t m_lp = mod_material_register(b, &lp_env, va, fb, nullptr);
    const int32_t m_un = mod_material_register(b, &untex, -1, fb, nullptr);
    const int32_t m_sky = mod_material_register(b, &sky, -1, fb, nullptr);
    Case face_cases[] = {
        {"low-poly animated face", terrain_tag(9, true, true, true), m_lp},
        {"low-poly still face", terrain_tag(9, true, true, false), -1},
        {"untextured face", terrain_tag(0, false), m_un},
        {"sky ident 3", other_tag(6, 3), m_sky},
        {"sky ident 4", other_tag(6, 4), -1},
    };
    for (const Case &c : face_cases) EXPECT_EQ(material_resolve_draw(c.tag, nullptr), c.want) << c.what;
    ModMaterialDraw d = {};
    ASSERT_EQ(material_resolve_draw(terrain_tag(9, true, true, true), &d), m_lp);
    // The vertex shader belongs to alpha and the material to beta: a handle from another mod is
    // usable, and the draw's owner is the mod that registered the material.
    EXPECT_NE(d.vert_spirv, nullptr);
    EXPECT_NE(d.frag_spirv, nullptr);
    EXPECT_STREQ(d.owner, "beta");
    // Pipeline slots start at zero, meaning that nothing has been built for them yet.
    for (uintptr_t *slot : d.slots) EXPECT_EQ(*slot, 0u);
}

TEST_F(ModGfxTablesTest, TerrainChoiceListAndLevels)
{
    const MaterialSelector plain = sel(2, 4);
    const MaterialSelector level3 = sel(-1, -1, MATERIAL_FLAG_TEXTURED, -1, -1, 3);
    const MaterialSelector cb_untex = sel(2, -1, MATERIAL_FLAG_UNTEXTURED);
    const MaterialSelector cb_t4 = sel(2, 4);
    // Both callback materials share this function, so their blocks hold the same sixteen bytes.
    // The instance check at the end of the test depends on that.
    auto params = [](const MaterialParamsQuery *, void *out, uint32_t) -> int32_t {
        memset(out, 1, 16);
        return 16;
    };
    const int32_t m_plain = mod_material_register(b, &plain, -1, fb, nullptr);
    const int32_t m_level = mod_material_register(a, &level3, -1, fa, nullptr);
    // The result is the handle plus one, which leaves 0 free to mean no material. Both materials
    // match texture 4, and beta's wins as the later-loaded.
    EXPECT_EQ(material_select_terrain(4, 0, 0), m_plain + 1);
    EXPECT_EQ(material_select_terrain(7, 0, 0), m_level + 1) << "no level class reported yet: any level";
    material_set_level_class(2);
    EXPECT_EQ(material_select_terrain(7, 0, 0), 0);
    material_set_level_class(3);
    EXPECT_EQ(material_select_terrain(7, 0, 0), m_level + 1);
    // The top bit asks for untextured faces. Nothing matches yet, because one material names a
    // texture and the other requires textured faces.
    EXPECT_EQ(material_select_terrain(0x80000000u, 0, 0), 0);
    const int32_t m_cb_untex = mod_material_register(a, &cb_untex, -1, fa, params);
    const int32_t m_cb_t4 = mod_material_register(a, &cb_t4, -1, fa, params);
    EXPECT_EQ(material_select_terrain(0x80000000u, 0, 0), m_cb_untex + 1);
    EXPECT_EQ(material_select_terrain(4, 0, 0), m_cb_t4 + 1) << "a callback material wins over a later-loaded plain one";
    int32_t list[8] = {};
    ASSERT_EQ(material_list_terrain(list, 8), 4);
    EXPECT_EQ(list[0], m_plain + 1);
    // Instance slots belong to a frame, so one has to be opened before any are requested.
    material_instances_begin_frame();
    const int32_t slot = material_terrain_instance(4);
    EXPECT_GE(slot, 1);
    EXPECT_EQ(material_terrain_instance(4), slot) << "once per frame";
    // Slots are shared only when both the material and the bytes agree. With bytes alone as the
    // key, the two materials would get the same slot and a draw could not tell which one it names.
    EXPECT_EQ(material_terrain_untextured_instance(), slot + 1) << "equal bytes of another material: a slot of its own";
}

TEST_F(ModGfxTablesTest, InstancesAreInternedUpToTheTable)
{
    static int32_t s_calls;
    auto same = [](const MaterialParamsQuery *q, void *out, uint32_t capacity) -> int32_t {
        s_calls++;
        EXPECT_EQ(q->size, 20u);
        EXPECT_EQ(q->kind, 1u);
        EXPECT_EQ(capacity, 256u);
        memset(out, 0x5A, 16);
        return 16;
    };
    // The block is the value itself, so each new value needs a new slot. A negative return
    // declines the draw even though bytes were already written to out.
    auto distinct = [](const MaterialParamsQuery *q, void *out, uint32_t) -> int32_t {
        memcpy(out, &q->value0, 4);
        return q->value0 < 0 ? -1 : 4;
    };
    const MaterialSelector c7 = sel(1, -1, 0, 7), c8 = sel(1, -1, 0, 8);
    ASSERT_GE(mod_material_register(a, &c7, -1, fa, same), 0);
    ASSERT_GE(mod_material_register(a, &c8, -1, fa, distinct), 0);
    EXPECT_TRUE(materials_have_callbacks());
    material_instances_begin_frame();
    const int32_t first = material_moby_instance(7, 100);
    // The callback ignores the value it is given, so 51 calls produce one distinct block. The
    // count of 2 is that slot plus slot 0, which is reserved for "no instance".
    for (int v = 0; v < 50; v++) EXPECT_EQ(material_moby_instance(7, v), first);
    EXPECT_EQ(material_instance_count(), 2);
    EXPECT_EQ(material_moby_instance(9, 1), 0) << "no material for class 9";
    EXPECT_EQ(material_moby_instance(8, -1), MOD_MATERIAL_NO_OBJECT_PARAMS) << "the callback declined";
    // Slot 1 is taken by the first callback and the declined call used none, so value 1 lands in
    // slot 2 and value 126 in slot 127. That fills all 128 entries, counting the reserved one.
    // Value 1000 then finds no room, while value 5 is still found in slot 6.
    for (int v = 1; v <= 126; v++) ASSERT_EQ(material_moby_instance(8, v), v + 1) << v;
    EXPECT_EQ(material_instance_count(), 128);
    EXPECT_EQ(material_moby_instance(8, 1000), MOD_MATERIAL_NO_OBJECT_PARAMS) << "the 128th distinct block";
    EXPECT_EQ(material_moby_instance(8, 5), 6) << "a known block still finds its slot";
    int32_t size = 0;
    const uint8_t *p = material_instance_params(first, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(p[15], 0x5A);
    // Slot 0 and slot 128, one past the end, both give null, and size is cleared rather than left
    // at its earlier 16.
    EXPECT_EQ(material_instance_params(0, &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(material_instance_params(128, &size), nullptr);
    // The draw of an instance slot names its material, callback or not.
    ModMaterialDraw d = {};
    // The slot in the tag leads straight to the material, here handle 0 as the first one
    // registered.
    EXPECT_EQ(material_resolve_draw(object_tag(7, (uint32_t)first), &d), 0);
    EXPECT_EQ(d.instance, first);
    EXPECT_EQ(material_resolve_draw(object_tag(7), nullptr), -1) << "callback materials only through their slots";
    // Opening a frame empties the table down to the reserved entry, so tags built with last
    // frame's slots stop resolving.
    material_instances_begin_frame();
    EXPECT_EQ(material_instance_count(), 1);
    EXPECT_EQ(material_resolve_draw(object_tag(7, (uint32_t)first), nullptr), -1) << "a slot of the last frame";
}

TEST_F(ModGfxTablesTest, DeferredSelectorsGenerationAndRemoval)
{
    const MaterialSelector t5 = sel(2, 5), t6 = sel(2, 6);
    const int32_t m = mod_material_register(a, &t5, -1, fa, nullptr);
    ASSERT_GE(m, 0);
    // Changing a selector is for the owner alone, unlike enabling, which any mod may do.
    std::string log = test_capture_stderr([&] { EXPECT_EQ(material_set_selector(b, m, &t6), -1); });
    EXPECT_TRUE(has(log, "beta: material 0 belongs to \"alpha\"")) << log;
    mod_render_pure_set(1);
    // Inside a present hook the change is accepted but only queued, so every draw of the current
    // frame sees the same selectors. material_apply_pending then makes the switch: texture 5 stops
    // matching and texture 6 starts.
    EXPECT_EQ(material_set_selector(a, m, &t6), 0);
    mod_render_pure_set(0);
    EXPECT_EQ(material_resolve_draw(terrain_tag(5), nullptr), m) << "not in the current frame";
    material_apply_pending();
    EXPECT_EQ(material_resolve_draw(terrain_tag(5), nullptr), -1);
    EXPECT_EQ(material_resolve_draw(terrain_tag(6), nullptr), m);

    // The generation moves only when the choice of terrain material could change. Parameters and
    // object materials leave it alone. The steps run in order on the same state, so "the same
    // level class" relies on the step before it having set 4.
    struct Step {
        const char *what;
        std::function<void()> change;
        bool changes;
    } steps[] = {
        {"disable a terrain material", [&] { material_set_enabled(a, m, 0); }, true},
        {"enable it again", [&] { material_set_enabled(a, m, 1); }, true},
        {"its parameters", [&] { const float f = 1; material_set_params(a, m, &f, 4); }, false},
        {"an object material", [&] { const MaterialSelector o = sel(1); mod_material_register(a, &o, -1, fa, nullptr); }, false},
        {"a new level class", [&] { material_set_level_class(4); }, true},
        {"the same level class", [&] { material_set_level_class(4); }, false},
        {"the mod stopped", [&] { materials_remove_mod("alpha"); }, true},
    };
    for (const Step &s : steps) {
        const uint32_t before = materials_generation();
        s.change();
        EXPECT_EQ(materials_generation() != before, s.changes) << s.what;
    }
    EXPECT_EQ(material_resolve_draw(terrain_tag(6), nullptr), -1);
    EXPECT_EQ(material_set_params(a, m, nullptr, 0), -1) << "a dead material";
    // The limit is 256 bytes and nothing is cut: 257 is refused and 256 is accepted.
    std::vector<uint8_t> big(257);
    const MaterialSelector any = sel(-1);
    const int32_t live = mod_material_register(b, &any, -1, fb, nullptr);
    EXPECT_EQ(material_set_params(b, live, big.data(), 257), -1);
    EXPECT_EQ(material_set_params(b, live, nullptr, 4), -1);
    EXPECT_EQ(material_set_params(b, live, big.data(), 256), 0);
}

TEST_F(ModGfxTablesTest, SnapshotsKeepTheirFramesParameters)
{
    const MaterialSelector t = sel(2);
    const int32_t m = mod_material_register(a, &t, -1, fa, nullptr);
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    material_set_params(a, m, red, sizeof red);
    // Copies the red parameters into the frame's instance table, so the capture that follows has
    // them to keep.
    material_instances_begin_frame();
    auto snap = std::make_unique<MaterialSnapshot>();
    EXPECT_EQ(material_snapshot_capture(snap.get()), 1);
    material_set_params(a, m, blue, sizeof blue);
    material_instances_begin_frame();
    // From here the resolver, the instance parameters and the terrain list all answer from the
    // snapshot, although the live table already holds blue. Passing null later returns them to the
    // live state.
    material_use_snapshot(snap.get());
    ModMaterialDraw d = {};
    ASSERT_EQ(material_resolve_draw(terrain_tag(3), &d), m);
    int32_t size = 0;
    const uint8_t *p = material_instance_params(d.instance, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, red, sizeof red), 0) << "the snapshot's parameters";
    int32_t list[4] = {};
    EXPECT_EQ(material_list_terrain(list, 4), 1);
    material_use_snapshot(nullptr);
    ASSERT_EQ(material_resolve_draw(terrain_tag(3), &d), m);
    p = material_instance_params(d.instance, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, blue, sizeof blue), 0) << "the live parameters";
}

TEST_F(ModGfxTablesTest, ManifestRowsBecomeMaterials)
{
    test_write_file(std::string(a->folder) + "/shaders/row.frag", solid_frag(0, 0, 1));
    ManifestMaterialRow rows[3] = {};
    snprintf(rows[0].frag, sizeof rows[0].frag, "shaders/row.frag");
    rows[0].channel = 2;
    // The rows start zeroed, and 0 would be a real ident, class or level; -1 is what leaves them
    // open.
    rows[0].ident = rows[0].klass = rows[0].level = -1;
    rows[0].texture = 9;
    rows[0].params[0] = 0.5f;
    rows[0].param_count = 1;
    rows[0].enabled = 1;
    rows[1] = rows[0];
    snprintf(rows[1].frag, sizeof rows[1].frag, "shaders/missing.frag");
    rows[2] = rows[0];
    rows[2].texture = 10;
    rows[2].enabled = 0;
    mod_vec_init(&a->materials, sizeof(ManifestMaterialRow), 4, nullptr, 0);
    // The push returns room for one new element, which is filled by the assignment.
    for (const ManifestMaterialRow &r : rows) *(ManifestMaterialRow *)mod_vec_push(&a->materials) = r;
    const std::string log = test_capture_stderr([&] { mod_materials_build_rows(a); });
    // The rows are released before the checks, so the materials must work without them.
    mod_vec_free(&a->materials);
    EXPECT_TRUE(has(log, "alpha: [[material]] frag \"shaders/missing.frag\" failed to build — row skipped")) << log;
    // Handle 0 is the first row: the row that fails to build does not stop the others. The third
    // row differs in its texture and in being disabled.
    EXPECT_EQ(material_resolve_draw(terrain_tag(9), nullptr), 0);
    EXPECT_EQ(material_resolve_draw(terrain_tag(10), nullptr), -1) << "enabled = false";
    material_instances_begin_frame();
    ModMaterialDraw d = {};
    material_resolve_draw(terrain_tag(9), &d);
    int32_t size = 0;
    const uint8_t *p = material_instance_params(d.instance, &size);
    // Stops the test before the copy below if there is no block; one float parameter is four
    // bytes.
    ASSERT_EQ(size, 4);
    float f = 0;
    memcpy(&f, p, 4);
    EXPECT_EQ(f, 0.5f);
}

} // namespace
