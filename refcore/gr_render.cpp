// refcore/gr_render.cpp: the OpenGL 3 renderer: RefCore's window and core context, the VRAM
// textures, the four texture-mode programs, blend, stencil and scissor state, the vertex upload
// and the drawing of one split.
#include "refcore/gr_gl.h"
#include "refcore/gr_shaders.h"
#include "refcore/refx.h"
#include "refcore/refx_internal.h"
#include <SDL.h>
#include <atomic>
#include <cstdio>
#include <cstring>

// Opens the window and OpenGL context, uploads console VRAM and vertices, and draws splits with
// one shader program per texture format. Start-up runs GR_InitialiseRender, then GR_InitialisePSX;
// GR_Shutdown has to come before GR_DestroyWindow, which clears the GL function table.
// GR_UpdateVertexBuffer binds the vertices, and GR_DrawSplit then sets stencil, target, scissor,
// texture, blending and uniforms before drawing a range of them. The static s_gr keeps the handles
// and copies of GL state, so code that changes GL state directly must update or invalidate the
// matching copy.
enum { PROGRAM_COUNT = 4, VERTEX_BUFFERS = 2 };

// Uniform values belong to a GL program object and survive a switch to another program, so each
// entry remembers what its own program last received and use_program sends only what differs.
struct GrProgram {
    // Zero when compiling or linking failed; draw_pass then skips the draw.
    GLuint id;
    GLint loc_bilinear, loc_projection, loc_projection3d, loc_texel_size, loc_stp_blend,
        loc_texel_select, loc_psx_pixel;
    // Uniform values last set on this program (-1 = never).
    int projection_gen, stp_blend, texel_select, bilinear;
    float texel_w, texel_h;
    // Starts at zero, which is also GL's value for a uniform after linking, so no "never set"
    // marker is needed.
    float psx_pixel[2];
};

// Renderer state; the GL context's thread.
struct GrState {
    SDL_Window *window;
    SDL_GLContext context;
    std::atomic<int> window_w, window_h; // also written by the event handler (main thread)
    int ready;
    // Two copies of VRAM: a full upload goes to the one not in use, and vram_current says which is
    // newest.
    GLuint vram_tex[2];
    int vram_current;
    GLuint white_tex;
    GrProgram programs[PROGRAM_COUNT];
    GLuint vao[VERTEX_BUFFERS], vbo[VERTEX_BUFFERS];
    // Index of the buffer filled last. GR_UpdateVertexBuffer steps it before use, so from 0 the
    // first upload goes to buffer 1.
    int vbo_next;
    // Caches of GL state (-1 = unknown).
    GLuint bound_texture;
    int bound_program;
    int blend_mode;
    int scissor_on;
    int stencil_mode;
    // The value wanted for the next draw, not a copy of GL state; use_program compares it with
    // each program's own copy.
    int texel_select;
    float projection[16];
    // Goes up with each change of projection. A program whose stored number differs gets the
    // matrix again, which avoids comparing 16 floats per draw.
    int projection_gen;
};
static GrState s_gr;

int GR_Ready(void) { return s_gr.ready; }
SDL_Window *GR_Window(void) { return s_gr.window; }
// The name changes with each full VRAM upload, so one fetched before GR_UpdateVRAMTexture refers
// to the older contents.
uint32_t GR_CurrentVRAMTexture(void) { return s_gr.ready ? s_gr.vram_tex[s_gr.vram_current] : 0; }
uint32_t GR_WhiteTexture(void) { return s_gr.ready ? s_gr.white_tex : 0; }
// For use after textures were bound by other code: no split is expected to carry this value, so
// the next GR_DrawSplit binds its texture again.
void GR_ForgetTextureCache(void) { s_gr.bound_texture = 0xFFFFFFFFu; }

void GR_SetWindowSize(int w, int h)
{
    s_gr.window_w = w;
    s_gr.window_h = h;
}

void GR_GetWindowSizeStored(int *w, int *h)
{
    if (w) *w = s_gr.window_w;
    if (h) *h = s_gr.window_h;
}

void GR_SetSwapInterval(int n)
{
    if (s_gr.context) SDL_GL_SetSwapInterval(n);
}

