/* The game's camera routine and the matrices built from the camera block (see camera.h). */
#include "demo/src/camera.h"

/* Copies a subject's position and angles into g_Camera, then builds two rotation matrices from
   those stored angles, so camera_matrices must run after camera_function. */
u32 g_camera_state __attribute__((section(".profile_80075864")));

void camera_function(const CameraSubject *subject)
{
    static const CameraSubject k_origin;
    const CameraSubject *s = subject ? subject : &k_origin;
    for (int i = 0; i < 3; i++)
        g_Camera.pos[i] = s->pos[i];
    g_Camera.roll = s->roll;
    g_Camera.pitch = s->pitch;
    g_Camera.yaw = s->yaw;
    g_Camera.hold = 0;
    /* Stores the argument, not s, so a null subject leaves 0 rather than k_origin's address. */
    g_camera_state = (u32)subject;
}

void camera_matrices(int pitched)
{
    MATRIX a, b;
    /* Roll goes in as 0, so g_Camera.roll turns neither matrix. */
    rot_matrix_fine(g_Camera.yaw, g_Camera.pitch, 0, &a);
    rot_matrix_fine(g_Camera.yaw, pitched ? g_Camera.pitch : 0, 0, &b);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            g_Camera.a.m[i][j] = a.m[i][j];
            g_Camera.b.m[i][j] = b.m[i][j];
        }
}

void camera_subject(CameraSubject *s, s32 x, s32 y, s32 z, int yaw, int pitch)
{
    s->pos[0] = x;
    s->pos[1] = y;
    s->pos[2] = z;
    s->roll = 0;
    /* 256ths to 4096ths: a quarter turn, 64, becomes 1024. */
    s->pitch = (s16)(16 * pitch);
    s->yaw = (s16)(16 * yaw);
}
