// refcore/libgte.h: RefCore's LIBGTE, the SDK's geometry functions on the GTE interpreter's
// register file (refcore/gte_interp.h): control-register set-up, a 20-entry matrix stack,
// matrix products, vector transforms, perspective and lighting helpers and table-driven
// trigonometry. Matrix elements and trigonometric values are 4.12 fixed point (4096 = 1.0);
// angles are 4096 units per turn. Simulation thread only.
#pragma once
#include <cstdint>

struct GteMatrix {
    int16_t m[3][3];
    int16_t pad;
    int32_t t[3];
};
struct GteSVector {
    int16_t x, y, z, pad;
};
struct GteVector {
    int32_t x, y, z, pad;
};
struct GteColor {
    uint8_t r, g, b, code;
};
static_assert(sizeof(GteMatrix) == 32 && sizeof(GteSVector) == 8 && sizeof(GteVector) == 16 &&
                  sizeof(GteColor) == 4,
              "LIBGTE records keep the SDK's layout");

// Set-up. InitGeom and SetGeomScreen write only the low halves of H, DQA, ZSF3 and ZSF4.
void InitGeom(void);
void SetGeomOffset(int ofx, int ofy);
void SetGeomScreen(int h);
void GteSetRotation(const GteMatrix *m);
void GteSetLightMatrix(const GteMatrix *m);
void GteSetLightColorMatrix(const GteMatrix *m);
void SetTransMatrix(const GteMatrix *m);
void GteSetBackgroundColor(int r, int g, int b);
void GteSetFarColor(int r, int g, int b);
void GteSetDepthA(int dqa);
void GteSetDepthB(int dqb);
void GteSetFogNear(int near_z, int h);
// Nothing when far_z - near_z < 100.
void GteSetFogRange(int near_z, int far_z, int h);

// The matrix stack of rotation and translation (control registers 0-7). A push onto 20
// entries or a pop of an empty stack prints a line on stdout and changes nothing.
void PushMatrix(void);
void PopMatrix(void);

// Transforms. flag outputs receive FLAG; the Project functions return SZ3 >> 2.
int32_t GteRotateTranslate(const GteSVector *v, GteVector *out, int32_t *flag);
int32_t GteRotateTranslateShort(const GteSVector *v, GteSVector *out, int32_t *flag);
int32_t GteProject(const GteSVector *v, int32_t *sxy, int32_t *p, int32_t *flag);
int32_t GteProject3(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                    int32_t *sxy0, int32_t *sxy1, int32_t *sxy2, int32_t *p, int32_t *flag);
int32_t GteProject4(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                    const GteSVector *v3, int32_t *sxy0, int32_t *sxy1, int32_t *sxy2,
                    int32_t *sxy3, int32_t *p, int32_t *flag);
// Projects the first three; only when they wind positively (NCLIP > 0) the fourth, the
// outputs and the average depth follow. Returns the NCLIP result either way.
int32_t GteProjectQuadCulled(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                             const GteSVector *v3, int32_t *sxy0, int32_t *sxy1, int32_t *sxy2,
                             int32_t *sxy3, int32_t *p, int32_t *otz, int32_t *flag);
// NCLIP after writing the three points; NCLIP reads the projected-vertex FIFO, so this is the
// winding of the last three projected vertices.
int32_t GteWinding(int32_t sxy0, int32_t sxy1, int32_t sxy2);
void GteLightDot(const GteSVector *v, GteVector *out);
uint32_t GteLightColor(const GteSVector *v, GteColor *out);
uint32_t GteLightColor3(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                        GteColor *out0, GteColor *out1, GteColor *out2);
uint32_t GteLightColorDepth(const GteSVector *v, const GteColor *c, int32_t p, GteColor *out);
uint32_t GteLightColorTint(const GteSVector *v, const GteColor *c, GteColor *out);
uint32_t GteLightColorTint3(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                            const GteColor *c, GteColor *out0, GteColor *out1, GteColor *out2);
uint32_t GteDepthColor(const GteColor *c, int32_t p, GteColor *out);
uint32_t GteColorDepth(const GteVector *v, const GteColor *c, int32_t p, GteColor *out);
uint32_t GteColorTint(const GteVector *v, const GteColor *c, GteColor *out);
void GteApplyMatrix(const GteMatrix *m, const GteSVector *v, GteVector *out);
void GteApplyRotation(const GteSVector *v, GteVector *out);
void GteApplyMatrixShort(const GteMatrix *m, const GteSVector *v, GteSVector *out);
void GteApplyMatrixLong(const GteMatrix *m, const GteVector *v, GteVector *out);
void GteApplyRotationLong(const GteVector *v, GteVector *out);
void GteRotateRows(GteMatrix *m);

// Matrix products (the 3x3 parts unless stated). Outputs may alias inputs.
void MulMatrix0(const GteMatrix *m0, const GteMatrix *m1, GteMatrix *m2);
void MulMatrix(GteMatrix *m0, const GteMatrix *m1);
void GteMulMatrixInto(const GteMatrix *m0, GteMatrix *m1);
void GteComposeMatrix(const GteMatrix *m0, const GteMatrix *m1, GteMatrix *m2);
void GteComposeMatrixLong(const GteMatrix *m0, const GteMatrix *m1, GteMatrix *m2);
void GteSetTranslation(GteMatrix *m, const GteVector *v);
void GteScaleRows(GteMatrix *m, const GteVector *s);
void GteRotateX(int angle, GteMatrix *m);
void GteRotateY(int angle, GteMatrix *m);
void GteRotateZ(int angle, GteMatrix *m);
void GteRotationZYX(const GteSVector *angles, GteMatrix *m);
void GteRotationXYZ(const GteSVector *angles, GteMatrix *m);
void GteRotationYXZ(const GteSVector *angles, GteMatrix *m);

// Trigonometry and square root from the tables.
int GteSin(int angle);
int GteCos(int angle);
int GteAtan2(int y, int x);
int GteSqrt(int n);
