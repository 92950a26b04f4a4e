/* tindrel_mod_api.h: the host service table a mod receives at its entry, the descriptors it
 * exports and the records the services fill. C99 and C++ both include this file; the layout of
 * everything here is an ABI checked by the static asserts below. */
#ifndef TINDREL_MOD_API_H
#define TINDREL_MOD_API_H
#include <stddef.h>
#include <stdint.h>
#include "psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TINDREL_MOD_API_VERSION 12u
#define TINDREL_MOD_ABI_MAGIC 0x54444142u /* "TDAB" */

/* The host's record of this mod: the handle most services take first. Never dereferenced by a
 * mod. */
typedef struct ModRecord ModRecord;

/* Exported by every mod as tindrel_mod_abi (tindrel_mod_abi.c defines it). */
typedef struct ModAbiDescriptor {
    uint32_t magic;       /* TINDREL_MOD_ABI_MAGIC */
    uint32_t api_version; /* the api the mod was compiled against */
    uint32_t api_size;    /* sizeof(ModApi) the mod was compiled against */
} ModAbiDescriptor;

/* Handed to every present hook. */
typedef struct PresentHookInfo {
    int32_t frame;          /* the guest frame counter */
    float alpha;            /* interpolation alpha, 0 on a tick */
    float seconds;          /* since the previous present, 0 for the first */
    float aspect;           /* window width / height, 4/3 when unknown */
} PresentHookInfo;

/* Which draws a material restyles; struct_size must be 28. Fields of -1 match anything. */
typedef struct MaterialSelector {
    uint32_t struct_size;
    int32_t channel; /* -1 any, 1 moby, 2 terrain, 3 player, 4 flame, 5 particle, 6 sky,
                        7 shadow, 8 tracer, 9 portal */
    int32_t ident;
    int32_t klass;   /* object class */
    int32_t texture;
    int32_t level;
    uint32_t flags;  /* bit 0 env_anim, 1 tier hp, 2 tier lp, 3 untextured, 4 textured */
} MaterialSelector;

/* Passed to a material's parameter callback (size 20, version 1). */
typedef struct MaterialParamsQuery {
    uint32_t size;
    uint32_t version;
    uint32_t kind;   /* 1 object, 2 terrain */
    int32_t value0;  /* object value, or the texture id (-1 untextured) */
    int32_t value1;  /* object class, or the material's flags */
} MaterialParamsQuery;

/* Filled by pad_read; the caller sets struct_size to 32. */
typedef struct PadReadRecord {
    uint32_t struct_size;
    uint32_t slot;
    uint32_t frame;
    uint32_t connected;
    uint32_t buttons;   /* bits low while pressed */
    uint8_t sticks[4];
    uint8_t reply[8];   /* the analog pad's reply: status, id 0x73, buttons, sticks */
} PadReadRecord;

/* Filled by mouse_read; the caller sets struct_size to 40. */
typedef struct MouseReadRecord {
    uint32_t struct_size;
    float x, y;               /* divided by the input scale */
    float window_x, window_y;
    float dx, dy;             /* since the previous read of the same context */
    float wheel;
    uint32_t buttons;
    uint8_t inside;
    uint8_t relative;
    uint8_t host_owns;
    uint8_t zero;
} MouseReadRecord;

typedef void (*ModOverrideFn)(CPUState *cpu);
typedef void (*ModToggleFn)(CPUState *cpu, int32_t enabled);
typedef void (*ModPresentHookFn)(const PresentHookInfo *info);
typedef int32_t (*ModMaterialParamsFn)(const MaterialParamsQuery *query, void *out,
                                       uint32_t capacity);

