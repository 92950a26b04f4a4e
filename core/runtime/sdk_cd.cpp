// core/runtime/sdk_cd.cpp: the SDK's CD-ROM calls, answered from the disc image through
// RefCore's LIBCD. Every read happens at once; when it completes is the read completion's
// decision, except for a read the image fails, which ends at once with the disc error. The
// game's own CD library state block is kept as the real library would leave it, music streams
// start and stop here, and a read into the overlay window switches the compiled overlay
// (through the table the program registers). The mod services' table lives here too, with its
// idle answers.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/runtime/cd_internal.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx_cd.h"
#include "refcore/refx_xa.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "thunks";

enum : uint32_t {
    MODE_SIZE = 0x20,
    MODE_RT = 0x40,
    CMD_NOP = 0x01,
    CMD_SETLOC = 0x02,
    CMD_READN = 0x06,
    CMD_STOP = 0x08,
    CMD_PAUSE = 0x09,
    CMD_SETFILTER = 0x0D,
    CMD_SETMODE = 0x0E,
    CMD_GETLOCL = 0x10,
    CMD_GETLOCP = 0x11,
    CMD_SEEKL = 0x15,
    CMD_SEEKP = 0x16,
    CMD_READS = 0x1B,
    DRIVE_SECTOR_ROW = 1, // interrupt kind of a delivered sector
    RAW_SECTOR = 2352,
    SYNC_LOG_PERIOD = 4194304,
};

// Simulation thread. The position answer and the counters live only for the run.
struct SdkCd {
    uint8_t *bounce; // malloc'd, grown, never shrunk
    uint64_t bounce_bytes;
    int mode_seen; // the exit summary is registered
    int pos_known;
    uint8_t pos_answer[8];
    uint32_t stream_starts, mode_rt_cleared, reads_rt_clear;
    uint32_t sync_calls;
    uint32_t guard_frame, guard_count;
    uint32_t poll_vblank; // the reference VBLANK of the last CdSync poll that waited
    int poll_noted;
    int speculative_tick; // run-ahead or a rewind replay runs frames that will be rolled back
};
static SdkCd s_sd;

void cd_set_speculative_tick(int on) { s_sd.speculative_tick = on != 0; }

// ---- The game module's overlay switch: none without a module ----

static void no_overlay(uint32_t) {}
static const CdOverlayOps NO_OVERLAY = {no_overlay};
static CdOverlayOps s_overlay = NO_OVERLAY; // the registered table

void cd_overlay_set_ops(const CdOverlayOps *ops)
{
    s_overlay.recomp_call_set_active_overlay_by_magic =
        ops && ops->recomp_call_set_active_overlay_by_magic
            ? ops->recomp_call_set_active_overlay_by_magic
            : no_overlay;
}

// ---- The mod services: no mod runs, no pack caches keys and no override plays ----

static const char *no_tag(void)
{
    return "";
}
static void no_reset(void) {}
static void no_range(uint32_t, uint32_t) {}
static void no_volume(float) {}
static int no_track(int, uint32_t)
{
    return 0;
}
static int no_named(const char *, uint32_t)
{
    return 0;
}
static void no_sector(uint32_t) {}
static void no_overlay_read(uint8_t *, uint32_t) {}
static const char *no_level(int, double *loop_seconds)
{
    if (loop_seconds) *loop_seconds = 0.0;
    return nullptr;
}
static void no_pitch_query(SfxVoicePitchQuery) {}
static void no_name_query(SfxSoundNameQuery) {}
static void no_alias_resolver(SfxAliasResolver) {}
static const char *no_owner(uint32_t *)
{
    return nullptr;
}
static const ModServices NO_MODS = {
    .mods_modset_tag = no_tag,
    .sfxpack_reset_cache = no_reset,
    .sfxpack_invalidate_range = no_range,
    .sfxpack_set_voice_pitch_query = no_pitch_query,
    .sfxpack_set_sound_name_query = no_name_query,
    .sfx_set_alias_resolver = no_alias_resolver,
    .musicwav_set_volume = no_volume,
    .musicwav_start_track = no_track,
    .musicwav_start_named = no_named,
    .musicwav_stop = no_reset,
    .musicwav_pump_if_active = no_reset,
    .wadmod_setloc = no_sector,
    .wadmod_overlay_read = no_overlay_read,
    .custom_level_music = no_level,
    .mod_override_current_owner = no_owner,
};
static ModServices s_mods = NO_MODS; // the registered table, filled by mods_services_set_ops