int GR_InitialiseGLContext(const char *title, int fullscreen, int hidden)
{
    SDL_SetHint(SDL_HINT_ALLOW_TOPMOST, "0");
    // SDL reads these framebuffer attributes when the window is created, so they must be set
    // before SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 1);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    if (hidden) flags |= SDL_WINDOW_HIDDEN;
    // A width or height of zero or less also selects desktop fullscreen; 640 and 480 then only
    // stand in for creating the window.
    if (fullscreen || s_gr.window_w <= 0 || s_gr.window_h <= 0)
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    const int w = s_gr.window_w > 0 ? s_gr.window_w.load() : 640;
    const int h = s_gr.window_h > 0 ? s_gr.window_h.load() : 480;
    s_gr.window = SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_CENTERED,
                                   SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!s_gr.window) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to initialise SDL window!\n",
                       "GR_InitialiseGLContext");
        fprintf(stderr, "[RefX] SDL_CreateWindow: %s\n", SDL_GetError());
        return 0;
    }
    // Desktop fullscreen ignores the requested size, so the stored size is replaced with the one
    // the window really got.
    if (flags & SDL_WINDOW_FULLSCREEN_DESKTOP) {
        int fw = 0, fh = 0;
        SDL_GetWindowSize(s_gr.window, &fw, &fh);
        s_gr.window_w.store(fw);
        s_gr.window_h.store(fh);
    }
    static const int versions[4][2] = {{3, 3}, {3, 2}, {3, 1}, {3, 0}};
    // Tries the newest version first and stops at the first context the driver grants. If 3.3
    // fails, 3.2 is asked for next, and so on down to 3.0.
    for (const auto &v : versions) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, v[0]);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, v[1]);
        s_gr.context = SDL_GL_CreateContext(s_gr.window);
        if (s_gr.context) {
            fprintf(stderr, "[RefX] OpenGL %d.%d core context created\n", v[0], v[1]);
            break;
        }
        fprintf(stderr, "[RefX] OpenGL %d.%d core context unavailable: %s\n", v[0], v[1],
                SDL_GetError());
    }
    // The window stays in s_gr on this path; GR_DestroyWindow releases it.
    if (!s_gr.context) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to initialise - OpenGL 3.x is not supported. "
                       "Please update video drivers.\n",
                       "GR_InitialiseGLContext");
        return 0;
    }
    return 1;
}

int GR_InitialiseRender(const char *title, int width, int height, int fullscreen, int hidden)
{
    s_gr.window_w = width;
    s_gr.window_h = height;
    if (!GR_InitialiseGLContext(title, fullscreen, hidden)) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to Initialise GL Context!\n", "GR_InitialiseRender");
        return 0;
    }
    const char *missing = nullptr;
    // Needs the context that SDL_GL_CreateContext has just made current.
    if (!GR_GL_Load(&missing)) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to Intialise GL extensions\n", "GR_InitialiseRender");
        fprintf(stderr, "[RefX] missing GL entry point %s\n", missing ? missing : "?");
        return 0;
    }
    // A non-null address does not prove that the driver supports a function, so the extension list
    // decides. Both pointers are cleared together, which keeps push and pop paired in
    // GR_DrawSplit.
    if (!SDL_GL_ExtensionSupported("GL_KHR_debug")) {
        GR_GL.PushDebugGroup = nullptr;
        GR_GL.PopDebugGroup = nullptr;
    }
    RefX_Log("[Ref-X] *Video adapter: %s by %s\n", (const char *)GR_GL.GetString(GL_RENDERER),
             (const char *)GR_GL.GetString(GL_VENDOR));
    RefX_Log("[Ref-X] *OpenGL version: %s\n", (const char *)GR_GL.GetString(GL_VERSION));
    RefX_Log("[Ref-X] *GLSL version: %s\n",
             (const char *)GR_GL.GetString(GL_SHADING_LANGUAGE_VERSION));
    return 1;
}

void GR_DestroyWindow(void)
{
    // The context goes before the window it was created for, and the table is emptied last so that
    // no pointer outlives the context.
    if (s_gr.context) {
        SDL_GL_DeleteContext(s_gr.context);
        s_gr.context = nullptr;
    }
    if (s_gr.window) {
        SDL_DestroyWindow(s_gr.window);
        s_gr.window = nullptr;
    }
    GR_GL_Unload();
}

