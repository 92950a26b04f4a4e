/* The demo's sound effect, a decaying square wave as SPU ADPCM: 16-byte blocks of {shift |
   filter << 4, flags, 28 four-bit samples}, filter 0, the shift growing so the tone fades; the
   last block ends the sample. Built by the game (src/system.c) and by demo-pack, which puts the
   same bytes into level 10's sound bank and keys the example mod's replacement by them. */
#ifndef DEMO_SAMPLE_H
#define DEMO_SAMPLE_H

#define DEMO_SAMPLE_BLOCKS 160

static void demo_sample_build(unsigned char *out)
{
    for (int b = 0; b < DEMO_SAMPLE_BLOCKS; b++) {
        unsigned char *blk = &out[b * 16];
        blk[0] = (unsigned char)(b * 12 / DEMO_SAMPLE_BLOCKS);
        blk[1] = b == DEMO_SAMPLE_BLOCKS - 1 ? 1 : 0;
        for (int i = 0; i < 14; i++)
            blk[2 + i] = (i % 7) < 3 ? 0x77 : 0x88;
    }
}

#endif