void mods_services_set_ops(const ModServices *ops)
{
    s_mods = NO_MODS;
    if (!ops) return;
    ops_take(&s_mods.mods_modset_tag, ops->mods_modset_tag);
    ops_take(&s_mods.sfxpack_reset_cache, ops->sfxpack_reset_cache);
    ops_take(&s_mods.sfxpack_invalidate_range, ops->sfxpack_invalidate_range);
    ops_take(&s_mods.sfxpack_set_voice_pitch_query, ops->sfxpack_set_voice_pitch_query);
    ops_take(&s_mods.sfxpack_set_sound_name_query, ops->sfxpack_set_sound_name_query);
    ops_take(&s_mods.sfx_set_alias_resolver, ops->sfx_set_alias_resolver);
    ops_take(&s_mods.musicwav_set_volume, ops->musicwav_set_volume);
    ops_take(&s_mods.musicwav_start_track, ops->musicwav_start_track);
    ops_take(&s_mods.musicwav_start_named, ops->musicwav_start_named);
    ops_take(&s_mods.musicwav_stop, ops->musicwav_stop);
    ops_take(&s_mods.musicwav_pump_if_active, ops->musicwav_pump_if_active);
    ops_take(&s_mods.wadmod_setloc, ops->wadmod_setloc);
    ops_take(&s_mods.wadmod_overlay_read, ops->wadmod_overlay_read);
    ops_take(&s_mods.custom_level_music, ops->custom_level_music);
    ops_take(&s_mods.mod_override_current_owner, ops->mod_override_current_owner);
}

void mods_services_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, mods_modset_tag);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, sfxpack_reset_cache);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, sfxpack_invalidate_range);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, sfxpack_set_voice_pitch_query);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, sfxpack_set_sound_name_query);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, sfx_set_alias_resolver);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, musicwav_set_volume);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, musicwav_start_track);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, musicwav_start_named);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, musicwav_stop);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, musicwav_pump_if_active);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, wadmod_setloc);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, wadmod_overlay_read);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, custom_level_music);
    OPS_IDLE_NOTE(out, s_mods, NO_MODS, mod_override_current_owner);
}

const ModServices *mods_services(void)
{
    return &s_mods;
}

// The program's guest RAM and last-command word, for RefCore and the read completion.
static void attach(void)
{
    RefX_CD_SetGuestMemory(psx_ram_base(), PSX_RAM_BYTES, 0x80000000u);
    cd_last_command_sink(RefX_CD_SetLastCom);
}

static void status_set(uint8_t v)
{
    cd_block_write(CD_BLOCK_STATUS, v);
}

static void exit_summary(void)
{
    tindrel_logf(TD_LOG_INFO, "music",
                 "summary: stream_starts=%u mode_rt_cleared=%u reads_rt_clear=%u spu_resyncs=%u "
                 "spu_head_bound_breaks=%u",
                 s_sd.stream_starts, s_sd.mode_rt_cleared, s_sd.reads_rt_clear, 0u, 0u);
}

static void mode_set(uint8_t m)
{
    CdThunk *t = cd_thunk();
    if (!s_sd.mode_seen) {
        s_sd.mode_seen = 1;
        atexit(exit_summary);
    }
    if ((t->cd_mode & MODE_RT) && !(m & MODE_RT)) s_sd.mode_rt_cleared++;
    t->cd_mode = m;
    cd_block_write(CD_BLOCK_MODE, m);
}

// The four parameter bytes at a guest pointer; null when the pointer is 0.
static const uint8_t *read_param(CPUState *cpu, uint32_t addr, uint8_t out[4])
{
    if (!addr) return nullptr;
    for (uint32_t i = 0; i < 4; i++)
        out[i] = (uint8_t)cpu->read8(cpu, addr + i);
    return out;
}

static void stop_music(void)
{
    if (RefX_XA_IsPlaying()) RefX_XA_Stop();
    s_mods.musicwav_stop();
}

// The drive model's answer to a command: status byte and event B, else the idle status.
static void drive_status(uint8_t c)
{
    uint8_t resp[16];
    uint32_t count = 0;
    if (cdrom_drive_query(c, resp, &count) && count > 0) {
        status_set(resp[0]);
        uint32_t record, vblank;
        cdrom_last_answer(&record, &vblank);
        cdsched_event_b_set(record, vblank);
        return;
    }
    status_set(cd_thunk()->cd_streaming ? CD_STATUS_STREAMING : CD_STATUS_IDLE);
}

