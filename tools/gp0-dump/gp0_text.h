// tools/gp0-dump/gp0_text.h: the text form of GP0 packets shared by gp0-dump and gp0-render:
// one packet per line as hexadecimal words separated by spaces ("0x" optional), "#" starts a
// comment to the end of the line, blank lines are ignored.
#pragma once
#include "refcore/refx_gpu.h"
#include <cstddef>
#include <cstdint>

struct Gp0Chain {
    uint8_t *buf;          // the packets, each a 12-byte header and its words, chained in order
    size_t bytes;
    RefX_OTTag *first;     // RefX_OTTerminator() when the text holds no packet
    int packets;
    int clip[4];           // draw area from the last E3 and E4 words; clip[2] = 0 when none
};

// Builds the chain from text (n bytes). 0, or -1 with "line N: reason" in err.
int gp0_text_parse(const char *text, size_t n, Gp0Chain *out, char *err, size_t err_size);
void gp0_chain_free(Gp0Chain *c);
// Reads a whole file into a heap buffer (NUL-terminated). 0 or -1 with the reason in err.
int gp0_read_file(const char *path, char **text, size_t *n, char *err, size_t err_size);
// Parses "x,y,w,h" (w, h positive, x, y inside VRAM). 1 on success.
int gp0_parse_rect(const char *s, int out[4]);
// Puts the display and drawing environments of area d (x, y, w, h), dithering on, drawing to
// the displayed area; clear_background clears the drawing area first.
void gp0_set_environments(const int d[4], int clear_background);
