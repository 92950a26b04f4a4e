// core/ui/freecam.h: the free camera: while engaged it replaces the game's camera routine and
// writes its own position and angles into the game's camera every tick (so it changes guest
// memory, unlike the camera lock). It teleports the hero to the camera, places the hero from the
// environment, flies scripted paths, drifts and spins, and takes the terrain's named poses.
// The host side (toggles, input, mouse, speed, teleport, movie lock) is any thread; the guest
// side runs on the game fiber.
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;

struct CPUState;

// This frame's flight input, each value -1..1 (the host fills it from the keys).
struct FreecamInput {
    float forward, strafe, up, look_yaw, look_pitch;
};

// ---- Host side ----
int freecam_active(void);
// Bumped by every engage and disengage. Any thread.
uint32_t freecam_generation(void);
// Engages or releases at the user's request (key, menu, setting); returns the new state.
// Engaging under the movie lock is refused (0), and so is engaging in a game that has run a
// while without entering its camera routine: "engage refused: this game has no camera routine".
int freecam_toggle(void);
// 1 when the last engage was refused, or an engage released, for want of the camera routine
// (the caller's notification then says freecam_no_routine_text instead of the new state).
int freecam_routine_missing(void);
const char *freecam_no_routine_text(void);
// Set while a movie replays or records: free-camera input is not part of a movie.
void freecam_set_movie_lock(int on);
int freecam_movie_lock(void);
void freecam_set_input(const FreecamInput *input);
FreecamInput freecam_get_input(void);
// Relative mouse motion, summed atomically (zero deltas skipped).
void freecam_add_mouse(int64_t dx, int64_t dy);
void freecam_mouse_totals(int64_t *x, int64_t *y);
// The mouse-look scale (1.0 until set); negative values are ignored.
void freecam_set_mouse_sensitivity(float scale);
float freecam_mouse_sensitivity(void);
// Only while engaged; taken (and cleared) by the next camera routine call.
void freecam_request_teleport(void);
int freecam_take_teleport(void);
// The speed step 0..4 (starts 2); dir > 0 one up, dir < 0 one down.
int freecam_speed_step(void);
void freecam_step_speed(int dir);
// Where "mouse apply" lines go (the host's mouse probe; null: nowhere).
typedef void (*FreecamProbeFn)(const char *name, const char *format, ...);
void freecam_set_mouse_probe(FreecamProbeFn probe);

// ---- The game's side: one record of addresses and operations per game ----
struct FreecamPose;
struct FreecamOps {
    int angle_bits; // 16, or 12 (both angles wrapped to signed 12-bit values)
    int32_t yaw_offset, yaw_sign, pitch_sign; // yaw used = offset + sign x local yaw
    int32_t pitch_limit;
    int wait_ready;                  // 1: calls pass through until the game-ready test holds
    uint32_t camera_routine;         // replaced while engaged
    uint32_t suppressed_routine;     // skipped while engaged
    const uint32_t *suppressed_list; // more of them, zero-terminated (null: none)
    uint32_t hero_position[3];
    uint32_t hero_position_copy; // three words; 0: none
    uint32_t hero_facing;        // 12 bits; 0: the game has none located
    uint32_t hero_heading;       // a byte; 0: none
    uint32_t level_word;
    // Null operations are skipped with a line.
    int (*game_ready)(CPUState *cpu);
    void (*release_camera)(CPUState *cpu);
    void (*reset_player)(CPUState *cpu);
    int (*in_level)(CPUState *cpu);
    void (*place_camera)(CPUState *cpu);
    int (*named_pose)(CPUState *cpu, const char *name, FreecamPose *out);
    // 1 when name is one named_pose serves (once the game can): a path or pose naming anything
    // else is refused with a line at once. Null: every name is tried.
    int (*pose_name)(const char *name);
};
// This game's record, and the one in use (null puts this game's back).
const FreecamOps *freecam_game_ops(void);
void freecam_set_ops(const FreecamOps *ops);
// This game's operations.
int freecam_game_ready(CPUState *cpu);
int freecam_game_in_level(CPUState *cpu);
void freecam_game_release_camera(CPUState *cpu);
void freecam_game_reset_player(CPUState *cpu);
void freecam_game_place_camera(CPUState *cpu);
// The terrain's two pose functions (the program registers the native paths' own; null or a
// null entry: that pose fails).
struct FreecamTerrainPoses {
    int (*topdown)(CPUState *cpu, FreecamPose *out);
    int (*sweep)(CPUState *cpu, int32_t corner, FreecamPose *out);
};
void freecam_set_terrain_poses(const FreecamTerrainPoses *poses);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void freecam_terrain_poses_idle_entries(OpsIdleList *out);
// "topdown", or "sweep" with no more or decimal digits after it (the corner, taken round the
// four corners): the terrain's pose; 0 for anything else. freecam_game_pose_name: 1 for those
// names, else 0.
int freecam_game_named_pose(CPUState *cpu, const char *name, FreecamPose *out);
int freecam_game_pose_name(const char *name);

// ---- Guest side (game fiber) ----
// The two guest routines the camera places the hero with are reached by address through
// this (null: the game module's trampolines). Tests only.
typedef void (*FreecamGuestCall)(CPUState *cpu, uint32_t addr);
void freecam_set_guest_call_for_tests(FreecamGuestCall call);
// For the override hook: 1 when the free camera handled the call to addr (the game's routine
// must not run), 0 to let it run.
int freecam_update(CPUState *cpu, uint32_t addr);
// Once a tick: counts ticks for the camera routine's watch. An engage the game has not answered
// with a camera routine entry within the wait is released with the refusal line (and, engaged
// by the user, its notification); an environment request still waiting says so once.
void freecam_tick(CPUState *cpu);
// Once-per-run environment steps, called every tick until done.
void freecam_init_from_env(CPUState *cpu);
void player_pose_from_env(CPUState *cpu);
// -1 when the game is not ready, -2 outside a level, else 0 with the hero's position, facing
// (12 bits; -1 when the game has none located) and the level word.
int player_pose_read(CPUState *cpu, int32_t *x, int32_t *y, int32_t *z, int32_t *facing,
                     uint32_t *level);
void freecam_capture_camera(CPUState *cpu);
void freecam_write_camera(CPUState *cpu);
void freecam_place_player(CPUState *cpu, int32_t x, int32_t y, int32_t z, int32_t yaw,
                          int with_facing, int with_camera);
// Up to 5 signed decimal integers (saturated at the 32-bit range); the count read.
int parse_int_list(const char *text, int32_t values[5]);
// The flight path's waypoint count (0: none armed) and its longest waypoint name. Tests.
int freecam_path_for_tests(size_t *longest_name);
// The current camera copy (x, y, z, yaw, pitch). Tests.
void freecam_camera_copy(int32_t out[5]);
// Tests: forgets the state and the environment reads.
void freecam_reset_for_tests(void);