int GR_Shader_CheckShaderStatus(unsigned shader)
{
    GLint ok = 0;
    GR_GL.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return 1;
    char log[1025];
    GLsizei n = 0;
    GR_GL.GetShaderInfoLog(shader, 1024, &n, log);
    // GL reports the length without the terminator and writes at most 1024 bytes, so this index
    // stays inside the 1025-byte buffer even when nothing was written.
    log[n > 0 ? n : 0] = 0;
    // Logs of eight characters or fewer are not printed; the caller still reports the failure.
    if (n > 8) RefX_Log_Error("[Ref-X] [%s] - %s\n", "GR_Shader_CheckShaderStatus", log);
    return 0;
}

int GR_Shader_CheckProgramStatus(unsigned program)
{
    GLint ok = 0;
    GR_GL.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok) return 1;
    char log[1025];
    GLsizei n = 0;
    GR_GL.GetProgramInfoLog(program, 1024, &n, log);
    log[n > 0 ? n : 0] = 0;
    if (n > 8) RefX_Log_Error("[Ref-X] [%s] - %s\n", "GR_Shader_CheckProgramStatus", log);
    return 0;
}

static const char VERTEX_PREFIX[] = "#version 140\nprecision lowp  int;\nprecision highp float;\n"
                                    "#define VERTEX\n#define varying   out\n#define attribute in\n"
                                    "#define texture2D texture\n";
static const char FRAGMENT_PREFIX[] = "#version 140\nprecision lowp  int;\nprecision highp float;\n"
                                      "#define varying     in\n#define texture2D   texture\n"
                                      "out vec4 fragColor;\n";

static GLuint compile_stage(GLenum type, const char *prefix, const char *source)
{
    // GLSL wants #version ahead of everything but comments and white space, so the prefix is the
    // first part and the optional define follows it.
    const char *parts[3] = {prefix, RefX_GetFilteringMode() ? "#define BILINEAR_FILTER\n" : "",
                            source};
    GLuint sh = GR_GL.CreateShader(type);
    GR_GL.ShaderSource(sh, 3, parts, nullptr);
    GR_GL.CompileShader(sh);
    if (!GR_Shader_CheckShaderStatus(sh)) {
        GR_GL.DeleteShader(sh);
        return 0;
    }
    return sh;
}

unsigned GR_Shader_Compile(const char *source)
{
    // The same source is compiled twice. Only the vertex prefix defines VERTEX, which lets the
    // body choose the code for its stage.
    GLuint vs = compile_stage(GL_VERTEX_SHADER, VERTEX_PREFIX, source);
    if (!vs) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to compile Vertex Shader!\n", "GR_Shader_Compile");
        return 0;
    }
    GLuint fs = compile_stage(GL_FRAGMENT_SHADER, FRAGMENT_PREFIX, source);
    if (!fs) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to compile Fragment Shader!\n", "GR_Shader_Compile");
        GR_GL.DeleteShader(vs);
        return 0;
    }
    GLuint prog = GR_GL.CreateProgram();
    GR_GL.AttachShader(prog, vs);
    GR_GL.AttachShader(prog, fs);
    static const char *const attribs[5] = {"a_position", "a_zw", "a_texcoord", "a_color",
                                           "a_extra"};
    // Attribute locations take effect only at link time, so they are bound before LinkProgram. The
    // numbers 0 to 4 must match the VertexAttribPointer calls in GR_InitialisePSX.
    for (int i = 0; i < 5; i++) GR_GL.BindAttribLocation(prog, i, attribs[i]);
    GR_GL.BindFragDataLocation(prog, 0, "fragColor");
    GR_GL.LinkProgram(prog);
    // A linked program no longer needs these handles; GL keeps attached shaders alive until the
    // program is deleted.
    GR_GL.DeleteShader(vs);
    GR_GL.DeleteShader(fs);
    if (!GR_Shader_CheckProgramStatus(prog)) {
        RefX_Log_Error("[Ref-X] [%s] - Failed to link Shader!\n", "GR_Shader_Compile");
        GR_GL.DeleteProgram(prog);
        return 0;
    }
    return prog;
}

