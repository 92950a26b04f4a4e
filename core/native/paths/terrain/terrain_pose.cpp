// core/native/paths/terrain/terrain_pose.cpp: the free camera's sweep and top-down poses.
#include "core/native/paths/terrain/terrain_pose.h"
#include "core/native/game_profile.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>

// Builds two free-camera poses from the terrain held in guest memory. A pose request runs
// level_bounds, which walks the sector table and widens a set of bounds vertex by vertex; with no
// usable vertex the request returns 0 before writing its output. The sweep pose is then plain
// geometry on those bounds. The top-down pose needs the centre from that first walk before it can
// measure heights, so it walks the table a second time. Work is done in terrain units as doubles
// and multiplied by 16 at the end.
static const double ANGLE_UNITS_PER_RADIAN = 651.8986469044033; // 4096 / 2 pi
static const double POSE_CLEARANCE = 64.0; // terrain units above the highest vertex
static const double HALF_SCREEN_X = 244.0; // pixels from the centre a vertex may reach
static const double HALF_SCREEN_Y = 100.0;
static const double TOPDOWN_MARGIN = 1.02;
static const double TOPDOWN_CEILING = 30000.0; // terrain units: the frustum's reach
static const int32_t TOPDOWN_CEILING_WORLD = 480000;
static const int32_t TOPDOWN_PITCH = 992;

void terrain_native_vertex_bounds(CPUState *cpu, uint32_t addr, uint32_t count, int zshift,
                                  uint32_t ox, uint32_t oy, uint32_t oz, TerrainPoseBounds *b,
                                  TerrainPoseFit *fit)
{
    const GameProfile &gp = game_profile();
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t w = cpu->read32(cpu, addr + 4 * i);
        int32_t z = (int32_t)(w & 0x3FF);
        // The profile supplies both shift amounts; the mask keeps them within 0..31, the range in
        // which shifting a 32-bit value is defined. With a left shift of 3, a stored z of 100
        // becomes 800.
        z = zshift ? z >> (gp.terrain_z_sar & 31)
                   : (int32_t)((uint32_t)z << (gp.terrain_z_shl & 31));
        const double X = (double)ox + (double)(w >> 21);
        const double Y = (double)oy + (double)((w >> 10) & 0x7FF);
        const double Z = (double)oz + z;
        if (b) {
            b->min_x = fmin(b->min_x, X);
            b->max_x = fmax(b->max_x, X);
            b->min_y = fmin(b->min_y, Y);
            b->max_y = fmax(b->max_y, Y);
            b->max_z = fmax(b->max_z, Z);
        }
        if (fit) {
            // A vertex dx from the centre projects to dx * distance / (height - Z) pixels, so
            // solving for the screen limit gives the height it needs. With dx 2440, distance 400
            // and Z 50, the x term asks for 2440 * 400 / 244 + 50 = 4050.
            const double h = fmax(fabs(X - fit->centre_x) * fit->distance / HALF_SCREEN_X,
                                  fabs(Y - fit->centre_y) * fit->distance / HALF_SCREEN_Y) +
                             Z;
            if (h > fit->height) fit->height = h;
        }
    }
}

// Every vertex of the sector table: the sectors walked, 0 when the table is absent or its count
// lies outside 1..1024.
static uint32_t sector_walk(CPUState *cpu, TerrainPoseBounds *b, TerrainPoseFit *fit)
{
    const GameProfile &gp = game_profile();
    if (!gp.terrain_sectors || !gp.terrain_sector_count) return 0;
    const uint32_t table = terrain_native_pointer(cpu->read32(cpu, gp.terrain_sectors));
    const uint32_t count = cpu->read32(cpu, gp.terrain_sector_count);
    if (!table || count < 1 || count > TERRAIN_MAX_SECTORS) return 0;
    uint32_t walked = 0;
    for (uint32_t s = 0; s < count; s++) {
        const uint32_t sector = terrain_native_sector_at(cpu, table, s);
        if (!sector) continue;
        const uint32_t w4 = cpu->read32(cpu, sector + 4), w8 = cpu->read32(cpu, sector + 8);
        const uint32_t w12 = cpu->read32(cpu, sector + 12), w16 = cpu->read32(cpu, sector + 16);
        const uint32_t w20 = cpu->read32(cpu, sector + 20);
        const int zshift = gp.terrain_zshift_select && (w4 & gp.terrain_zshift_select);
        const uint32_t ox = w8 >> 16, oy = w8 & 0xFFFF, oz = w12 >> 16;
        const uint32_t lp = sector + TERRAIN_HEADER_BYTES;
        terrain_native_vertex_bounds(cpu, lp, w16 & 0xFF, zshift, ox, oy, oz, b, fit);
        // The second vertex list starts as many words after the first as the top byte of w20 says.
        terrain_native_vertex_bounds(cpu, lp + 4 * (w20 >> 24), w20 & 0xFF, zshift, ox, oy, oz, b,
                                     fit);
        walked++;
    }
    return walked;
}

