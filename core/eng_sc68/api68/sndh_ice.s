| "sndh_ice": the replay that runs an SNDH program, ICE-packed or not. 424 bytes.
| init (+0): when the data at a0 begins "ICE!", unpacks it to a0 + 16 + P (bit 0
| cleared), then enters the SNDH code's init with the registers it was given.
| stop (+4) and play (+8): call the code's +4 and +8 with sr saved around the call;
| nothing before init has run.
| Assemble: m68k-linux-gnu-as -m68000 --register-prefix-optional (position independent).

  bra.w   init
  bra.w   stop
  bra.w   play

stop:
  move.w  sr,-(sp)
  pea     back(pc)
  move.l  code(pc),-(sp)
  beq.s   none
  addq.l  #4,(sp)
  rts                           | to code + 4, returning to back
play:
  move.w  sr,-(sp)
  pea     back(pc)
  move.l  code(pc),-(sp)
  beq.s   none
  addq.l  #8,(sp)
  rts
none:
  addq.l  #8,sp
back:
  move.w  (sp)+,sr
  rts

init:
  movem.l d0-d7/a0-a6,-(sp)
  lea     code(pc),a6
  move.l  a0,(a6)
  cmpi.l  #0x49434521,(a0)      | "ICE!"
  bne.s   1f
  move.l  4(a0),d0              | a1 = a0 + 16 + P, even
  lea     16(a0,d0.l),a1
  move.l  a1,d0
  bclr    #0,d0
  movea.l d0,a1
  move.l  a1,(a6)
  bsr.s   depack
1:
  movem.l (sp)+,d0-d7/a0-a6
  move.l  code(pc),-(sp)
  rts                           | to the code's init

| ICE depacker: a0 packed data (header on), a1 output. Bits are read from the end of
| the packed data downwards (d7 the reservoir, a3 the input), the output written from
| out + U downwards (a2).
depack:
  move.l  4(a0),d0
  lea     -1(a0,d0.l),a3        | the last packed byte is the first reservoir
  move.b  (a3),d7
  movea.l a1,a2
  adda.l  8(a0),a2
  movea.l a2,a5                 | end of output for the bit-plane pass
main:
  bsr.s   getbit
  bcc.s   nolit
  moveq   #0,d1                 | count - 1
  bsr.s   getbit
  bcc.s   copylit
  lea     litbits(pc),a4
  moveq   #4,d4                 | classes 4 down to 0
2:
  move.w  (a4)+,d0              | bits - 1
  bsr.s   getbits
  move.w  (a4)+,d3              | go-on value
  move.w  (a4)+,d2              | base
  cmp.w   d3,d1
  dbne    d4,2b
  add.w   d2,d1
copylit:
  move.b  -(a3),-(a2)
  dbra    d1,copylit
  cmpa.l  a1,a2
  beq.w   done
  bra.s   match
getbit:                         | C (and X) = next bit
  add.b   d7,d7
  bne.s   1f
  move.b  -(a3),d7
  ori     #0x10,ccr
  addx.b  d7,d7
1:
  rts

getbits:                        | d1 = d0 + 1 bits, most significant first
  moveq   #0,d1
1:
  bsr.s   getbit
  addx.w  d1,d1
  dbra    d0,1b
  rts

nolit:
  cmpa.l  a1,a2
  beq.w   done
match:                          | length n in d5: classes 3, 2, 1, 0, -1
  moveq   #0,d5
  bsr.s   getbit
  bcc.s   len
  moveq   #1,d5
  bsr.s   getbit
  bcc.s   len
  bsr.s   getbit
  bcs.s   1f
  moveq   #0,d0
  bsr.s   getbits
  addq.w  #2,d1
  bra.s   lenx
1:
  bsr.s   getbit
  bcs.s   2f
  moveq   #1,d0
  bsr.s   getbits
  addq.w  #4,d1
  bra.s   lenx
2:
  moveq   #9,d0
  bsr.s   getbits
  addq.w  #8,d1
lenx:
  move.w  d1,d5
len:                            | offset in d1
  tst.w   d5
  bne.s   offn
  bsr.s   getbit
  bcs.s   1f
  moveq   #5,d0
  bsr.s   getbits
  subq.w  #1,d1
  bra.s   offset
1:
  moveq   #8,d0
  bsr.s   getbits
  addi.w  #63,d1
  bra.s   offset
offn:
  bsr.s   getbit
  bcs.s   1f
  moveq   #7,d0
  bsr.s   getbits
  addi.w  #31,d1
  bra.s   offset
1:
  bsr.s   getbit
  bcs.s   2f
  moveq   #4,d0
  bsr.s   getbits
  subq.w  #1,d1
  bra.s   offset
2:
  moveq   #11,d0
  bsr.s   getbits
  addi.w  #287,d1
offset:
  tst.w   d1
  bpl.s   1f
  moveq   #-1,d1
  sub.w   d5,d1
1:
  add.w   d5,d1                 | distance = n + offset + 2
  addq.w  #2,d1
  lea     0(a2,d1.w),a4
  addq.w  #1,d5                 | n + 2 bytes
3:
  move.b  -(a4),-(a2)
  dbra    d5,3b
  bra.w   main

done:
  bsr.w   getbit
  bcc.s   9f
  move.w  #0x0f9f,d7            | the count shares the reservoir
  bsr.w   getbit
  moveq   #15,d0
  bsr.w   getbits
  move.w  d1,d6                 | blocks - 1
4:
  moveq   #3,d5
5:
  move.w  -(a5),d4
  moveq   #3,d7
6:
  add.w   d4,d4
  addx.w  d0,d0
  add.w   d4,d4
  addx.w  d1,d1
  add.w   d4,d4
  addx.w  d2,d2
  add.w   d4,d4
  addx.w  d3,d3
  dbra    d7,6b
  dbra    d5,5b
  movem.w d0-d3,(a5)
  dbra    d6,4b
9:
  rts

litbits:                        | bits - 1, go-on value, base: classes 4 down to 0
  .word   1,3,1
  .word   1,3,4
  .word   2,7,7
  .word   7,255,14
  .word   14,32767,269

  .org    420
code:                           | the SNDH code's address, 0 before init
  .long   0