static void init_program(GrProgram *p, int format)
{
    // The 32 spare bytes hold the TEXFMT line, which takes 17 characters for a one-digit format.
    char source[sizeof GR_SHADER_BODY + 32];
    snprintf(source, sizeof source, "#define TEXFMT %d\n%s", format, GR_SHADER_BODY);
    memset(p, 0, sizeof *p);
    p->id = GR_Shader_Compile(source);
    // No real value is -1, so the first draw with this program sends each of these uniforms.
    p->projection_gen = p->stp_blend = p->texel_select = p->bilinear = -1;
    p->texel_w = p->texel_h = -1.0f;
    if (!p->id) return;
    p->loc_psx_pixel = GR_GL.GetUniformLocation(p->id, "psxPixel");
    p->loc_bilinear = GR_GL.GetUniformLocation(p->id, "bilinearFilter");
    p->loc_projection = GR_GL.GetUniformLocation(p->id, "Projection");
    p->loc_projection3d = GR_GL.GetUniformLocation(p->id, "Projection3D");
    p->loc_texel_size = GR_GL.GetUniformLocation(p->id, "texelSize");
    p->loc_stp_blend = GR_GL.GetUniformLocation(p->id, "stpBlend");
    p->loc_texel_select = GR_GL.GetUniformLocation(p->id, "texelSelect");
    // Uniform1i acts on the program in use, so it is selected first. The sampler stays on texture
    // unit 0, where GR_DrawSplit binds.
    GR_GL.UseProgram(p->id);
    GR_GL.Uniform1i(GR_GL.GetUniformLocation(p->id, "s_texture"), 0);
}

static GLuint make_texture(int w, int h, GLint internal, GLenum format, GLenum type,
                           const void *pixels, GLint filter)
{
    GLuint t = 0;
    GR_GL.GenTextures(1, &t);
    GR_GL.BindTexture(GL_TEXTURE_2D, t);
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    GR_GL.TexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, pixels);
    s_gr.bound_texture = t;
    return t;
}

int GR_InitialisePSX(void)
{
    memset(RefX_VRAM, 0, sizeof RefX_VRAM);
    // Marks the cleared VRAM as changed, so the next GR_UpdateVRAMTexture uploads it.
    g_RefX_VRAMDirty = 1;
    GR_NoteVRAMCleared();
    static const uint8_t white[4] = {255, 255, 255, 255};
    s_gr.white_tex = make_texture(1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, white, GL_NEAREST);
    for (int i = 0; i < PROGRAM_COUNT; i++) init_program(&s_gr.programs[i], i);
    GR_GL.DepthFunc(GL_LEQUAL);
    GR_GL.Enable(GL_STENCIL_TEST);
    for (int i = 0; i < 2; i++)
        s_gr.vram_tex[i] = make_texture(VRAM_WIDTH, VRAM_HEIGHT, GL_RG32F, GL_RG,
                                        GL_UNSIGNED_BYTE, RefX_VRAM, GL_NEAREST);
    s_gr.vram_current = 0;
    GR_GL.GenVertexArrays(VERTEX_BUFFERS, s_gr.vao);
    GR_GL.GenBuffers(VERTEX_BUFFERS, s_gr.vbo);
    for (int i = 0; i < VERTEX_BUFFERS; i++) {
        GR_GL.BindVertexArray(s_gr.vao[i]);
        GR_GL.BindBuffer(GL_ARRAY_BUFFER, s_gr.vbo[i]);
        // Reserves room for the largest upload once; GR_UpdateVertexBuffer later overwrites only
        // the part it needs.
        GR_GL.BufferData(GL_ARRAY_BUFFER, (GLsizeiptr)MAX_VERTEX_BUFFER_SIZE * sizeof(GrVertex),
                         nullptr, GL_DYNAMIC_DRAW);
        const GLsizei stride = sizeof(GrVertex);
        for (int a = 0; a < 5; a++) GR_GL.EnableVertexAttribArray(a);
        // Each call records the buffer bound at that moment in the current vertex array, which
        // ties vao[i] to vbo[i]. The offsets must follow GrVertex: two groups of four floats fill
        // bytes 0 to 31, then three groups of four bytes start at 32, 36 and 40.
        GR_GL.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, stride, (void *)0);
        GR_GL.VertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, stride, (void *)16);
        GR_GL.VertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_FALSE, stride, (void *)32);
        // The only normalised attribute: a byte of 255 reaches the shader as 1.0, while the byte
        // attributes beside it keep their whole-number values.
        GR_GL.VertexAttribPointer(3, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, (void *)36);
        GR_GL.VertexAttribPointer(4, 4, GL_BYTE, GL_FALSE, stride, (void *)40);
    }
    GR_GL.BindVertexArray(0);
    s_gr.vbo_next = 0;
    // The set-up above bound programs and textures directly, so the caches start as unknown and
    // the first draw sets everything.
    s_gr.bound_program = -1;
    s_gr.blend_mode = -1;
    s_gr.scissor_on = -1;
    s_gr.stencil_mode = -1;
    s_gr.texel_select = 0;
    s_gr.bound_texture = 0xFFFFFFFFu;
    // Set before the targets are made, because the functions here that check it do nothing until
    // then. If the targets fail, GR_Shutdown clears it again.
    s_gr.ready = 1;
    if (!GR_InitialiseTargets()) {
        GR_Shutdown();
        return 0;
    }
    GR_SetSwapInterval(0);
    return 1;
}