static int start_stream(CPUState *cpu, const uint8_t *p)
{
    CdThunk *t = cd_thunk();
    int32_t s = t->setloc_sector;
    if (p && !RefX_CD_CheckedSector(p, &s)) {
        tindrel_logf(TD_LOG_WARN, TAG, "ReadS at %02X:%02X:%02X refused: not on the disc", p[0],
                     p[1], p[2]);
        return 0;
    }
    t->cd_streaming = 1;
    if (!(t->cd_mode & MODE_RT)) {
        s_sd.reads_rt_clear++;
        return 0;
    }
    const uint32_t vbl = tindrel_vbl.load(std::memory_order_relaxed);
    t->music_start_sector = (uint32_t)s;
    t->music_start_vbl = vbl;
    const GameMusicAnswer music = cd_game_hooks()->music_lookup(cpu, (uint32_t)s, s_sd.speculative_tick);
    // Frames that will be rolled back start no music: the committed frame starts it again.
    if (s_sd.speculative_tick) return 1;
    const int track = music.track;
    const char *song = music.song;
    s_sd.stream_starts++;
    tindrel_logf(TD_LOG_INFO, "music", "stream start: track %d LBA %d chan %d vbl %d", track,
                 (int)s, (int)t->xa_filter_channel, (int)vbl);
    const int plays = (song && s_mods.musicwav_start_named(song, (uint32_t)s)) ||
                      s_mods.musicwav_start_track(track, (uint32_t)s);
    if (plays) {
        if (RefX_XA_IsPlaying()) RefX_XA_Stop();
    } else {
        s_mods.musicwav_stop();
        RefX_XA_Play(s, (int)t->xa_filter_file, (int)t->xa_filter_channel);
    }
    return 1;
}

// The command pre-handler: 1 when the command was answered here.
static int pre_handle(CPUState *cpu, uint8_t c, const uint8_t *p)
{
    CdThunk *t = cd_thunk();
    cd_last_command_set(c);
    if (c != CMD_GETLOCL && c != CMD_GETLOCP) drive_status(c);
    if (p && (c == CMD_READN || c == CMD_SEEKL || c == CMD_SEEKP || c == CMD_READS))
        for (uint32_t i = 0; i < 4; i++)
            cd_block_write(CD_BLOCK_PARAMS + i, p[i]);
    switch (c) {
    case CMD_NOP:
        return 1;
    case CMD_SETLOC: {
        int32_t sector;
        if (p && RefX_CD_CheckedSector(p, &sector)) {
            t->setloc_sector = sector;
            for (uint32_t i = 0; i < 4; i++)
                cd_block_write(CD_BLOCK_PARAMS + i, p[i]);
            cd_game_hooks()->seek(p);
        }
        return 0;
    }
    case CMD_READN:
    case CMD_STOP:
    case CMD_PAUSE:
        if (!s_sd.speculative_tick) stop_music();
        t->cd_streaming = 0;
        if (c != CMD_READN) status_set(CD_STATUS_IDLE);
        return 0;
    case CMD_SETFILTER:
        if (p) t->xa_filter_file = p[0], t->xa_filter_channel = p[1];
        return 0;
    case CMD_SETMODE:
        mode_set(p ? p[0] : 0);
        return 1;
    case CMD_READS:
        return start_stream(cpu, p);
    default:
        return 0;
    }
}

// Reaches the drive's pending answer under a schedule, then shows its status.
static void status_point(CPUState *cpu, const char *label)
{
    const uint32_t vblank = cdsched_event_b_vblank();
    if (!vblank) return;
    const CdScheduleOps *s = cd_sched();
    if (s->active() && s->ref_vblank() < vblank) s->advance_to_vbl(cpu, vblank, label);
    cdsched_event_b_clear();
    status_set(cdrom_last_status());
}

extern "C" void psyq_CdInit(CPUState *cpu)
{
    attach();
    const int rc = CdInit();
    tindrel_logf(TD_LOG_INFO, TAG, "CdInit -> %d", rc);
    cdrom_set_image_sectors(RefX_CD_FrameCount());
    status_set(CD_STATUS_IDLE);
    cpu->gpr[2] = (uint32_t)rc;
}

