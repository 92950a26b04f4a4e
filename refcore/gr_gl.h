// refcore/gr_gl.h: the OpenGL entry points RefCore uses, resolved once through
// SDL_GL_GetProcAddress into one table (no prototypes from the system headers).
#pragma once
#include <GL/glcorearb.h>

// Required entry points: name and type.
#define GR_GL_REQUIRED(X)                                                   \
    X(GetString, PFNGLGETSTRINGPROC)                                        \
    X(GetIntegerv, PFNGLGETINTEGERVPROC)                                    \
    X(GetError, PFNGLGETERRORPROC)                                          \
    X(Enable, PFNGLENABLEPROC)                                              \
    X(Disable, PFNGLDISABLEPROC)                                            \
    X(IsEnabled, PFNGLISENABLEDPROC)                                        \
    X(Viewport, PFNGLVIEWPORTPROC)                                          \
    X(Scissor, PFNGLSCISSORPROC)                                            \
    X(ClearColor, PFNGLCLEARCOLORPROC)                                      \
    X(ClearDepth, PFNGLCLEARDEPTHPROC)                                      \
    X(ClearStencil, PFNGLCLEARSTENCILPROC)                                  \
    X(Clear, PFNGLCLEARPROC)                                                \
    X(DepthFunc, PFNGLDEPTHFUNCPROC)                                        \
    X(BlendFunc, PFNGLBLENDFUNCPROC)                                        \
    X(BlendEquation, PFNGLBLENDEQUATIONPROC)                                \
    X(StencilFunc, PFNGLSTENCILFUNCPROC)                                    \
    X(StencilOp, PFNGLSTENCILOPPROC)                                        \
    X(Flush, PFNGLFLUSHPROC)                                                \
    X(Finish, PFNGLFINISHPROC)                                              \
    X(PixelStorei, PFNGLPIXELSTOREIPROC)                                    \
    X(ReadPixels, PFNGLREADPIXELSPROC)                                      \
    X(ReadBuffer, PFNGLREADBUFFERPROC)                                      \
    X(GenTextures, PFNGLGENTEXTURESPROC)                                    \
    X(DeleteTextures, PFNGLDELETETEXTURESPROC)                              \
    X(BindTexture, PFNGLBINDTEXTUREPROC)                                    \
    X(ActiveTexture, PFNGLACTIVETEXTUREPROC)                                \
    X(TexImage2D, PFNGLTEXIMAGE2DPROC)                                      \
    X(TexSubImage2D, PFNGLTEXSUBIMAGE2DPROC)                                \
    X(TexParameteri, PFNGLTEXPARAMETERIPROC)                                \
    X(GetTexImage, PFNGLGETTEXIMAGEPROC)                                    \
    X(GenBuffers, PFNGLGENBUFFERSPROC)                                      \
    X(DeleteBuffers, PFNGLDELETEBUFFERSPROC)                                \
    X(BindBuffer, PFNGLBINDBUFFERPROC)                                      \
    X(BufferData, PFNGLBUFFERDATAPROC)                                      \
    X(BufferSubData, PFNGLBUFFERSUBDATAPROC)                                \
    X(MapBufferRange, PFNGLMAPBUFFERRANGEPROC)                              \
    X(UnmapBuffer, PFNGLUNMAPBUFFERPROC)                                    \
    X(GenVertexArrays, PFNGLGENVERTEXARRAYSPROC)                            \
    X(DeleteVertexArrays, PFNGLDELETEVERTEXARRAYSPROC)                      \
    X(BindVertexArray, PFNGLBINDVERTEXARRAYPROC)                            \
    X(EnableVertexAttribArray, PFNGLENABLEVERTEXATTRIBARRAYPROC)            \
    X(VertexAttribPointer, PFNGLVERTEXATTRIBPOINTERPROC)                    \
    X(VertexAttribIPointer, PFNGLVERTEXATTRIBIPOINTERPROC)                  \
    X(DrawArrays, PFNGLDRAWARRAYSPROC)                                      \
    X(CreateShader, PFNGLCREATESHADERPROC)                                  \
    X(DeleteShader, PFNGLDELETESHADERPROC)                                  \
    X(ShaderSource, PFNGLSHADERSOURCEPROC)                                  \
    X(CompileShader, PFNGLCOMPILESHADERPROC)                                \
    X(GetShaderiv, PFNGLGETSHADERIVPROC)                                    \
    X(GetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC)                          \
    X(CreateProgram, PFNGLCREATEPROGRAMPROC)                                \
    X(DeleteProgram, PFNGLDELETEPROGRAMPROC)                                \
    X(AttachShader, PFNGLATTACHSHADERPROC)                                  \
    X(BindAttribLocation, PFNGLBINDATTRIBLOCATIONPROC)                      \
    X(BindFragDataLocation, PFNGLBINDFRAGDATALOCATIONPROC)                  \
    X(LinkProgram, PFNGLLINKPROGRAMPROC)                                    \
    X(GetProgramiv, PFNGLGETPROGRAMIVPROC)                                  \
    X(GetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC)                        \
    X(UseProgram, PFNGLUSEPROGRAMPROC)                                      \
    X(GetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC)                      \
    X(Uniform1i, PFNGLUNIFORM1IPROC)                                        \
    X(Uniform1f, PFNGLUNIFORM1FPROC)                                        \
    X(Uniform2f, PFNGLUNIFORM2FPROC)                                        \
    X(Uniform4f, PFNGLUNIFORM4FPROC)                                        \
    X(UniformMatrix4fv, PFNGLUNIFORMMATRIX4FVPROC)                          \
    X(GenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)                            \
    X(DeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC)                      \
    X(BindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)                            \
    X(FramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC)                  \
    X(FramebufferRenderbuffer, PFNGLFRAMEBUFFERRENDERBUFFERPROC)            \
    X(CheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC)              \
    X(BlitFramebuffer, PFNGLBLITFRAMEBUFFERPROC)                            \
    X(GenRenderbuffers, PFNGLGENRENDERBUFFERSPROC)                          \
    X(DeleteRenderbuffers, PFNGLDELETERENDERBUFFERSPROC)                    \
    X(BindRenderbuffer, PFNGLBINDRENDERBUFFERPROC)                          \
    X(RenderbufferStorage, PFNGLRENDERBUFFERSTORAGEPROC)