static int level_bounds(CPUState *cpu, TerrainPoseBounds *b)
{
    *b = {1e18, -1e18, 1e18, -1e18, -1e18};
    // The inverted starting bounds survive when the sectors walked hold no vertices, so min_x >
    // max_x also counts as no terrain.
    return sector_walk(cpu, b, nullptr) != 0 && b->min_x <= b->max_x;
}

int terrain_native_sweep_pose(CPUState *cpu, int32_t n, FreecamPose *out)
{
    TerrainPoseBounds b;
    if (!level_bounds(cpu, &b)) return 0;
    // For x from 0 to 1000 the two viewpoints lie at 200 and 800.
    const double hx = (b.max_x - b.min_x) * 0.3, hy = (b.max_y - b.min_y) * 0.3;
    const double cx = (b.min_x + b.max_x) * 0.5, cy = (b.min_y + b.max_y) * 0.5;
    static const int SX[4] = {-1, 1, 1, -1}, SY[4] = {-1, -1, 1, 1};
    // Masking wraps the index both ways: n = 3 looks from corner 3 to corner 0, and n = -1 acts as
    // 3.
    const int from = n & 3, to = (n + 1) & 3;
    const double camera_x = cx + SX[from] * hx, camera_y = cy + SY[from] * hy;
    const double target_x = cx + SX[to] * hx, target_y = cy + SY[to] * hy;
    // Corner 0 to 1 gives yaw 0, 1 to 2 a quarter turn of about 1024 units, and 3 to 0 about
    // -1024.
    const double yaw = atan2(target_y - camera_y, target_x - camera_x);
    out->x = (int32_t)(camera_x * 16);
    out->y = (int32_t)(camera_y * 16);
    out->z = (int32_t)((POSE_CLEARANCE + b.max_z) * 16);
    out->yaw = (int16_t)(int32_t)(yaw * ANGLE_UNITS_PER_RADIAN);
    out->pitch = 0;
    return 1;
}

int terrain_native_topdown_pose(CPUState *cpu, FreecamPose *out)
{
    NativeCamera cam, console;
    path_camera_snapshot(cpu, &cam);
    path_camera_copy(&cam, &console);
    const double distance = console.eff_h < 1 ? 400.0 : console.eff_h;
    TerrainPoseBounds b;
    if (!level_bounds(cpu, &b)) return 0;
    TerrainPoseFit fit;
    fit.centre_x = (b.min_x + b.max_x) * 0.5;
    fit.centre_y = (b.min_y + b.max_y) * 0.5;
    fit.distance = distance;
    // This seed is a floor: the second walk can raise the height but not lower it.
    fit.height = POSE_CLEARANCE + b.max_z;
    sector_walk(cpu, nullptr, &fit);
    // A fitted height of 10000 becomes 10200, stored as 163200.
    const double f = TOPDOWN_MARGIN * fit.height;
    int32_t z;
    if (f > TOPDOWN_CEILING) {
        fprintf(stderr,
                "[terrain] topdown pose height clamped (%d -> 30000 world/16): level too wide for "
                "the .s frustum ceiling \u2014 edges may crop\n",
                (int)f);
        z = TOPDOWN_CEILING_WORLD;
    } else {
        z = (int32_t)(f * 16);
    }
    out->x = (int32_t)(fit.centre_x * 16);
    out->y = (int32_t)(fit.centre_y * 16);
    out->z = z;
    out->yaw = 0;
    out->pitch = TOPDOWN_PITCH;
    return 1;
}