void GR_Shutdown(void)
{
    // A null pointer means the table is not loaded, so there is no GL to call and nothing is
    // released.
    if (!GR_GL.DeleteTextures) return;
    RefX_FreeHeldPicture();
    GR_ShutdownTargets();
    for (GrProgram &p : s_gr.programs) {
        if (p.id) GR_GL.DeleteProgram(p.id);
        p.id = 0;
    }
    GR_GL.DeleteTextures(2, s_gr.vram_tex);
    GR_GL.DeleteTextures(1, &s_gr.white_tex);
    GR_GL.DeleteVertexArrays(VERTEX_BUFFERS, s_gr.vao);
    GR_GL.DeleteBuffers(VERTEX_BUFFERS, s_gr.vbo);
    memset(s_gr.vram_tex, 0, sizeof s_gr.vram_tex);
    s_gr.white_tex = 0;
    s_gr.ready = 0;
}

void GR_UpdateVRAMTexture(void)
{
    if (!s_gr.ready || !g_RefX_VRAMDirty) return;
    RefX_DrawHeldPicture(); // it samples the texture as it was
    g_RefX_VRAMDirty = 0;
    // Switches to the other texture and replaces all of it, so draws already issued from the
    // previous one are not disturbed and whatever the new one held before does not matter.
    s_gr.vram_current ^= 1;
    GR_GL.BindTexture(GL_TEXTURE_2D, s_gr.vram_tex[s_gr.vram_current]);
    s_gr.bound_texture = s_gr.vram_tex[s_gr.vram_current];
    GR_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    GR_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GR_GL.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, VRAM_WIDTH, VRAM_HEIGHT, GL_RG, GL_UNSIGNED_BYTE,
                        RefX_VRAM);
}

void GR_UploadVRAMRect(int x, int y, int w, int h)
{
    if (!s_gr.ready || w <= 0 || h <= 0) return;
    RefX_DrawHeldPicture();
    GR_GL.BindTexture(GL_TEXTURE_2D, s_gr.vram_tex[s_gr.vram_current]);
    s_gr.bound_texture = s_gr.vram_tex[s_gr.vram_current];
    // The source rows are a full VRAM line apart although only w texels of each are read. The
    // value goes back to 0 below, since other uploads expect tightly packed rows.
    GR_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, VRAM_WIDTH);
    GR_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GR_GL.TexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RG, GL_UNSIGNED_BYTE,
                        RefX_VRAM + y * VRAM_WIDTH + x);
    GR_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void GR_UpdateVertexBuffer(const GrVertex *v, int count)
{
    if (!s_gr.ready) return;
    if (count > MAX_VERTEX_BUFFER_SIZE - 1) {
        RefX_Log_Error("[Ref-X] [%s] - MAX_VERTEX_BUFFER_SIZE reached, expect rendering errors\n",
                       "GR_UpdateVertexBuffer");
        count = MAX_VERTEX_BUFFER_SIZE;
    }
    // Alternates between the two buffers, so an upload does not touch the one the previous draws
    // read from. The vertex array stays bound for GR_DrawSplit, whose first_vertex counts from the
    // start of this upload.
    s_gr.vbo_next = (s_gr.vbo_next + 1) % VERTEX_BUFFERS;
    GR_GL.BindVertexArray(s_gr.vao[s_gr.vbo_next]);
    GR_GL.BindBuffer(GL_ARRAY_BUFFER, s_gr.vbo[s_gr.vbo_next]);
    if (count > 0) GR_GL.BufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)count * sizeof(GrVertex), v);
}

