// refcore/refx_internal.h: what RefCore's own files share: the GL renderer, its render targets
// and read-backs, and the state the parser and the scene bracket read. Simulation thread (the GL
// context's thread) unless noted.
#pragma once
#include "refcore/gte_interp.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_pad.h"
#include "refcore/refx_parser.h"
#include <cstdint>

struct SDL_Window;

// Renderer (gr_render.cpp).
int GR_InitialiseRender(const char *title, int width, int height, int fullscreen, int hidden);
int GR_InitialiseGLContext(const char *title, int fullscreen, int hidden);
int GR_InitialisePSX(void);
void GR_Shutdown(void);
unsigned GR_Shader_Compile(const char *source);
int GR_Shader_CheckShaderStatus(unsigned shader);
int GR_Shader_CheckProgramStatus(unsigned program);
void GR_UpdateVRAMTexture(void);
void GR_UpdateVertexBuffer(const GrVertex *v, int count);
void GR_SetBlendMode(int mode);
void GR_SetStencilMode(int single);
void GR_SetTexelSelect(int sel);
void GR_SetScissorState(const DrawSplit *split, int on_display);
void GR_Clear(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b);
void GR_SetSwapInterval(int n);
void GR_DrawSplit(const DrawSplit *split);
void GR_UnbindVertexArray(void);
// Host textures for 0xB1 packets: RGBA8, nearest (or linear while filtering is on).
uint32_t GR_CreateHostTexture(int width, int height, const uint8_t *rgba);
void GR_DestroyHostTexture(uint32_t texture);
// The GL textures the parser binds; 0 while no renderer runs.
uint32_t GR_CurrentVRAMTexture(void);
uint32_t GR_WhiteTexture(void);
// Uploads one rectangle of the VRAM image into the current VRAM texture.
void GR_UploadVRAMRect(int x, int y, int w, int h);
// Forgets the bound-texture cache.
void GR_ForgetTextureCache(void);
// 1 while the renderer's GL objects exist.
int GR_Ready(void);
SDL_Window *GR_Window(void);
void GR_DestroyWindow(void);
void GR_SetWindowSize(int w, int h);
void GR_GetWindowSizeStored(int *w, int *h);
// Lifts the scissor test for a blit or a full clear; returns what GR_RestoreScissor needs.
int GR_LiftScissor(void);
void GR_RestoreScissor(int was);
// Uniform Projection of every program (column-major 4 x 4).
void GR_SetProjection(const float m[16]);

// The VRAM image (refx_gpu.cpp): moves its change serial after the image was zeroed in place.
void GR_NoteVRAMCleared(void);

// Render targets, read-back and presentation (gr_targets.cpp).
int GR_InitialiseTargets(void);
void GR_ShutdownTargets(void);
void GR_SetRenderTarget(const DrawSplit *split, int off_screen);
void GR_PreparePresentFBO(void);
int GR_GetPresentArea(int *x, int *y, int *w, int *h);
void GR_BlitDisplayArea(int x, int y, int w, int h);
void GR_ReadFramebufferToVRAM(void);
void GR_PresentToWindow(void);
void GR_SwapWindow(void);
// The size the scissor maps into: the present FBO, or the window without one.
void GR_TargetSize(int *w, int *h);
// Display read-back pending flag (MoveImage, GR_Clear, RefX_EndScene set it).
void GR_MarkDisplayReadbackPending(void);
int GR_DisplayReadbackPending(void);
// The display read-back's counts since the targets were made: the read-backs run
// (GR_ReadFramebufferToVRAM), those that read a picture from the GPU (one blitted since the
// last read; the others repeat it), and those that wrote the VRAM image (the others would have
// written what it already held).
struct GrReadbackCounts {
    uint32_t steps, gpu_reads, vram_writes;
};
GrReadbackCounts GR_DisplayReadbackCounts(void);
// The limit of a present FBO side (smaller of the texture and renderbuffer limits, 8192 when
// the driver reports 0); tests may lower it.
void GR_SetPresentLimitOverride(int limit);
// Present capture ring (4 asynchronous reads of the present area).
int GR_BeginPresentCapture(int gl_format, int *w, int *h);
const void *GR_MapPresentCapture(int *w, int *h);
void GR_UnmapPresentCapture(void);
int GR_PresentCaptureCapacity(void);
int GR_PresentCapturesInFlight(void);

// A ring of pixel buffers that reads a texture back asynchronously.
struct PBORing {
    unsigned format;    // GL pixel format
    unsigned pbo[4];
    int count;
    int next;
    int reads;          // read steps taken
    uint32_t gpu_reads; // steps that read the texture (the others repeated the step before)
    int width, height;
    int bytes;          // per buffer
    uint8_t *cpu;       // the read-back pixels (zero-filled at creation)
    int cpu_valid;      // 1 once cpu holds a finished read
    uint32_t cpu_serial; // moves each time cpu takes other pixels
    int cpu_w, cpu_h;   // the size that read had
    int rect[4][4];     // per buffer: the VRAM rectangle its read belongs to
    int repeat[4];      // per buffer: its step repeated the step before instead of reading
    int cpu_rect[4];    // the VRAM rectangle of the pixels in cpu
    int initialised;
};
int PBO_Init(PBORing *ring, unsigned format, int width, int height, int count);
void PBO_Destroy(PBORing *ring);
// One read step of texture (w x h): finishes the oldest read into cpu once the ring is full,
// then reads the texture into the next buffer, remembering rect for it. unchanged = 1 says the
// texture and rect are what the step before read: the step then repeats that read without
// touching the GPU, and cpu shows at every step what it would have shown had it read.
void PBO_ReadTexture(PBORing *ring, unsigned texture, int w, int h, const int rect[4],
                     int unchanged);

// Held pictures (refx_parser.cpp): draws the kept draws now (nothing when none are kept);
// every GL step that would see the picture or change what it samples calls it first. The
// free drops them and their buffers (shutdown).
void RefX_DrawHeldPicture(void);
void RefX_FreeHeldPicture(void);

// Scene bracket (refx_scene.cpp).
int RefX_SceneBegun(void);

// Core (refx_core.cpp): 1 while RefCore is initialised.
int RefX_IsInitialised(void);