extern "C" void psyq_CdControl(CPUState *cpu)
{
    attach();
    const uint8_t c = (uint8_t)cpu->gpr[4];
    tindrel_logf(TD_LOG_INFO, TAG, "CdControl com=0x%02X param=0x%08X result=0x%08X", c,
                 cpu->gpr[5], cpu->gpr[6]);
    uint8_t buf[4];
    const uint8_t *p = read_param(cpu, cpu->gpr[5], buf);
    cpu->gpr[2] = pre_handle(cpu, c, p) ? 1u : (uint32_t)CdControl(c, p);
    status_point(cpu, "CdControl");
}

extern "C" void psyq_CdControlB(CPUState *cpu)
{
    attach();
    const uint8_t c = (uint8_t)cpu->gpr[4];
    uint8_t buf[4];
    const uint8_t *p = read_param(cpu, cpu->gpr[5], buf);
    cpu->gpr[2] = pre_handle(cpu, c, p) ? 1u : (uint32_t)CdControlB(c, p);
    status_point(cpu, "CdControlB");
}

extern "C" void psyq_CdControlF(CPUState *cpu)
{
    attach();
    const uint8_t c = (uint8_t)cpu->gpr[4];
    tindrel_logf(TD_LOG_DEBUG, TAG, "CdControlF com=0x%02X param=0x%08X", c, cpu->gpr[5]);
    if (c == CMD_GETLOCP) {
        cd_last_command_set(CMD_GETLOCP);
        uint8_t resp[16];
        uint32_t count = 0;
        s_sd.pos_known = cdrom_drive_query(CMD_GETLOCP, resp, &count) && count == 8;
        if (s_sd.pos_known) memcpy(s_sd.pos_answer, resp, 8);
        cpu->gpr[2] = 0;
        return;
    }
    uint8_t buf[4];
    const uint8_t *p = read_param(cpu, cpu->gpr[5], buf);
    cpu->gpr[2] = pre_handle(cpu, c, p) ? 1u : (uint32_t)CdControlF(c, p);
}

// Reads the sectors into the bounce buffer; null when it cannot grow.
static uint8_t *bounce(uint64_t bytes)
{
    if (bytes > s_sd.bounce_bytes) {
        uint8_t *grown = (uint8_t *)realloc(s_sd.bounce, (size_t)bytes);
        if (!grown) return nullptr;
        s_sd.bounce = grown;
        s_sd.bounce_bytes = bytes;
    }
    memset(s_sd.bounce, 0, (size_t)bytes);
    return s_sd.bounce;
}

// The drive model's rows for a ReadN: the acknowledge's status, event A, the sector rows.
static void read_rows(void)
{
    cdsched_stage_rows_clear();
    uint8_t resp[16];
    uint32_t count = 0;
    if (!cdrom_drive_query(CMD_READN, resp, &count)) return;
    if (count > 0) status_set(resp[0]);
    CdDriveRow row;
    for (uint32_t i = 1; cdrom_drive_row(i, &row); i++) {
        if (i == 1) cdsched_event_a_set(row.record, row.vblank, row.status);
        if (row.kind == DRIVE_SECTOR_ROW) cdsched_stage_row_add(row.record, row.vblank);
    }
}