/* The host service table: api version 12, four zero bytes, 39 services in slot order. */
typedef struct ModApi {
    uint32_t api_version;
    uint32_t reserved;
    int32_t (*override_addr)(ModRecord *mod, uint32_t guest_addr, ModOverrideFn fn);
    int32_t (*override_name)(ModRecord *mod, const char *sdk_name, ModOverrideFn fn);
    void (*base)(CPUState *cpu);
    void (*call_addr)(CPUState *cpu, uint32_t guest_addr);
    void *(*guest)(uint32_t guest_addr);
    uint32_t (*host_to_guest)(const void *host_ptr);
    uint32_t (*guest_alloc)(ModRecord *mod, uint32_t size, uint32_t alignment, uint32_t flags,
                            void **out_host);
    int32_t (*mod_log)(ModRecord *mod, int32_t level, const char *fmt, ...);
    const char *(*data_dir)(ModRecord *mod);
    int32_t (*register_toggle_hook)(ModRecord *mod, ModToggleFn fn);
    int32_t (*config_bool)(ModRecord *mod, const char *key, int32_t def);
    int64_t (*config_int)(ModRecord *mod, const char *key, int64_t def);
    double (*config_number)(ModRecord *mod, const char *key, double def);
    int32_t (*config_string)(ModRecord *mod, const char *key, const char *def, char *out,
                             int32_t size);
    void (*ui_status)(ModRecord *mod, const char *fmt, ...);
    int32_t (*register_present_hook)(ModRecord *mod, ModPresentHookFn fn);
    void (*draw_text)(float x, float y, float scale, uint32_t colour, const char *text);
    int32_t (*shader_register)(ModRecord *mod, const char *file_name);
    int32_t (*postfx_register)(ModRecord *mod, int32_t frag_shader, int32_t point,
                               int32_t priority);
    int32_t (*postfx_set_enabled)(ModRecord *mod, int32_t pass, int32_t enabled);
    int32_t (*postfx_set_params)(ModRecord *mod, int32_t pass, const void *data,
                                 uint32_t bytes);
    int32_t (*sfx_replace)(ModRecord *mod, const char *sound, const void *adpcm, uint32_t bytes,
                           uint16_t pitch);
    int32_t (*sfx_play)(ModRecord *mod, const char *sound, float gain);
    int32_t (*binding_down)(ModRecord *mod, const char *binding);
    int32_t (*level_data)(ModRecord *mod, int32_t level, void *buffer, uint32_t bytes);
    int32_t (*set_fog_fit)(ModRecord *mod, const float gain[3], const float offset[3]);
    int32_t (*material_register)(ModRecord *mod, const MaterialSelector *selector,
                                 int32_t frag_shader);
    int32_t (*material_set_enabled)(ModRecord *mod, int32_t material, int32_t enabled);
    int32_t (*material_set_params)(ModRecord *mod, int32_t material, const void *data,
                                   uint32_t bytes);
    int32_t (*material_register_fn)(ModRecord *mod, const MaterialSelector *selector,
                                    int32_t frag_shader, ModMaterialParamsFn params);
    int32_t (*material_set_selector)(ModRecord *mod, int32_t material,
                                     const MaterialSelector *selector);
    int32_t (*class_list)(ModRecord *mod, int16_t *out_ids, int32_t capacity);
    uint32_t (*vstream_handle)(ModRecord *mod, uint32_t guest_addr);
    void (*toast)(ModRecord *mod, const char *key, int32_t duration_ms, const char *fmt, ...);
    int32_t (*mouse_read)(ModRecord *mod, MouseReadRecord *out);
    int32_t (*mouse_capture)(ModRecord *mod, int32_t on);
    int32_t (*pad_read)(ModRecord *mod, uint32_t slot, PadReadRecord *out);
    int32_t (*pad_rumble)(ModRecord *mod, uint32_t slot, uint8_t small_motor,
                          uint8_t large_motor);
    const char *(*disc_path)(ModRecord *mod, int32_t resolved);
} ModApi;

#ifdef __cplusplus
#define TINDREL_MOD_STATIC_ASSERT static_assert
#else
#define TINDREL_MOD_STATIC_ASSERT _Static_assert
#endif
TINDREL_MOD_STATIC_ASSERT(sizeof(ModAbiDescriptor) == 12, "ModAbiDescriptor is 12 bytes");
TINDREL_MOD_STATIC_ASSERT(sizeof(PresentHookInfo) == 16, "PresentHookInfo is 16 bytes");
TINDREL_MOD_STATIC_ASSERT(sizeof(MaterialSelector) == 28, "MaterialSelector is 28 bytes");
TINDREL_MOD_STATIC_ASSERT(sizeof(MaterialParamsQuery) == 20, "MaterialParamsQuery is 20 bytes");
TINDREL_MOD_STATIC_ASSERT(sizeof(PadReadRecord) == 32, "PadReadRecord is 32 bytes");
TINDREL_MOD_STATIC_ASSERT(sizeof(MouseReadRecord) == 40, "MouseReadRecord is 40 bytes");
TINDREL_MOD_STATIC_ASSERT(offsetof(ModApi, override_addr) == 8, "slot 1 follows the version");
TINDREL_MOD_STATIC_ASSERT(offsetof(ModApi, config_bool) == 8 + 10 * 8, "slot 11");
TINDREL_MOD_STATIC_ASSERT(offsetof(ModApi, binding_down) == 8 + 23 * 8, "slot 24");
TINDREL_MOD_STATIC_ASSERT(offsetof(ModApi, disc_path) == 8 + 38 * 8, "slot 39");
TINDREL_MOD_STATIC_ASSERT(sizeof(ModApi) == 320, "ModApi is 320 bytes");

/* Every mod defines its entry: 0 means started; anything else refuses the mod. */
int tindrel_mod_entry(const ModApi *api, ModRecord *mod);

#ifdef __cplusplus
}
#endif
#endif
