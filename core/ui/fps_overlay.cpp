// core/ui/fps_overlay.cpp: the frame-rate counter over RefCore's picture.
#include "core/ui/fps_overlay.h"
#include "refcore/gr_gl.h"
#include "refcore/refx.h"
#include <SDL_log.h>
#include <chrono>
#include <cstdio>

// Counts frames against a replaceable clock and draws the rate as two triangles for each lit font
// pixel. A draw updates the count, saves the GL state, builds the program, vertex array and buffer
// if there are none yet, uploads shadow and text through one shared scratch array and puts the
// state back. Everything lives in one static struct without a lock, so the calls belong on the GL
// context thread. A reset or new shader sources drop the GL objects, and the next draw builds them
// again.
static const char VERTEX_SRC[] =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "uniform vec2 u_screen;\n"
    "void main() {\n"
    "    gl_Position = vec4(a_pos.x / u_screen.x * 2.0 - 1.0, 1.0 - a_pos.y / u_screen.y * 2.0,"
    " 0.0, 1.0);\n"
    "}\n";
static const char FRAGMENT_SRC[] =
    "#version 330 core\n"
    "uniform vec4 u_color;\n"
    "out vec4 fragColor;\n"
    "void main() { fragColor = u_color; }\n";

// Rows top to bottom, bits 4..0 left to right: "0".."9", "F", "P", "S", ":".
static const uint8_t FONT[14][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},
};

static uint64_t steady_counter(void)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct FpsOverlay {         // GL context thread
    uint64_t (*counter)(void);
    uint64_t frequency;
    // 0 until a frame has set last; that frame starts the clock and is not counted.
    int clock_started;
    uint64_t last;
    int frames;
    int rate;
    GLuint program, vao, vbo;
    GLint u_screen, u_color;
    // 1 only once build() has made the program, vertex array and buffer, so a reset knows whether
    // there is anything to delete.
    int ready;
    const char *vertex_src, *fragment_src;
    float scratch[FPS_OVERLAY_SCRATCH_FLOATS];
};
// The initialiser is positional and must follow the field order. The uniform locations start at
// -1, which glUniform calls ignore.
static FpsOverlay s_fps = {steady_counter, 1000000000ull, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0,
                           VERTEX_SRC, FRAGMENT_SRC, {}};

static const uint8_t *glyph(char c)
{
    if (c >= '0' && c <= '9') return FONT[c - '0'];
    switch (c) {
    case 'F': return FONT[10];
    case 'P': return FONT[11];
    case 'S': return FONT[12];
    case ':': return FONT[13];
    default: return nullptr;
    }
}

// A character cell is 6 pixels wide, five for the glyph and one for the gap, and the text starts 8
// pixels in from (xo, yo). A character without a glyph leaves its cell blank; null text gives 0.
int fps_overlay_build_text(const char *text, int xo, int yo)
{
    int n = 0;
    for (int i = 0; text && text[i]; i++) {
        const uint8_t *g = glyph(text[i]);
        if (!g) continue;
        for (int r = 1; r <= 7; r++)
            for (int bit = 4; bit >= 0; bit--) {
                // A quad needs 12 floats, so the last one may start at 8180: 682 pixels fill 8184
                // floats, and later pixels are dropped whole.
                if (!(g[r - 1] >> bit & 1) || n > FPS_OVERLAY_SCRATCH_FLOATS - 12) continue;
                const float x0 = (float)(xo + 6 * i + 12 - bit), y0 = (float)(yo + 7 + r);
                const float x1 = x0 + 1, y1 = y0 + 1;
                const float q[12] = {x0, y0, x1, y0, x1, y1, x0, y0, x1, y1, x0, y1};
                for (float v : q) s_fps.scratch[n++] = v;
            }
    }
    return n;
}

const float *fps_overlay_scratch(void) { return s_fps.scratch; }
int fps_overlay_rate(void) { return s_fps.rate; }

unsigned fps_overlay_compile_shader(unsigned kind, const char *source)
{
    GLuint sh = GR_GL.CreateShader(kind);
    if (!sh) return 0;
    GR_GL.ShaderSource(sh, 1, &source, nullptr);
    GR_GL.CompileShader(sh);
    GLint ok = 0;
    GR_GL.GetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (ok) return sh;
    char info[512] = {0};
    GR_GL.GetShaderInfoLog(sh, sizeof info, nullptr, info);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "tindrel fps_overlay: shader compile failed: %s",
                info);
    GR_GL.DeleteShader(sh);
    return 0;
}

unsigned fps_overlay_build_program(void)
{
    const GLuint vs = fps_overlay_compile_shader(GL_VERTEX_SHADER, s_fps.vertex_src);
    if (!vs) return 0;
    const GLuint fs = fps_overlay_compile_shader(GL_FRAGMENT_SHADER, s_fps.fragment_src);
    if (!fs) {
        GR_GL.DeleteShader(vs);
        return 0;
    }
    GLuint prog = GR_GL.CreateProgram();
    GR_GL.AttachShader(prog, vs);
    GR_GL.AttachShader(prog, fs);
    GR_GL.LinkProgram(prog);
    // Deleting an attached shader only flags it; it goes away with the program, so neither path
    // below has shaders left to free.
    GR_GL.DeleteShader(vs);
    GR_GL.DeleteShader(fs);
    GLint ok = 0;
    GR_GL.GetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (ok) return prog;
    char info[512] = {0};
    GR_GL.GetProgramInfoLog(prog, sizeof info, nullptr, info);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "tindrel fps_overlay: program link failed: %s",
                info);
    GR_GL.DeleteProgram(prog);
    return 0;
}