extern "C" void psyq_CdRead(CPUState *cpu)
{
    attach();
    const int32_t n = (int32_t)cpu->gpr[4];
    const uint32_t b = cpu->gpr[5];
    const uint8_t m = (uint8_t)cpu->gpr[6];
    tindrel_logf(TD_LOG_INFO, TAG,
                 "CdRead sectors=%d buf=0x%08X mode=0x%02X ra=0x%08X hit=%u vbl=%d", (int)n, b, m,
                 cpu->gpr[31], psx_anchor_hit_count(),
                 (int)tindrel_vbl.load(std::memory_order_relaxed));
    // Sizes in 64 bits: a count near 2^31 must not wrap the byte total.
    const int64_t at = RefX_CD_LocToSector(nullptr);
    const int64_t frames = RefX_CD_FrameCount();
    if (n <= 0 || at + n > frames) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "CdRead of %d sectors at sector %lld refused (the image has %lld)", (int)n,
                     (long long)at, (long long)frames);
        cpu->gpr[2] = 0;
        return;
    }
    const uint64_t bytes = (uint64_t)n * CD_SECTOR_BYTES;
    // The previous deferred read completes before anything of this one is set up: its guest
    // callback may issue a read of its own, which stages its own rows and resizes the bounce
    // buffer.
    cdsched_flush(cpu);
    mode_set(m | MODE_SIZE);
    uint8_t resp[16];
    uint32_t count;
    cdrom_drive_query(CMD_SETMODE, resp, &count);
    cd_last_command_set(CMD_READN);
    cdsched_event_a_clear();
    read_rows();
    uint8_t *buf = bounce((uint64_t)n * RAW_SECTOR);
    if (!buf) {
        tindrel_logf(TD_LOG_ERROR, TAG, "CdRead of %d sectors: out of memory", (int)n);
        cpu->gpr[2] = 0;
        return;
    }

    const int rc = CdRead((int)n, buf, m);
    if (!rc) {
        cpu->gpr[2] = 0;
        return;
    }
    const int unread = CdReadSync(0, nullptr);
    if (unread < 0) {
        // The image lost sectors of the read (it was cut under the game): none of it lands,
        // and the game hears of the disc error as it would from the drive.
        cdsched_read_fail(cpu, n, b);
        cpu->gpr[2] = (uint32_t)rc;
        return;
    }
    if (unread > 0) tindrel_logf(TD_LOG_WARN, TAG, "CdReadSync left %d sectors unread", unread);
    cd_game_hooks()->read(buf, (uint32_t)n);

    const uint64_t phys = b & 0x1FFFFFFFu;
    uint8_t *stage = nullptr;
    if (cdsched_stage_row_count() == (uint32_t)n && phys + bytes <= PSX_RAM_BYTES &&
        (stage = cdsched_stage_buffer(bytes))) {
        memcpy(stage, buf, (size_t)bytes);
        cdsched_stage_set((uint32_t)n, b);
    } else {
        // Only what fits the buffer's region lands; the rest of the sectors are dropped.
        uint32_t left = 0;
        uint8_t *host = cd_guest_span(b, &left);
        const uint64_t fit = bytes < left ? bytes : left;
        if (host) memcpy(host, buf, (size_t)fit);
        if (fit < bytes)
            tindrel_logf(TD_LOG_WARN, TAG, "CdRead: %llu of %llu bytes fit the buffer at 0x%08X",
                         (unsigned long long)fit, (unsigned long long)bytes, b);
        cdsched_stage_set(0, b);
    }
    cdsched_read_issue(cpu, n, b);
    const uint32_t overlay = cd_game_hooks()->overlay_load_address;
    if (overlay && b == overlay)
        s_overlay.recomp_call_set_active_overlay_by_magic(cpu->read32(cpu, b));
    cpu->gpr[2] = (uint32_t)rc;
}

// The spin guard: ends the process when CdSync runs more than the limit within one frame.
static void spin_guard(CPUState *cpu, int rc)
{
    const char *e = env_switch_text(ENV_PSYQ_CDSYNC_LIMIT);
    const unsigned long limit = e ? strtoul(e, nullptr, 0) : 0;
    if (!limit) return;
    if (s_sd.guard_frame != tindrel_frame) {
        s_sd.guard_frame = tindrel_frame;
        s_sd.guard_count = 0;
    }
    if (++s_sd.guard_count <= limit) return;
    tindrel_logf(
        TD_LOG_ERROR, TAG,
        "psyq_CdSync spin guard: %u calls in frame=%u (rc=%d s0=0x%08X ra=0x%08X) — exiting",
        s_sd.guard_count, tindrel_frame, rc, cpu->gpr[16], cpu->gpr[31]);
    tindrel_log_flush();
    fflush(stdout);
    fflush(stderr);
    std::_Exit(3);
}

// A CdSync poll under a schedule that has no answer while the drive's answer lies ahead.
static int poll_pending(CPUState *cpu, int rc)
{
    const CdScheduleOps *s = cd_sched();
    const uint32_t ref = s->ref_vblank();
    if (!s_sd.poll_noted || s_sd.poll_vblank != ref) {
        s_sd.poll_noted = 1;
        s_sd.poll_vblank = ref;
    } else {
        s->advance_to_vbl(cpu, ref + 1, "CdSync poll");
    }
    if (cdsched_event_b_vblank() > s->ref_vblank()) return 0;
    status_set(cdrom_last_status());
    cdsched_event_b_clear();
    return rc;
}

