// core/runtime/cd_internal.h: what the CD replacements, the read completion and the controller
// share inside core/runtime. Simulation thread.
#pragma once
#include "core/runtime/cd.h"

enum : uint32_t {
    CD_SECTOR_BYTES = 2048,
    CD_STAGE_ROWS = 1024,
    CD_BLOCK_STATUS = 12,
    CD_BLOCK_PARAMS = 24,
    CD_BLOCK_MODE = 28,
    CD_BLOCK_LASTCOM = 29,
    CD_STATUS_IDLE = 0x02,
    CD_STATUS_STREAMING = 0x22,
    CD_STATUS_ERROR = 0x03, // standby with the error bit: the drive after a disc error
    CD_COMPLETE = 2,        // CdlComplete, the read callback's argument
    CD_READ_ERROR = 5,      // CdlDiskError: the read callback's argument, CdSync's answer
};

// The schedule's operations; inactive answers while none is installed. Never null.
const CdScheduleOps *cd_sched(void);
// The due rule: record below the current one, or equal to it with the anchor step not running
// and the reference VBLANK + extra at or past vblank.
int cd_due(uint32_t record, uint32_t vblank, uint32_t extra);

// A byte of the game's CD library state block (skipped when the game has none).
void cd_block_write(uint32_t offset, uint8_t value);
// The last command: kept here, in the block (+29) and in the reference CD layer's word
// through the sink the CD replacements install. A new command ends a failed read's error.
void cd_last_command_set(int command);
int cd_last_command(void);
void cd_last_command_sink(void (*sink)(int command));

// Staging of the last read.
void cdsched_stage_rows_clear(void);
void cdsched_stage_row_add(uint32_t record, uint32_t vblank); // at most CD_STAGE_ROWS
uint32_t cdsched_stage_row_count(void);
// The staging buffer grown to at least bytes (never shrunk); null when it cannot grow.
uint8_t *cdsched_stage_buffer(uint64_t bytes);
void cdsched_stage_set(uint32_t sectors, uint32_t dst);

// The pending status events: A follows a read's acknowledge, B answers the last command.
void cdsched_event_a_set(uint32_t record, uint32_t vblank, uint8_t status);
void cdsched_event_a_clear(void);
void cdsched_event_b_set(uint32_t record, uint32_t vblank);
uint32_t cdsched_event_b_vblank(void); // 0 = none
void cdsched_event_b_clear(void);

// The read's completion steps as the CdRead replacement runs them.
void cdsched_flush(CPUState *cpu);
void cdsched_read_issue(CPUState *cpu, int32_t sectors, uint32_t dst);
// A read the disc image failed: nothing of it lands or stays staged, and it completes at once
// with the disc error: the status byte shows the error and the read callback runs with
// CdlDiskError; from then until the next command CdSync answers CdlDiskError.
void cdsched_read_fail(CPUState *cpu, int32_t sectors, uint32_t dst);
// 1 while the last read failed and no command has followed it.
int cdsched_read_failed(void);

// Bytes of guest memory from addr to the end of its region (RAM, scratchpad, a window) with
// the host pointer; 0 and null when unmapped.
uint8_t *cd_guest_span(uint32_t addr, uint32_t *left);
