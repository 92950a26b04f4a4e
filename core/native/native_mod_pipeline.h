// core/native/native_mod_pipeline.h: the mods' pipelines, built off the rendering thread. A
// slot's build starts at its first use and the frame goes on without it until the driver is
// done; a build that outlasts its time budget (TINDREL_MOD_PIPELINE_SECONDS, 10 s) is refused
// with one line naming the mod and the shader, its slot marked failed as a failed build's is,
// and every other pipeline of that shader refused with it, without a build. A quit never waits
// for a build. Rendering thread, inside the frame hold.
#pragma once
#include <cstdint>

struct rhi_device;
struct rhi_pipeline_desc;

enum NativeModPipe {
    NATIVE_MOD_PIPE_READY,    // *slot holds the pipeline
    NATIVE_MOD_PIPE_BUILDING, // draw without it for now
    NATIVE_MOD_PIPE_FAILED,   // the driver failed just now: *slot is 1; the caller says so
    NATIVE_MOD_PIPE_REFUSED,  // past the budget, now or before: *slot is 1, said here
};

// The pipeline of an unbuilt slot (*slot 0) on dev from desc and the mod's fragment words
// (copied), owner naming the mod. A slot already filled answers READY or, at 1, REFUSED.
NativeModPipe native_mod_pipeline(rhi_device *dev, uintptr_t *slot, const rhi_pipeline_desc *desc,
                                  const uint32_t *frag_words, uint32_t frag_count,
                                  const char *owner);
// A built pipeline is on trial until a frame drawing it is done on the GPU within the same
// budget: drawing it (the caller binds it in a frame of dev) gives that frame the budget. A
// frame past it is held by the device (no frame begins until the driver is done with it), and
// each pipeline on trial drawn in it is refused with one line naming the mod and the shader, its
// slot marked 1 as a failed build's is, the game drawing on without it.
void native_mod_pipeline_drawn(rhi_device *dev, uintptr_t *slot);
// Builds whose driver call has not returned, abandoned ones included. Any thread.
int native_mod_pipelines_running(void);
// Frames past their GPU budget the driver still works on. Any thread.
int native_mod_frames_late(void);
// Renderer shutdown: every pending build given up without waiting (its results freed when
// the driver returns), the refusals forgotten.
void native_mod_pipelines_shutdown(void);
// Tests: with on, a build started is waited for (up to its budget) before the call answers,
// so a frame sees the pipeline its first use built.
void native_mod_pipelines_wait_for_tests(int on);