extern "C" void psyq_CdSync(CPUState *cpu)
{
    psx_stop_point(); // a wait loop on a read that never ends
    attach();
    const int32_t m = (int32_t)cpu->gpr[4];
    const uint32_t r = cpu->gpr[5];
    uint8_t res[8];
    for (uint32_t i = 0; i < 8; i++)
        res[i] = r ? (uint8_t)cpu->read8(cpu, r + i) : 0;
    RefX_XA_Stream(0);
    s_mods.musicwav_pump_if_active();

    int rc;
    const CdScheduleOps *s = cd_sched();
    if (m == 0) {
        status_point(cpu, "CdSync");
        rc = CdSync(0, res);
    } else {
        rc = CdSync(m, res);
        int32_t status = 0;
        uint32_t target = 0;
        if (s->active() && s->answer_cdsync(m, cpu->gpr[31], &status, &target)) {
            cdsched_vsync_check(cpu);
            if (target > s->ref_vblank()) s->advance_to_vbl(cpu, target, "CdSync poll");
            rc = status;
            const uint32_t b = cdsched_event_b_vblank();
            uint32_t record, vblank;
            cdrom_last_answer(&record, &vblank);
            if (status == 2 && b && cd_due(record, b, 0)) {
                status_set(cdrom_last_status());
                cdsched_event_b_clear();
            }
            cdsched_record_check(cpu);
        } else if (s->active() && cdsched_event_b_vblank() > s->ref_vblank()) {
            rc = poll_pending(cpu, rc);
        }
    }
    if (cdsched_read_failed()) {
        rc = CD_READ_ERROR;
        res[0] = CD_STATUS_ERROR;
    }
    spin_guard(cpu, rc);

    const CdThunk *t = cd_thunk();
    if (cd_last_command() == CMD_GETLOCP && m == 1) {
        if (s_sd.pos_known) {
            memcpy(res, s_sd.pos_answer, 8);
        } else if (t->music_start_sector > 0) {
            const int32_t now = (int32_t)tindrel_vbl.load(std::memory_order_relaxed);
            const int64_t vbls = now - (int32_t)t->music_start_vbl;
            const int64_t sector = t->music_start_sector + (vbls > 0 ? vbls : 0) * 1001 / 400;
            CdlLOC loc;
            CdIntToPos((int)sector, &loc);
            res[5] = loc.minute;
            res[6] = loc.second;
            res[7] = loc.sector;
        }
    }
    if (r)
        for (uint32_t i = 0; i < 8; i++)
            cpu->write8(cpu, r + i, res[i]);
    const uint32_t call = ++s_sd.sync_calls;
    if (call % SYNC_LOG_PERIOD == 1)
        tindrel_logf(TD_LOG_INFO, TAG, "CdSync(%d) -> %d (call #%u) s0=0x%08X ra=0x%08X", (int)m,
                     rc, call, cpu->gpr[16], cpu->gpr[31]);
    cpu->gpr[2] = (uint32_t)rc;
}

extern "C" void psyq_CdReadCallback(CPUState *cpu)
{
    CdThunk *t = cd_thunk();
    const uint32_t handler = cpu->gpr[4];
    tindrel_logf(TD_LOG_INFO, TAG, "CdReadCallback registered: 0x%08X", handler);
    cpu->gpr[2] = t->cd_read_callback;
    t->cd_read_callback = handler;
}

extern "C" void psyq_CdLastCom(CPUState *cpu)
{
    cpu->gpr[2] = (uint32_t)cd_last_command();
}

extern "C" void psyq_CdMix(CPUState *cpu)
{
    cpu->gpr[2] = 1;
}

extern "C" void psyq_CdPosToInt(CPUState *cpu)
{
    const uint32_t p = cpu->gpr[4];
    CdlLOC loc = {(uint8_t)cpu->read8(cpu, p), (uint8_t)cpu->read8(cpu, p + 1),
                  (uint8_t)cpu->read8(cpu, p + 2), 0};
    cpu->gpr[2] = (uint32_t)CdPosToInt(&loc);
}

extern "C" void psyq_CdIntToPos(CPUState *cpu)
{
    const uint32_t p = cpu->gpr[5];
    CdlLOC loc;
    CdIntToPos((int)cpu->gpr[4], &loc);
    cpu->write8(cpu, p, loc.minute);
    cpu->write8(cpu, p + 1, loc.second);
    cpu->write8(cpu, p + 2, loc.sector);
    cpu->gpr[2] = p;
}

void cd_overlay_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_overlay, NO_OVERLAY, recomp_call_set_active_overlay_by_magic);
}