void GR_UnbindVertexArray(void)
{
    if (s_gr.ready) GR_GL.BindVertexArray(0);
}

void GR_SetBlendMode(int mode)
{
    if (!s_gr.ready || mode == s_gr.blend_mode) return;
    if (mode == 0) {
        GR_GL.Disable(GL_BLEND);
    } else {
        // Blending is off in mode 0 and unknown at -1; between two blending modes it is already on
        // and only the equation changes.
        if (s_gr.blend_mode <= 0) GR_GL.Enable(GL_BLEND);
        switch (mode) {
        case 1:
            GR_GL.BlendEquation(GL_FUNC_ADD);
            GR_GL.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            break;
        case 3:
            // Gives destination minus source: 0.75 in the target and 0.25 drawn leave 0.5, and a
            // normalised target clamps negative results to 0.
            GR_GL.BlendEquation(GL_FUNC_REVERSE_SUBTRACT);
            GR_GL.BlendFunc(GL_ONE, GL_ONE);
            break;
        default: // 2 and 4: the source's alpha says how much of the destination stays
            GR_GL.BlendEquation(GL_FUNC_ADD);
            // Adds the source to destination times one minus alpha. With alpha 0 the destination
            // stays whole; with alpha 0.5 half of it stays. Modes 2 and 4 differ only in the
            // uniform from stp_blend_for.
            GR_GL.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            break;
        }
    }
    s_gr.blend_mode = mode;
}

// The stp-blend uniform of each blend mode.
static int stp_blend_for(int mode) { return mode == 2 ? 1 : mode == 4 ? 2 : 0; }

void GR_SetStencilMode(int single)
{
    if (!s_gr.ready || single == s_gr.stencil_mode) return;
    if (single) {
        // Lets every fragment through and writes 1 into the stencil, even where the depth test
        // rejects it.
        GR_GL.StencilFunc(GL_ALWAYS, 1, 0x10);
        GR_GL.StencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
    } else {
        // Draws only where the stencil is not 1, so pixels marked by the other mode are protected;
        // fragments that pass leave the stencil unchanged.
        GR_GL.StencilFunc(GL_NOTEQUAL, 1, 0xFF);
        GR_GL.StencilOp(GL_REPLACE, GL_KEEP, GL_KEEP);
    }
    s_gr.stencil_mode = single;
}

void GR_SetTexelSelect(int sel) { s_gr.texel_select = sel; }

static void set_scissor(int on)
{
    if (on == s_gr.scissor_on) return;
    if (on)
        GR_GL.Enable(GL_SCISSOR_TEST);
    else
        GR_GL.Disable(GL_SCISSOR_TEST);
    s_gr.scissor_on = on;
}

void GR_SetScissorState(const DrawSplit *split, int on_display)
{
    if (!s_gr.ready) return;
    if (!on_display) {
        set_scissor(0);
        return;
    }
    const RECT &c = split->draw_env.clip;
    const RECT &d = split->disp_env.disp;
    // Allows the clip to be one short in each direction: a 319 by 239 clip at the origin still
    // covers a 320 by 240 display, and no scissor is used unless the display is interlaced.
    const int covers = c.x <= d.x && c.y <= d.y && c.w >= d.w - 1 && c.h >= d.h - 1;
    // A display that is still empty has no scale to map the clip with.
    if ((!split->disp_env.isinter && covers) || d.w <= 0 || d.h <= 0) {
        set_scissor(0);
        return;
    }
    int tw, th;
    GR_TargetSize(&tw, &th);
    const double W = tw, H = th;
    const int x = (int)((double)(c.x - d.x) / d.w * W + 0.5);
    const int w = (int)((double)c.w / d.w * W + 0.5);
    const int h = (int)((double)c.h / d.h * H + 0.5);
    // GL counts scissor rows from the bottom, so y is flipped. On a 640 by 480 target with a 320
    // by 240 display at the origin, a clip at (80, 30) of 160 by 120 gives x 160, w 320, h 240 and
    // y = 480 - 240 - 60 = 180.
    const int y = (int)(H - (double)c.h / d.h * H - (double)(c.y - d.y) / d.h * H + 0.5);
    GR_GL.Scissor(x, y, w > 0 ? w : 0, h > 0 ? h : 0);
    set_scissor(1);
}

