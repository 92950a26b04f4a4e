/* The game's camera routine 0x80037BD4 and its camera-state word 0x80075864. A scene that has
   a camera calls the routine once a frame with its subject (where the scene wants the camera
   this frame) and then builds the camera block's matrices from the block's position and angle
   words, so whatever replaces the routine (the program's free camera) moves the picture. */
#pragma once
#include "demo/src/sky.h"

/* Where a scene wants its camera: the position in world units, the angles in 4096ths of a
   turn (the camera block's units). */
typedef struct {
    s32 pos[3];
    s16 roll, pitch, yaw, spare;
} CameraSubject;

/* The camera-state word: the subject while the routine follows one, else 0. */
extern u32 g_camera_state;

/* The routine (a0 the subject, or 0 for the unturned camera at the origin): writes the block's
   position and angle words and the state word, and takes the camera back from a hold. */
void func_80037BD4(const CameraSubject *subject);
void camera_function(const CameraSubject *subject);
/* The block's matrices from its angle words: the first Rx(pitch) x Ry(yaw), the second the
   same, or with pitched 0 the yaw alone. */
void camera_matrices(int pitched);
/* A subject from the scene's angles in 256ths of a turn. */
void camera_subject(CameraSubject *s, s32 x, s32 y, s32 z, int yaw, int pitch);
