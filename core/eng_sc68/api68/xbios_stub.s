| XBIOS handler of the 68000 machine, placed at 0x600 (the TRAP #14 vector points here).
| The function number is the first stack word after the 6-byte exception frame.
| Handles 38 Supexec, 31 Xbtimer, 34 Kbdvbase and 14 Iorec; any other returns at once.
| Data: keyboard vector table at 0x6C8 (9 longs), an RTS at 0x710, a 4-byte serial
| buffer at 0x722 and its Iorec record at 0x726. 308 bytes in all.
| Assemble: m68k-linux-gnu-as -m68000 --register-prefix-optional, linked at 0x600.

stub:
  cmpi.w  #38,6(sp)
  beq.s   supexec
  cmpi.w  #31,6(sp)
  beq.s   xbtimer
  cmpi.w  #34,6(sp)
  beq.w   kbdvbase
  cmpi.w  #14,6(sp)
  beq.w   iorec
  rte

supexec:                        | routine address at 8(sp)
  movem.l d0-d7/a0-a6,-(sp)
  movea.l 60+8(sp),a0
  jsr     (a0)
  movem.l (sp)+,d0-d7/a0-a6
  rte

| timer.w 8(sp), control.w 10(sp), data.w 12(sp), vector.l 14(sp); 24 bytes saved.
xbtimer:
  movem.l d0-d3/a0-a1,-(sp)
  move.w  24+8(sp),d0
  andi.w  #3,d0
  move.w  24+10(sp),d1
  lea     tab(pc),a1
  moveq   #0,d2
  move.b  0(a1,d0.w),d2         | control register: 0xFFFA19, 1B, 1D, 1D
  movea.w #0xfa00,a0
  adda.w  d2,a0
  move.b  4(a1,d0.w),d2         | the other timer's bits kept
  and.b   d2,(a0)
  cmpi.w  #2,d0
  bcs.s   1f
  andi.w  #15,d1                | C and D: 4 bits, C's in the high nibble
  btst    #0,d0
  bne.s   1f
  lsl.b   #4,d1
1:
  moveq   #0,d2                 | vector address: (VR & 0xF0) x 4 + 0x34, 20, 14, 10
  move.b  0xfffffa17.w,d2
  andi.b  #0xf0,d2
  lsl.w   #2,d2
  moveq   #0,d3
  move.b  8(a1,d0.w),d3
  add.w   d3,d2
  add.w   d0,d0                 | data byte to 0xFFFA1F + 2 x timer
  movea.w #0xfa1f,a1
  move.b  24+13(sp),0(a1,d0.w)
  movea.w d2,a1
  move.l  24+14(sp),(a1)
  or.b    d1,(a0)
  movem.l (sp)+,d0-d3/a0-a1
  rte
tab:
  .byte   0x19,0x1b,0x1d,0x1d
  .byte   0x00,0x00,0x0f,0xf0
  .byte   0x34,0x20,0x14,0x10

  .org    0xc8                  | 0x6C8: keyboard vectors
  .fill   9,4,0
kbdvbase:
  movem.l d1/a0,-(sp)
  lea     0x6c8.w,a0
  moveq   #8,d1
2:
  move.l  #0x710,(a0)+
  dbra    d1,2b
  movem.l (sp)+,d1/a0
  move.l  #0x6c8,d0
  rte
  .org    0x110                 | 0x710
  rts
iorec:
  move.l  #0x722,0x726.w
  move.l  #0x726,d0
  rte
  .org    0x122                 | 0x722: serial buffer
  .fill   4,1,0
  .org    0x126                 | 0x726: buffer, size, head, tail, low, high
  .long   0x722
  .word   4,0,0,0,3