// Call around blits and full clears that must not be limited by the scissor; returns the state
// to restore.
int GR_LiftScissor(void)
{
    // The cached scissor_on is deliberately left alone, so set_scissor must not run between this
    // and GR_RestoreScissor; it would compare with a state GL is not in.
    const int was = s_gr.scissor_on;
    if (s_gr.ready && was == 1) GR_GL.Disable(GL_SCISSOR_TEST);
    return was;
}

void GR_RestoreScissor(int was)
{
    if (s_gr.ready && was == 1) GR_GL.Enable(GL_SCISSOR_TEST);
}

void GR_Clear(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    if (!s_gr.ready) return;
    // The held picture is drawn first so that it does not land on top of the clear.
    RefX_DrawHeldPicture();
    GR_GL.ClearColor(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
    GR_GL.ClearDepth(1.0);
    GR_GL.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    GR_MarkDisplayReadbackPending();
}

void GR_SetProjection(const float m[16])
{
    // The counter test lets the first call through even if its matrix equals the zeroed initial
    // one.
    if (memcmp(m, s_gr.projection, sizeof s_gr.projection) == 0 && s_gr.projection_gen) return;
    memcpy(s_gr.projection, m, sizeof s_gr.projection);
    s_gr.projection_gen++;
}

// One console pixel in pixels of the bound target: the viewport over the area the split's
// positions were normalised by (the display, or the clip off-screen). The display projection
// puts the console's top row at GL's top, the off-screen one at GL's bottom.
static void console_pixel(const DrawSplit *split, int on_display, float out[2])
{
    GLint vp[4] = {0, 0, 0, 0};
    // Reads the viewport from GL, so the split's render target must already be set. A 640 by 480
    // viewport over a 320 by 240 area gives (2, -2) on the display and (2, 2) off-screen; an empty
    // side gives 1 in size.
    GR_GL.GetIntegerv(GL_VIEWPORT, vp);
    const RECT &area = on_display ? split->disp_env.disp : split->draw_env.clip;
    out[0] = area.w > 0 ? (float)vp[2] / area.w : 1.0f;
    out[1] = area.h > 0 ? (float)vp[3] / area.h : 1.0f;
    if (on_display) out[1] = -out[1];
}

static void use_program(int format, const DrawSplit *split, int stp_blend,
                        const float psx_pixel[2])
{
    GrProgram &p = s_gr.programs[format];
    if (!p.id) return;
    // Must come before the uniform calls below, which act on whichever program is in use.
    if (s_gr.bound_program != format) {
        GR_GL.UseProgram(p.id);
        s_gr.bound_program = format;
    }
    if (p.projection_gen != s_gr.projection_gen) {
        GR_GL.UniformMatrix4fv(p.loc_projection, 1, GL_FALSE, s_gr.projection);
        p.projection_gen = s_gr.projection_gen;
    }
    if (p.stp_blend != stp_blend) {
        GR_GL.Uniform1i(p.loc_stp_blend, stp_blend);
        p.stp_blend = stp_blend;
    }
    if (p.texel_select != s_gr.texel_select) {
        GR_GL.Uniform1i(p.loc_texel_select, s_gr.texel_select);
        p.texel_select = s_gr.texel_select;
    }
    if (p.psx_pixel[0] != psx_pixel[0] || p.psx_pixel[1] != psx_pixel[1]) {
        GR_GL.Uniform2f(p.loc_psx_pixel, psx_pixel[0], psx_pixel[1]);
        p.psx_pixel[0] = psx_pixel[0];
        p.psx_pixel[1] = psx_pixel[1];
    }
    const int bilinear = RefX_GetFilteringMode();
    if (p.bilinear != bilinear) {
        GR_GL.Uniform1i(p.loc_bilinear, bilinear);
        p.bilinear = bilinear;
    }
    // Only host textures use the texel size, taken from the draw environment's tw size: a width of
    // 256 gives 1/256. The check avoids dividing by zero.
    if (format == TEXFMT_HOST && split->draw_env.tw.w > 0 && split->draw_env.tw.h > 0) {
        const float tw = 1.0f / split->draw_env.tw.w, th = 1.0f / split->draw_env.tw.h;
        if (p.texel_w != tw || p.texel_h != th) {
            GR_GL.Uniform2f(p.loc_texel_size, tw, th);
            p.texel_w = tw;
            p.texel_h = th;
        }
    }
}

static void draw_pass(const DrawSplit *split, int blend_mode, const float psx_pixel[2])
{
    GR_SetBlendMode(blend_mode);
    use_program(split->texture_format, split, stp_blend_for(blend_mode), psx_pixel);
    if (!s_gr.programs[split->texture_format].id) return;
    GR_GL.DrawArrays(GL_TRIANGLES, (GLint)split->first_vertex, (GLsizei)split->vertex_count);
}

void GR_DrawSplit(const DrawSplit *split)
{
    // The format indexes the program array, so values outside 0 to 3 are dropped here, before any
    // state changes.
    if (!s_gr.ready || !split || split->vertex_count == 0 || split->texture_format < 0 ||
        split->texture_format >= PROGRAM_COUNT)
        return;
    // A length of -1 tells GL that the label ends at its null terminator.
    if (split->label && GR_GL.PushDebugGroup)
        GR_GL.PushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, split->label);
    GR_SetStencilMode(split->single);
    // The target switch uploads textures of its own, so the split's texture is bound after it.
    const int on_display = split->draw_env.dfe != 0;
    GR_SetRenderTarget(split, !on_display);
    GR_SetScissorState(split, on_display);
    float psx_pixel[2];
    console_pixel(split, on_display, psx_pixel);
    if (s_gr.bound_texture != split->gl_texture) {
        GR_GL.ActiveTexture(GL_TEXTURE0);
        GR_GL.BindTexture(GL_TEXTURE_2D, split->gl_texture);
        s_gr.bound_texture = split->gl_texture;
    }
    // Draws the same vertices twice, first with blend mode 2 and texel select 1, then with mode 3
    // and select 2. The select returns to 0 so that later splits are not affected; the program
    // receives it at its next draw.
    if (split->draw_twice) {
        GR_SetTexelSelect(1);
        draw_pass(split, 2, psx_pixel);
        GR_SetTexelSelect(2);
        draw_pass(split, 3, psx_pixel);
        GR_SetTexelSelect(0);
    } else {
        draw_pass(split, split->blend_mode, psx_pixel);
    }
    if (split->label && GR_GL.PopDebugGroup) GR_GL.PopDebugGroup();
}

