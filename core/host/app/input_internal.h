// core/host/app/input_internal.h: what the input layer's files share: reads of the published
// snapshot slot (relaxed atomic loads, so a slot being rewritten never tears a byte or word).
#pragma once
#include <cstdint>

struct InputSample;

// Publishes one sample under the sequence counter (odd while written). Pumping thread.
void input_sample_publish(const InputSample *s);

// Key byte of scancode 1..511 in the published slot (0 otherwise).
int input_snap_key(int scancode);
// Player slot 0..3: connected, a button byte (0..25), an axis (0..5); 0 outside the ranges.
int input_snap_connected(int slot);
int input_snap_button(int slot, int button);
int input_snap_axis(int slot, int axis);
