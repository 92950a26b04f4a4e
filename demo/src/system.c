/* Pads, the sound effect and the memory-card record. */
#include "demo/src/demo.h"
#include "demo/src/demo_sample.h"

#define SAMPLE_SPU_ADDR 0x1010
#define CARD_FILE "BASCUS-00000TINDREL"

static u8 s_pad[2][34];
static u8 s_act[2];       /* the actuator bytes: small motor, large motor */
static u8 s_sample[DEMO_SAMPLE_BLOCKS * 16];

/* The game's sound tables, which name the sound a voice plays: the address of the 20-byte
   sound descriptors (the sample's SPU address first) and the address of 256 index bytes, one a
   sound number (its descriptor, or 0xFF for none), followed by the descriptor count. The
   demo's one sample is sound 44, the game's menu sound. */
#define DEMO_SOUND_NUMBER 44
typedef struct { u32 spu_addr; u32 rest[4]; } SoundDescriptor;
static SoundDescriptor s_sound_descriptors[1];
static struct { u8 index[256]; u32 count; } s_sound_index;
u32 g_sound_tables[2] __attribute__((section(".profile_800761D0")));

void pad_update(void)
{
    static int started;
    if (!started) {
        PadInitDirect(s_pad[0], s_pad[1]);
        PadStartCom();
        PadSetAct(0, s_act, 2); /* registered once; the pad layer reads the bytes each tick */
        started = 1;
    }
    /* status 0 and a pad type in the id byte (4 digital, 5 and 7 analog); the buffer is
       all zero until the pad layer first fills it, which must not read as every button */
    u16 now = 0;
    const int type = s_pad[0][1] >> 4;
    if (s_pad[0][0] == 0 && (type == 4 || type == 5 || type == 7))
        now = (u16)~(s_pad[0][2] | (s_pad[0][3] << 8));
    g_game.pressed = now & (u16)~g_game.buttons;
    g_game.buttons = now;
    /* Cross held: the small motor on, the large one at 200 */
    s_act[0] = (now & PAD_CROSS) ? 1 : 0;
    s_act[1] = (now & PAD_CROSS) ? 200 : 0;
}

void sound_init(void)
{
    SpuCommonAttr common;
    memset(&common, 0, sizeof common);
    common.mask = SPU_COMMON_MVOLL | SPU_COMMON_MVOLR;
    common.mvol.left = 0x3FFF;
    common.mvol.right = 0x3FFF;
    SpuSetCommonAttr(&common);
    demo_sample_build(s_sample);
    SpuSetTransferMode(0);
    SpuSetTransferStartAddr(SAMPLE_SPU_ADDR);
    SpuWrite(s_sample, sizeof s_sample);
    SpuIsTransferCompleted(1);
    s_sound_descriptors[0].spu_addr = SAMPLE_SPU_ADDR;
    memset(s_sound_index.index, 0xFF, sizeof s_sound_index.index);
    s_sound_index.index[DEMO_SOUND_NUMBER] = 0;
    s_sound_index.count = 1;
    g_sound_tables[0] = (u32)s_sound_descriptors;
    g_sound_tables[1] = (u32)&s_sound_index;
}

void sound_play(int pitch)
{
    SpuVoiceAttr v;
    memset(&v, 0, sizeof v);
    v.voice = 1 << 0;
    v.mask = SPU_VOICE_VOLL | SPU_VOICE_VOLR | SPU_VOICE_PITCH | SPU_VOICE_WDSA |
             SPU_VOICE_ADSR_ADSR1 | SPU_VOICE_ADSR_ADSR2;
    v.volume.left = 0x3000;
    v.volume.right = 0x3000;
    v.pitch = (u16)pitch;
    v.addr = SAMPLE_SPU_ADDR;
    v.adsr1 = 0x00FF;
    v.adsr2 = 0x0000;
    SpuSetVoiceAttr(&v);
    SpuSetKey(1, 1 << 0);
}

static int card_ready(void)
{
    int cmd, result;
    MemCardAccept(0);
    MemCardSync(0, &cmd, &result);
    if (result == 1)
        return -1;
    if (result == 4 && MemCardFormat(0) != 0)
        return -1;
    int created = MemCardCreateFile(0, CARD_FILE, 1);
    return created == 0 || created == 6 ? 0 : -1;
}

/* One write of the whole record into the existing save file. 0, or the card's result. */
int card_save(const SaveRecord *rec)
{
    if (card_ready() != 0)
        return 1;
    int cmd, result;
    int r = MemCardWriteFile(0, CARD_FILE, (u32 *)rec, 0, sizeof *rec);
    MemCardSync(0, &cmd, &result);
    return r != 0 ? r : result;
}

int card_load(SaveRecord *rec)
{
    if (card_ready() != 0)
        return 1;
    SaveRecord tmp;
    int cmd, result;
    int r = MemCardReadFile(0, CARD_FILE, (u32 *)&tmp, 0, sizeof tmp);
    MemCardSync(0, &cmd, &result);
    if (r != 0)
        return r;
    if (tmp.magic[0] != 'T' || tmp.magic[1] != 'D' || tmp.magic[2] != 'S' || tmp.magic[3] != 'V')
        return 5;
    *rec = tmp;
    return 0;
}