// Leaves its own vertex array and buffer bound, so the caller must have saved the bindings first.
// After a failure ready stays 0 and the next draw tries again.
static int build(void)
{
    const GLuint prog = fps_overlay_build_program();
    if (!prog) return 0;
    s_fps.program = prog;
    s_fps.u_screen = GR_GL.GetUniformLocation(prog, "u_screen");
    s_fps.u_color = GR_GL.GetUniformLocation(prog, "u_color");
    GR_GL.GenVertexArrays(1, &s_fps.vao);
    GR_GL.GenBuffers(1, &s_fps.vbo);
    GR_GL.BindVertexArray(s_fps.vao);
    GR_GL.BindBuffer(GL_ARRAY_BUFFER, s_fps.vbo);
    GR_GL.EnableVertexAttribArray(0);
    // This call ties the currently bound buffer to the vertex array, so both binds must come
    // before it. The stride of 8 bytes is two floats.
    GR_GL.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    s_fps.ready = 1;
    return 1;
}

static void count_frame(void)
{
    const uint64_t now = s_fps.counter();
    if (!s_fps.clock_started) {
        s_fps.clock_started = 1;
        s_fps.last = now;
        s_fps.frames = 0;
        return;
    }
    s_fps.frames++;
    const double elapsed = (double)(now - s_fps.last) / (double)s_fps.frequency;
    if (elapsed < 0.5) return;
    // 30 frames in 0.51 s give 58.8, and the added 0.5 makes the cut to int round it to 59.
    s_fps.rate = (int)(s_fps.frames / elapsed + 0.5);
    s_fps.frames = 0;
    s_fps.last = now;
}

// The scratch is shared, so the vertices must be uploaded before the next text is built. Two
// floats make a vertex, hence n / 2.
static void draw_text(const char *text, int xo, int yo, float r, float g, float b)
{
    const int n = fps_overlay_build_text(text, xo, yo);
    GR_GL.Uniform4f(s_fps.u_color, r, g, b, 1.0f);
    GR_GL.BufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(n * sizeof(float)), s_fps.scratch,
                     GL_STREAM_DRAW);
    GR_GL.DrawArrays(GL_TRIANGLES, 0, n / 2);
}

void fps_overlay_draw(void)
{
    count_frame();
    if (!GR_GL.UseProgram) return; // RefCore has no GL in this run
    char text[16];
    // 16 bytes just hold "FPS:", the 11 characters of the longest int and the terminator.
    snprintf(text, sizeof text, "FPS:%d", s_fps.rate);

    GLint prog = 0, vao = 0, vbo = 0, vp[4] = {0, 0, 0, 0};
    GR_GL.GetIntegerv(GL_CURRENT_PROGRAM, &prog);
    GR_GL.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    GR_GL.GetIntegerv(GL_ARRAY_BUFFER_BINDING, &vbo);
    GR_GL.GetIntegerv(GL_VIEWPORT, vp);
    static const GLenum CAPS[4] = {GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_SCISSOR_TEST};
    GLboolean on[4];
    for (int i = 0; i < 4; i++) on[i] = GR_GL.IsEnabled(CAPS[i]);

    if (s_fps.ready || build()) {
        int w = 0, h = 0;
        RefX_GetWindowSize(&w, &h);
        GR_GL.Viewport(0, 0, w, h);
        for (GLenum c : CAPS) GR_GL.Disable(c);
        GR_GL.UseProgram(s_fps.program);
        GR_GL.Uniform2f(s_fps.u_screen, (float)w, (float)h);
        GR_GL.BindVertexArray(s_fps.vao);
        GR_GL.BindBuffer(GL_ARRAY_BUFFER, s_fps.vbo);
        // The shadow goes first, one pixel right and down; with the depth test off, the later text
        // covers it.
        draw_text(text, 1, 1, 0.0f, 0.0f, 0.0f);
        draw_text(text, 0, 0, 1.0f, 1.0f, 0.25f);
    }

    // Runs after a failed build too, outside the branch above.
    GR_GL.UseProgram((GLuint)prog);
    GR_GL.BindVertexArray((GLuint)vao);
    GR_GL.BindBuffer(GL_ARRAY_BUFFER, (GLuint)vbo);
    GR_GL.Viewport(vp[0], vp[1], vp[2], vp[3]);
    for (int i = 0; i < 4; i++) (on[i] ? GR_GL.Enable : GR_GL.Disable)(CAPS[i]);
}

void fps_overlay_set_clock(uint64_t (*counter)(void), uint64_t frequency)
{
    s_fps.counter = counter ? counter : steady_counter;
    s_fps.frequency = counter && frequency ? frequency : 1000000000ull;
    // Restarting keeps a reading of the old clock from being subtracted from one of the new. The
    // displayed rate stays until half a second is measured.
    s_fps.clock_started = 0;
}

void fps_overlay_set_sources(const char *vertex, const char *fragment)
{
    s_fps.vertex_src = vertex ? vertex : VERTEX_SRC;
    s_fps.fragment_src = fragment ? fragment : FRAGMENT_SRC;
    fps_overlay_reset();
}

void fps_overlay_reset(void)
{
    if (s_fps.ready && GR_GL.DeleteProgram) {
        GR_GL.DeleteProgram(s_fps.program);
        GR_GL.DeleteVertexArrays(1, &s_fps.vao);
        GR_GL.DeleteBuffers(1, &s_fps.vbo);
    }
    s_fps.program = s_fps.vao = s_fps.vbo = 0;
    s_fps.ready = 0;
    s_fps.clock_started = 0;
    s_fps.frames = 0;
    s_fps.rate = 0;
}