// Entry points used only when the driver offers them (null otherwise).
#define GR_GL_OPTIONAL(X)                                                   \
    X(PushDebugGroup, PFNGLPUSHDEBUGGROUPPROC)                              \
    X(PopDebugGroup, PFNGLPOPDEBUGGROUPPROC)

// Holds a function pointer for each OpenGL call the renderer makes, so that GL is reached through
// GR_GL instead of linked symbols. The two lists above are the single source: the struct expands
// them into members, and GR_GL_Load expands the same lists into lookups, so a new entry needs only
// one added line. A context must be current before GR_GL_Load runs, and the load must succeed
// before a call goes through the table, because its pointers are null until then. GR_GL_Unload
// returns it to that state once the context is gone.
struct GR_GLTable {
// Turns one list entry into one member, with the type first and the semicolon supplied here
// because the entries carry none. For example, X(Clear, PFNGLCLEARPROC) becomes "PFNGLCLEARPROC
// Clear;", which callers use as GR_GL.Clear(...). Names are listed without the gl prefix; the
// loader adds it when it asks SDL for "glClear", so an entry written with the prefix would be
// looked up as "glgl...".
#define GR_GL_MEMBER(name, type) type name;
    // After a successful GR_GL_Load the members from this list are non-null and can be called
    // without a test. Those from the optional list may still be null, so a caller has to check the
    // pointer first, as GR_DrawSplit does for the debug groups. The struct holds nothing but
    // function pointers, which is why the loader can clear it with memset and publish it with a
    // plain assignment.
    GR_GL_REQUIRED(GR_GL_MEMBER)
    GR_GL_OPTIONAL(GR_GL_MEMBER)
#undef GR_GL_MEMBER
};

// Filled by GR_GL_Load; all null before and after GR_GL_Unload. GL context thread only.
extern GR_GLTable GR_GL;

// Resolves every entry point for the current context. 1 when all required ones were found,
// else 0 with the table cleared and the first missing name in *missing.
int GR_GL_Load(const char **missing);
// Only nulls the table; the context itself is deleted by GR_DestroyWindow, which calls this
// afterwards. GR_Shutdown tests one of the pointers to learn whether GL is loaded, so it must run
// before the unload or it returns without deleting its objects. Function pointers can be specific
// to a context on some platforms, so a new context needs a new GR_GL_Load.
void GR_GL_Unload(void);
