/* The boot executable's memory map. The image is loaded at 0x80010000. The 28 functions the
   program hooks, the camera routine, the per-frame routine and the pad-read routine sit at
   their fixed addresses, and the game's records the program reads (the
   rows of layout/profile.txt) at theirs; everything else of the demo lives in
   0x80090000-0x800FFFFF, above the overlay window (0x8007AA38-0x8008EA38) and clear of the
   guest words the program's per-game hooks write. The SDK layer comes first there, so its
   entries keep their addresses whatever the game code does. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

__exe_load = 0x80010000;
__overlay_window = 0x8007AA38;
__overlay_window_end = 0x8008EA38;

SECTIONS
{
  .req_80016784 0x80016784 : { KEEP(*(.text.func_80016784)) }
  .req_800168DC 0x800168DC : { KEEP(*(.text.func_800168DC)) }
  .req_80017FE4 0x80017FE4 : { KEEP(*(.text.func_80017FE4)) }
  .req_800181AC 0x800181AC : { KEEP(*(.text.func_800181AC)) }
  .req_80018880 0x80018880 : { KEEP(*(.text.func_80018880)) }
  .req_800189F0 0x800189F0 : { KEEP(*(.text.func_800189F0)) }
  .req_800190D4 0x800190D4 : { KEEP(*(.text.func_800190D4)) }
  .req_8001C694 0x8001C694 : { KEEP(*(.text.func_8001C694)) }
  .req_8001ED5C 0x8001ED5C : { KEEP(*(.text.func_8001ED5C)) }
  .req_8001F798 0x8001F798 : { KEEP(*(.text.func_8001F798)) }
  .req_80020F34 0x80020F34 : { KEEP(*(.text.func_80020F34)) }
  .req_80022A2C 0x80022A2C : { KEEP(*(.text.func_80022A2C)) }
  .req_80023AC4 0x80023AC4 : { KEEP(*(.text.func_80023AC4)) }
  .req_800258F0 0x800258F0 : { KEEP(*(.text.func_800258F0)) }
  .req_80034358 0x80034358 : { KEEP(*(.text.func_80034358)) }
  .req_8003DFA4 0x8003DFA4 : { KEEP(*(.text.func_8003DFA4)) }
  .req_80037BD4 0x80037BD4 : { KEEP(*(.text.func_80037BD4)) }
  .req_8004EBA8 0x8004EBA8 : { KEEP(*(.text.func_8004EBA8)) }
  .req_8004F000 0x8004F000 : { KEEP(*(.text.func_8004F000)) }
  .req_8004F4BC 0x8004F4BC : { KEEP(*(.text.func_8004F4BC)) }
  .req_8004FEA0 0x8004FEA0 : { KEEP(*(.text.func_8004FEA0)) }
  .req_80050240 0x80050240 : { KEEP(*(.text.func_80050240)) }
  .req_80050BE0 0x80050BE0 : { KEEP(*(.text.func_80050BE0)) }
  .req_800573C8 0x800573C8 : { KEEP(*(.text.func_800573C8)) }
  .req_800580F4 0x800580F4 : { KEEP(*(.text.func_800580F4)) }
  .req_800584C4 0x800584C4 : { KEEP(*(.text.func_800584C4)) }
  .req_80058864 0x80058864 : { KEEP(*(.text.func_80058864)) }
  .req_80058D64 0x80058D64 : { KEEP(*(.text.func_80058D64)) }
  .req_80059A48 0x80059A48 : { KEEP(*(.text.func_80059A48)) }
  .req_80059F8C 0x80059F8C : { KEEP(*(.text.func_80059F8C)) }

  /* The credits routine and the level entry (src/level_calls.S). */
  .req_8002D228 0x8002D228 : { KEEP(*(.text.func_8002D228)) }
  .req_8003385C 0x8003385C : { KEEP(*(.text.func_8003385C)) }
  /* The Tumbro demo's restore and load-and-execute routines (src/level_calls.S). */
  .req_8002BAB8 0x8002BAB8 : { KEEP(*(.text.func_8002BAB8)) }
  .req_80056B28 0x80056B28 : { KEEP(*(.text.func_80056B28)) }
  /* The slot, level-word and portal-name routines (src/level_calls.S). */
  .req_8001364C 0x8001364C : { KEEP(*(.text.func_8001364C)) }
  .req_8003C358 0x8003C358 : { KEEP(*(.text.func_8003C358)) }
  .req_8005A470 0x8005A470 : { KEEP(*(.text.func_8005A470)) }
  /* The pad-read routine (src/required.S). */
  .req_80053C68 0x80053C68 : { KEEP(*(.text.func_80053C68)) }

  .profile_800756FC 0x800756FC : { KEEP(*(.profile_800756FC)) }
  .profile_800757B0 0x800757B0 : { KEEP(*(.profile_800757B0)) }
  .profile_80075820 0x80075820 : { KEEP(*(.profile_80075820)) }
  .profile_80075888 0x80075888 : { KEEP(*(.profile_80075888)) }
  .profile_80076EE0 0x80076EE0 : { KEEP(*(.profile_80076EE0)) }
  .profile_8007568C 0x8007568C : { KEEP(*(.profile_8007568C)) }
  .profile_8007575C 0x8007575C : { KEEP(*(.profile_8007575C)) }
  .profile_800757D4 0x800757D4 : { KEEP(*(.profile_800757D4)) }
  .profile_800758B8 0x800758B8 : { KEEP(*(.profile_800758B8)) }
  .profile_80076DD0 0x80076DD0 : { KEEP(*(.profile_80076DD0)) }
  .profile_80075864 0x80075864 : { KEEP(*(.profile_80075864)) }
  .profile_80076378 0x80076378 : { KEEP(*(.profile_80076378)) }
  .profile_80078A40 0x80078A40 : { KEEP(*(.profile_80078A40)) }
  .profile_800718F4 0x800718F4 : { KEEP(*(.profile_800718F4)) }
  .profile_800771C8 0x800771C8 : { KEEP(*(.profile_800771C8)) }
  .profile_80078568 0x80078568 : { KEEP(*(.profile_80078568)) }
  .profile_80078570 0x80078570 : { KEEP(*(.profile_80078570)) }
  .profile_80078580 0x80078580 : { KEEP(*(.profile_80078580)) }
  .profile_800785A8 0x800785A8 : { KEEP(*(.profile_800785A8)) }
  .profile_8006D058 0x8006D058 : { KEEP(*(.profile_8006D058)) }
  .profile_80071AF4 0x80071AF4 : { KEEP(*(.profile_80071AF4)) }
  .profile_80071CF4 0x80071CF4 : { KEEP(*(.profile_80071CF4)) }
  .profile_80078A58 0x80078A58 : { KEEP(*(.profile_80078A58)) }
  .profile_800715F4 0x800715F4 : { KEEP(*(.profile_800715F4)) }
  .profile_8006CBF8 0x8006CBF8 : { KEEP(*(.profile_8006CBF8)) }
  .profile_8006D614 0x8006D614 : { KEEP(*(.profile_8006D614)) }
  .profile_800719F4 0x800719F4 : { KEEP(*(.profile_800719F4)) }
  .profile_8007AA10 0x8007AA10 : { KEEP(*(.profile_8007AA10)) }
  .profile_8006E268 0x8006E268 : { KEEP(*(.profile_8006E268)) }
  .profile_80075EF8 0x80075EF8 : { KEEP(*(.profile_80075EF8)) }
  .profile_800724F4 0x800724F4 : { KEEP(*(.profile_800724F4)) }
  .profile_800786C8 0x800786C8 : { KEEP(*(.profile_800786C8)) }
  .profile_8006DAA8 0x8006DAA8 : { KEEP(*(.profile_8006DAA8)) }
  .profile_8006D94C 0x8006D94C : { KEEP(*(.profile_8006D94C)) }
  .profile_8006E1A8 0x8006E1A8 : { KEEP(*(.profile_8006E1A8)) }
  .profile_800712F4 0x800712F4 : { KEEP(*(.profile_800712F4)) }
  .profile_80075828 0x80075828 : { KEEP(*(.profile_80075828)) }
  .profile_8007591C 0x8007591C : { KEEP(*(.profile_8007591C)) }
  .profile_80075710 0x80075710 : { KEEP(*(.profile_80075710)) }
  .profile_800761D0 0x800761D0 : { KEEP(*(.profile_800761D0)) }
  .profile_80075824 0x80075824 : { KEEP(*(.profile_80075824)) }
  .profile_80076278 0x80076278 : { KEEP(*(.profile_80076278)) }
  .profile_80078800 0x80078800 : { KEEP(*(.profile_80078800)) }
  .profile_80077108 0x80077108 : { KEEP(*(.profile_80077108)) }
  .profile_80076248 0x80076248 : { KEEP(*(.profile_80076248)) }
  .profile_80075684 0x80075684 : { KEEP(*(.profile_80075684)) }
  .profile_80078658 0x80078658 : { KEEP(*(.profile_80078658)) }
  .profile_8006E3D8 0x8006E3D8 : { KEEP(*(.profile_8006E3D8)) }
  .profile_800770C8 0x800770C8 : { KEEP(*(.profile_800770C8)) }
  .profile_800756F0 0x800756F0 : { KEEP(*(.profile_800756F0)) }
  .profile_80077FEC 0x80077FEC : { KEEP(*(.profile_80077FEC)) }
  .profile_800758BC 0x800758BC : { KEEP(*(.profile_800758BC)) }
  .profile_80078640 0x80078640 : { KEEP(*(.profile_80078640)) }
  .profile_8007AA00 0x8007AA00 : { KEEP(*(.profile_8007AA00)) }
  .profile_80075934 0x80075934 : { KEEP(*(.profile_80075934)) }
  .profile_80075858 0x80075858 : { KEEP(*(.profile_80075858)) }
  .profile_800758FC 0x800758FC : { KEEP(*(.profile_800758FC)) }
  .profile_8006EF9C 0x8006EF9C : { KEEP(*(.profile_8006EF9C)) }
  .profile_8006F7F0 0x8006F7F0 : { KEEP(*(.profile_8006F7F0)) }

  .sdk 0x80090000 : { KEEP(*(.text.sdk)) }
  .text : { KEEP(*(.text.start)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) . = ALIGN(4); }
  __data_end = .;
  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.sbss .sbss.* .bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  ASSERT(__bss_end <= 0x80100000, "the demo does not fit below 0x80100000")

  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes)
                *(.mdebug.*) *(.note .note.*) *(.eh_frame) }
}
