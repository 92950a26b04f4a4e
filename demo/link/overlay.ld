/* An overlay image: linked at the overlay window 0x8007AA38 against the boot executable's
   symbols. Its header (magic word first) opens the image; code, data and zeroed storage all
   stay inside the window, whose 0x14000 bytes are also what a whole-sector read may fill. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(__overlay_base)
__overlay_base = 0x8007AA38;

SECTIONS
{
  .text 0x8007AA38 : { KEEP(*(.ovl_header)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) . = ALIGN(4); }
  __ovl_data_end = .;
  .bss (NOLOAD) : ALIGN(4) {
    __ovl_bss_start = .;
    *(.sbss .sbss.* .bss .bss.* COMMON)
    . = ALIGN(4);
    __ovl_bss_end = .;
  }
  ASSERT(__ovl_bss_end <= 0x8008EA38, "the overlay does not fit its window")
  ASSERT(0x8007AA38 + ((__ovl_data_end - 0x8007AA38 + 2047) & ~2047) <= 0x8008EA38,
         "the overlay's whole sectors do not fit its window")

  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes)
                *(.mdebug.*) *(.note .note.*) *(.eh_frame) }
}