uint32_t GR_CreateHostTexture(int width, int height, const uint8_t *rgba)
{
    if (!s_gr.ready || width <= 0 || height <= 0 || !rgba) return 0;
    // The filter is fixed when the texture is made; a later change of filtering mode does not
    // alter it here.
    const GLint filter = RefX_GetFilteringMode() ? GL_LINEAR : GL_NEAREST;
    GR_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    GR_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    GLuint t = make_texture(width, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, rgba, filter);
    // make_texture leaves the new texture bound, so these calls apply to it.
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    GR_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // A non-zero result means it was not registered, so the texture is deleted and the caller gets
    // 0. On success the caller gives the name back through GR_DestroyHostTexture.
    if (RefX_RegisterHostTexture(t, width, height) != 0) {
        GR_GL.DeleteTextures(1, &t);
        return 0;
    }
    return t;
}

void GR_DestroyHostTexture(uint32_t texture)
{
    if (!s_gr.ready || !texture) return;
    // The held picture may still sample this texture, so it is drawn before the deletion.
    RefX_DrawHeldPicture();
    RefX_UnregisterHostTexture(texture);
    GLuint t = texture;
    GR_GL.DeleteTextures(1, &t);
    // GL unbinds a deleted texture and may hand out its name again, so a stale cache entry could
    // make GR_DrawSplit skip a bind it needs.
    if (s_gr.bound_texture == texture) s_gr.bound_texture = 0xFFFFFFFFu;
}
