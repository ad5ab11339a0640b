/* Memory map of the board image.
 *
 * Flash from 0: vectors and start-up code first, then code and constants,
 * then the load image of the initialised data. RAM from 0x40000000: data,
 * then zeroed data, both below the stack region 0x40000300-0x40000700 that
 * crt0 carves into the per-mode stacks. The settings block at 0x40007E80 is
 * not a section: it is two absolute symbols, so nothing is placed there and
 * crt0 leaves it alone.
 *
 * The board build links with --orphan-handling=error: a section this map
 * does not name would be placed where none of the assertions below look.
 */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
/* The chip starts at the reset vector; this also keeps a start address
 * record out of the Intel HEX file. */
ENTRY(Vectors)

MEMORY
{
    flash (rx) : ORIGIN = 0x00000000, LENGTH = 512K
    ram (rwx)  : ORIGIN = 0x40000000, LENGTH = 32K
}

/* Flash sector 26 holds the saved settings; the image must end below it. */
settings_sector = 0x0007C000;

_stack = 0x40000700;
STACK_SIZE = 0x400;
stack_bottom = _stack - STACK_SIZE;

settings_block = 0x40007E80;
settings_word = settings_block;

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        /* ARM/Thumb interworking glue the linker may generate */
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > flash

    /* Constructors would run from crt0's ctor_loop; the firmware has none
     * and must not grow any (see the assertion below). */
    .ctors :
    {
        __ctors_start__ = .;
        KEEP(*(.preinit_array .preinit_array.*))
        KEEP(*(SORT(.init_array.*) .init_array))
        KEEP(*(SORT(.ctors.*) .ctors))
        __ctors_end__ = .;
        . = ALIGN(4);
    } > flash

    _etext = .;

    .data : AT(_etext)
    {
        _data = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > ram

    .bss (NOLOAD) :
    {
        __bss_start__ = .;
        /* Words before bytes: the link-time optimiser interleaves them, and
           each byte between two words would cost three of padding. */
        *(.bss)
        *(SORT_BY_ALIGNMENT(.bss.*))
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > ram

    /* Not loaded: for the debugger and the tools. */
    .comment 0 : { *(.comment) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_line 0 : { *(.debug_line) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_str 0 : { *(.debug_str) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_macro 0 : { *(.debug_macro) }

    /* Nothing unwinds (no exceptions) and nothing runs at exit (main never
     * returns), so unwind tables and destructors would only take flash. */
    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
        *(.eh_frame .eh_frame_hdr)
        *(.init .fini .fini_array .fini_array.* .dtors .dtors.*)
        /* indirect-function tables the linker always offers; no code here uses them */
        *(.iplt .igot.plt .rel.iplt .rel.dyn)
    }
}

ASSERT(__ctors_end__ == __ctors_start__,
       "vane.ld: the image has a constructor table; the firmware must not need dynamic initialisation")
ASSERT(_etext + SIZEOF(.data) <= settings_sector,
       "vane.ld: the image reaches the settings sector at 0x7C000")
/* The settings block is 256 bytes. */
ASSERT((ADDR(.data) + SIZEOF(.data) <= settings_block || ADDR(.data) >= settings_block + 256)
       && (ADDR(.bss) + SIZEOF(.bss) <= settings_block || ADDR(.bss) >= settings_block + 256),
       "vane.ld: a section overlaps the settings block at 0x40007E80-0x40007F7F")
ASSERT(__bss_end__ <= stack_bottom,
       "vane.ld: data and bss run past 0x40000300 into the stack region")
