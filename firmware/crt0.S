@ Reset vectors and start-up code: everything between the chip leaving reset
@ and the first line of main. ARM state throughout; main is Thumb code and is
@ entered with bx.
@
@ The firmware runs with IRQ and FIQ masked for good, so the exception
@ handlers are only there to stop the board in a known place: each is a branch
@ to itself.

    .syntax unified
    .arm

@ Processor modes (CPSR bits 4-0) and the interrupt mask bits.
    .equ mode_und, 0x1B
    .equ mode_abt, 0x17
    .equ mode_fiq, 0x11
    .equ mode_irq, 0x12
    .equ mode_svc, 0x13
    .equ mode_sys, 0x1F
    .equ i_bit, 0x80
    .equ f_bit, 0x40

@ Per-mode stacks, carved downward from _stack in the order they are set up
@ below. System mode, where main runs, gets the rest of the stack region.
    .equ UND_STACK_SIZE, 4
    .equ ABT_STACK_SIZE, 4
    .equ FIQ_STACK_SIZE, 4
    .equ IRQ_STACK_SIZE, 128
    .equ SVC_STACK_SIZE, 4
@ What the modes other than System take from the top, for the size report.
    .global mode_stacks_size
    .equ mode_stacks_size, UND_STACK_SIZE + ABT_STACK_SIZE + FIQ_STACK_SIZE + IRQ_STACK_SIZE + SVC_STACK_SIZE

@ Enters a mode with IRQ and FIQ masked, gives it the stack whose top is in
@ r0, and leaves in r0 the top of the next mode's stack.
.macro mode_stack mode, size
    msr     cpsr_c, #\mode | i_bit | f_bit
    mov     sp, r0
    sub     r0, r0, #\size
.endm

    .section .vectors, "ax"
    .global Vectors
Vectors:
    b       _start
    ldr     pc, undef_addr
    ldr     pc, swi_addr
    ldr     pc, pabort_addr
    ldr     pc, dabort_addr
    @ The boot loader starts the image only if the eight vector words sum to
    @ zero; the image tool overwrites this no-op with the word that makes them.
    .word   0xE1A00000
    @ The interrupt controller holds the handler's address in VICVectAddr
    @ (0xFFFFF030): pc + 8 - 0xFF0 wraps around to it.
    ldr     pc, [pc, #-0xFF0]
    ldr     pc, fiq_addr

undef_addr:  .word undef_handler
swi_addr:    .word swi_handler
pabort_addr: .word pabort_handler
dabort_addr: .word dabort_handler
irq_addr:    .word irq_handler
fiq_addr:    .word fiq_handler

undef_handler:  b undef_handler
swi_handler:    b swi_handler
pabort_handler: b pabort_handler
dabort_handler: b dabort_handler
irq_handler:    b irq_handler
fiq_handler:    b fiq_handler

    .global _start
    .type _start, %function
_start:
    ldr     r0, =_stack
    mode_stack mode_und, UND_STACK_SIZE
    mode_stack mode_abt, ABT_STACK_SIZE
    mode_stack mode_fiq, FIQ_STACK_SIZE
    mode_stack mode_irq, IRQ_STACK_SIZE
    mode_stack mode_svc, SVC_STACK_SIZE
    @ System mode, still masked: main and everything it calls run here.
    msr     cpsr_c, #mode_sys | i_bit | f_bit
    mov     sp, r0

    @ Initialised data: its load image in flash follows the code.
    ldr     r1, =_etext
    ldr     r2, =_data
    ldr     r3, =_edata
copy_data:
    cmp     r2, r3
    ldrlo   r0, [r1], #4
    strlo   r0, [r2], #4
    blo     copy_data

    mov     r0, #0
    ldr     r1, =__bss_start__
    ldr     r2, =__bss_end__
zero_bss:
    cmp     r1, r2
    strlo   r0, [r1], #4
    blo     zero_bss

    @ The link map keeps this table empty; the walk stays so that a
    @ constructor, should one ever be allowed, would still run.
    ldr     r4, =__ctors_start__
    ldr     r5, =__ctors_end__
ctor_loop:
    cmp     r4, r5
    beq     ctors_done
    ldr     r2, [r4], #4
    mov     lr, pc
    bx      r2
    b       ctor_loop
ctors_done:

    @ main's address has bit 0 set (Thumb), so bx switches state.
    ldr     r2, =main
    mov     lr, pc
    bx      r2
main_returned:
    b       main_returned

    .ltorg
