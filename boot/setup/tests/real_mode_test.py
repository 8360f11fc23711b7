#!/usr/bin/python3
"""Runs pieces of the linked 16-bit setup program on an emulated processor (Debian's python3-unicorn)
and checks what only the real code can show: setup_entry's stack rules, signature check and cleared
data; setup's memcpy units; the BIOS gate's vector byte and register image; the video menu printed
with the heap full up to its limit below the stack; and the switch into 32-bit protected mode with the
register state at code32_start.

    real_mode_test.py SETUP.bin SETUP.sym CONSTANTS.h

CONSTANTS.h is setup's assembly constants header (setup/asm_constants.h): the boot_params offsets and
flags as #define lines, generated from the records.
"""
import re
import struct
import sys
import unittest

from unicorn import Uc, UcError, UC_ARCH_X86, UC_MODE_16, UC_HOOK_CODE, UC_HOOK_INTR, UC_HOOK_MEM_WRITE, UC_HOOK_INSN
from unicorn.x86_const import *

SETUP_BIN = SETUP_SYM = None
SYMBOLS = {}
SYMBOL_SIZES = {}

# From LAYOUT.h (see main).
CAN_USE_HEAP = OFF_LOADFLAGS = OFF_HEAP_END_PTR = OFF_CODE32_START = OFF_REALMODE_SWTCH = SIGNATURE = None
OFF_VID_MODE = STACK_ABOVE_HEAP = None


def symbol(name):
    return SYMBOLS[name]


class Machine:
    """1 MiB + 64 KiB of memory with the setup program at segment `seg`, a BIOS that answers int 10h
    teletype and records every interrupt, and I/O ports that read 0xff (no devices)."""

    def __init__(self, seg=0x1000):
        self.seg = seg
        self.base = seg << 4
        self.uc = Uc(UC_ARCH_X86, UC_MODE_16)
        self.uc.mem_map(0, 0x200000)
        self.uc.mem_write(self.base, SETUP_BIN)
        self.interrupts = []
        self.teletype = b""
        self.on_interrupt = None
        self.uc.hook_add(UC_HOOK_INTR, self._intr)
        self.uc.hook_add(UC_HOOK_INSN, self._in, None, 1, 0, UC_X86_INS_IN)
        self.uc.hook_add(UC_HOOK_INSN, self._out, None, 1, 0, UC_X86_INS_OUT)
        self.port_writes = []

    def _intr(self, uc, number, _):
        vector = uc.mem_read(self.linear(uc.reg_read(UC_X86_REG_CS), uc.reg_read(UC_X86_REG_EIP)) - 1, 1)[0]
        self.interrupts.append(vector)
        ax = uc.reg_read(UC_X86_REG_AX)
        if vector == 0x10 and ax >> 8 == 0x0E:
            self.teletype += bytes([ax & 0xFF])
        if self.on_interrupt:
            self.on_interrupt(uc, vector)

    def _in(self, uc, port, size, _):
        return 0xFF if size == 1 else 0xFFFF

    def _out(self, uc, port, size, value, _):
        self.port_writes.append((port, value))

    def linear(self, seg, off):
        return (seg << 4) + off

    def put(self, offset, fmt, value):
        self.uc.mem_write(self.base + offset, struct.pack(fmt, value))

    def get(self, offset, fmt):
        return struct.unpack(fmt, self.uc.mem_read(self.base + offset, struct.calcsize(fmt)))[0]

    def regs(self, **values):
        for name, v in values.items():
            self.uc.reg_write(globals()["UC_X86_REG_" + name.upper()], v)

    def reg(self, name):
        return self.uc.reg_read(globals()["UC_X86_REG_" + name.upper()])

    def call(self, function, eax=0, edx=0, ecx=0, sp=0xF000, count=200000):
        """Calls a regparm routine of setup's the way its C++ callers do (calll: a 32-bit return
        address) and runs until it returns."""
        ret = 0xFFF0  # a hlt there
        self.put(ret, "B", 0xF4)
        self.regs(cs=self.seg, ds=self.seg, es=self.seg, ss=self.seg, esp=sp - 4, eax=eax, edx=edx, ecx=ecx)
        self.put(sp - 4, "<I", ret)
        self.uc.emu_start(self.base + function, self.base + ret, count=count)
        if self.reg("eip") != ret:
            raise AssertionError("did not return: stopped at %#x" % self.reg("eip"))


class Layout(unittest.TestCase):
    def test_signature_last_then_zeroed_data_then_heap(self):
        self.assertEqual(symbol("setup_signature") + 4, len(SETUP_BIN), "setup_signature ends the stored bytes")
        self.assertEqual(struct.unpack_from("<I", SETUP_BIN, symbol("setup_signature"))[0], SIGNATURE)
        self.assertGreaterEqual(symbol("setup_bss_start"), len(SETUP_BIN))
        self.assertEqual(symbol("setup_heap_base"), symbol("setup_bss_end"))
        for name in ("setup_heap_next", "setup_heap_limit"):
            self.assertEqual(struct.unpack_from("<I", SETUP_BIN, symbol(name))[0], symbol("setup_heap_base"), name)
        self.assertLessEqual(symbol("setup_heap_base"), 0x10000 - 0x200, "room for the stack in the segment")


class SetupEntry(unittest.TestCase):
    def enter(self, m, ss, sp, loadflags, heap_end_ptr, count=2000000):
        m.put(OFF_LOADFLAGS, "B", loadflags)
        m.put(OFF_HEAP_END_PTR, "<H", heap_end_ptr)
        bss, end = symbol("setup_bss_start"), symbol("setup_bss_end")
        m.uc.mem_write(m.base + bss, b"\xaa" * (end - bss))
        # The boot loader's far jump to the jump field: segment + 0x20 : 0.
        m.regs(cs=m.seg + 0x20, ds=m.seg, es=0, ss=ss, esp=0xABCD0000 | sp, eflags=0x2 | 0x400)
        stop = m.base + symbol("setup_main")
        try:
            m.uc.emu_start(m.base + 0x200, stop, count=count)
        except UcError as e:
            self.fail("emulation stopped: %s at %#x" % (e, m.reg("eip")))
        return stop

    def test_stack_cases(self):
        data_end = symbol("setup_heap_base")
        cases = [
            ("SS = DS, SP 0: the top of the segment", True, 0x0000, CAN_USE_HEAP, 0x9800, 0xFFFC),
            ("SS = DS, SP 0x1003: rounded down", True, 0x1003, CAN_USE_HEAP, 0x9800, 0x1000),
            ("SS = DS keeps the boot loader's SP", True, 0x9F00, 0, 0, 0x9F00),
            ("heap end 0xfe00: the sum carries to 0", False, 0x7000, CAN_USE_HEAP, 0xFE00, 0xFFFC),
            ("heap end 0xfdff: 0xffff rounded down", False, 0x7000, CAN_USE_HEAP, 0xFDFF, 0xFFFC),
            ("heap end 0x9800", False, 0x7000, CAN_USE_HEAP, 0x9800, 0x9A00),
            ("no heap: above setup's data", False, 0x7000, 0, 0x9800, (data_end + 0x200) & ~3),
        ]
        for name, same, sp, loadflags, heap_end, expected in cases:
            with self.subTest(name):
                m = Machine()
                stop = self.enter(m, m.seg if same else 0x3000, sp, loadflags, heap_end)
                self.assertEqual(m.reg("eip") + (m.reg("cs") << 4), stop)
                # calll pushed the 4-byte return address; the upper half of ESP is 0
                self.assertEqual(m.reg("esp"), expected - 4)
                self.assertEqual((m.reg("ss"), m.reg("cs"), m.reg("es")), (m.seg, m.seg, m.seg))
                self.assertTrue(m.reg("eflags") & 0x200, "interrupts enabled")
                self.assertFalse(m.reg("eflags") & 0x400, "direction flag clear")
                bss, end = symbol("setup_bss_start"), symbol("setup_bss_end")
                self.assertEqual(bytes(m.uc.mem_read(m.base + bss, end - bss)), b"\0" * (end - bss))
                self.assertEqual(m.teletype, b"")

    def test_missing_signature_says_so_on_the_teletype_and_halts(self):
        m = Machine()
        m.put(symbol("setup_signature"), "<I", 0)
        bss, end = symbol("setup_bss_start"), symbol("setup_bss_end")
        self.enter(m, m.seg, 0xFFF0, CAN_USE_HEAP, 0x9800, count=100000)
        self.assertEqual(m.teletype, b"\x07No setup signature found...\r\n")
        last = m.uc.mem_read(m.base + m.reg("eip") - 1, 1)[0]
        self.assertEqual(last, 0xF4, "stopped at a hlt")
        self.assertEqual(bytes(m.uc.mem_read(m.base + bss, 16)), b"\xaa" * 16, "nothing cleared")


class MemoryRoutines(unittest.TestCase):
    def test_memcpy_moves_4_byte_units_then_single_bytes(self):
        for n, sizes in [(6, [4, 1, 1]), (8, [4, 4]), (3, [1, 1, 1]), (0, [])]:
            with self.subTest(n=n):
                m = Machine()
                src, dst = 0xA000, 0xB000
                m.uc.mem_write(m.base + src, bytes(range(1, 9)))
                writes = []

                def on_write(uc, access, address, size, value, _):
                    if m.base + dst <= address < m.base + dst + 16:
                        writes.append(size)

                m.uc.hook_add(UC_HOOK_MEM_WRITE, on_write)
                m.call(symbol("memcpy"), eax=dst, edx=src, ecx=n)
                self.assertEqual(writes, sizes)
                self.assertEqual(bytes(m.uc.mem_read(m.base + dst, n)), bytes(range(1, n + 1)))
                self.assertEqual(m.reg("eax"), dst, "returns dst")


    def test_fs_segment_copies_restore_the_borrowed_register(self):
        m = Machine()
        far = 0x3000
        m.uc.mem_write((far << 4) + 0x100, b"far bytes!")
        m.uc.mem_write(m.base + 0xA000, b"near bytes")
        m.regs(fs=far)
        m.call(symbol("copy_from_fs_seg"), eax=0xB000, edx=0x100, ecx=10)
        self.assertEqual(bytes(m.uc.mem_read(m.base + 0xB000, 10)), b"far bytes!")
        self.assertEqual((m.reg("ds"), m.reg("fs")), (m.seg, far))
        m.regs(fs=far)
        m.call(symbol("copy_to_fs_seg"), eax=0x200, edx=0xA000, ecx=10)
        self.assertEqual(bytes(m.uc.mem_read((far << 4) + 0x200, 10)), b"near bytes")
        self.assertEqual((m.reg("es"), m.reg("fs")), (m.seg, far))


REGS = struct.Struct("<8I4HI")  # EDI ESI EBP ESP EBX EDX ECX EAX, GS FS ES DS, EFLAGS
assert REGS.size == 44


class BiosGate(unittest.TestCase):
    def test_two_vectors_and_the_register_image(self):
        m = Machine()
        seen = []

        def bios(uc, vector):
            seen.append((vector, uc.reg_read(UC_X86_REG_EAX), uc.reg_read(UC_X86_REG_ESI), uc.reg_read(UC_X86_REG_DS)))
            uc.reg_write(UC_X86_REG_EAX, 0x11223344)
            uc.reg_write(UC_X86_REG_EBX, 0xAA55)
            uc.reg_write(UC_X86_REG_DS, 0x4321)
            uc.reg_write(UC_X86_REG_EFLAGS, uc.reg_read(UC_X86_REG_EFLAGS) & ~1)

        m.on_interrupt = bios
        regs_in, regs_out = 0xC000, 0xC100
        m.uc.mem_write(m.base + regs_in, REGS.pack(0, 0x5555, 0, 0, 0, 0, 0, 0x0E41, 0, 0, m.seg, m.seg, 1))
        m.regs(ebx=0xB0B0B0B0, esi=0x51515151, edi=0xD1D1D1D1, ebp=0xB9B9B9B9, fs=0x1111, gs=0x2222)
        for vector in (0x10, 0x13, 0x13):
            m.call(symbol("bios_int_call"), eax=0xFFFFFF00 | vector, edx=regs_in, ecx=regs_out)
            self.assertEqual((m.reg("ebx"), m.reg("esi"), m.reg("edi"), m.reg("ebp")),
                             (0xB0B0B0B0, 0x51515151, 0xD1D1D1D1, 0xB9B9B9B9), "the caller's registers")
            self.assertEqual((m.reg("fs"), m.reg("gs"), m.reg("ds"), m.reg("es")), (0x1111, 0x2222, m.seg, m.seg))
            self.assertFalse(m.reg("eflags") & 0x400)
        self.assertEqual([s[0] for s in seen], [0x10, 0x13, 0x13], "each call its own vector")
        self.assertEqual(seen[0][1:], (0x0E41, 0x5555, m.seg), "loaded from the input image")
        out = REGS.unpack(bytes(m.uc.mem_read(m.base + regs_out, 44)))
        self.assertEqual(out[7], 0x11223344)  # EAX
        self.assertEqual(out[4], 0xAA55)      # EBX
        self.assertEqual(out[11], 0x4321)     # DS as the BIOS left it
        self.assertEqual(out[12] & 1, 0)      # the carry it cleared
        self.assertEqual(m.teletype, b"A")

VIDEO_CARD = struct.Struct("<6I2H")  # card_name set_mode probe modes mode_count unsafe_class, extra first/count
MODE_ENTRY = struct.Struct("<4H")    # mode cols rows depth
MENU_LABELS = "0123456789abcdefghijklmnopqrstuvwxyz"


class VideoMenuOnAFullHeap(unittest.TestCase):
    """video_select with the heap filled up to setup_heap_limit, which setup_main puts 0x200 bytes below
    its stack pointer: the probe, the menu, "Undefined video mode number" and the restore of the
    snapshot run, and every byte of the heap must still hold what the snapshot and the mode lists put
    there, and no stack write may reach below the limit. The heap is small: the snapshot of an 80x25
    screen, then 512 bytes or a little more, which the mode lists fill up to less than one entry below
    the limit, either written by the VESA probe from a VBE BIOS's answers or laid out as the probes
    leave them (both probe classes then marked as done)."""

    COLS, ROWS = 80, 25  # the text screen the snapshot copies
    SNAPSHOT = 2 * COLS * ROWS
    UNDEFINED = 0x7777   # a mode number no card knows
    LIST_ROOM = 70 * MODE_ENTRY.size + 6
    VBE_MODES = 0x7000   # linear address of the VBE BIOS's mode list (segment 0x700, offset 0)

    def run_select(self, lists, entry):
        m = Machine()
        base = symbol("setup_heap_base")
        snapshot = self.SNAPSHOT
        limit = base + snapshot + (self.LIST_ROOM if lists else 512)
        sp = limit + STACK_ABOVE_HEAP  # the stack whose limit by setup_main's rule this is, at the highest
        m.put(symbol("setup_heap_next"), "<I", base)
        m.put(symbol("setup_heap_limit"), "<I", limit)

        cards = symbol("video_cards")
        self.assertEqual(SYMBOL_SIZES["video_cards"], 3 * VIDEO_CARD.size, "the card record as this test reads it")
        card = [list(VIDEO_CARD.unpack(m.uc.mem_read(m.base + cards + i * VIDEO_CARD.size, VIDEO_CARD.size))) for i in range(3)]
        names = [bytes(m.uc.mem_read(m.base + c[0], 5)).split(b"\0")[0] for c in card]
        self.assertEqual(names, [b"VGA", b"VESA", b"BIOS"])
        self.assertEqual(card[1][6:], [0x200, 0x200], "the VESA card's extra numbers")

        heap = bytearray(limit - base)
        text = bytes((i * 7 + 3) & 0xFF for i in range(snapshot))
        heap[:snapshot] = text
        entries = (limit - base - snapshot) // MODE_ENTRY.size
        menu = []  # (card, mode, cols, rows, depth) in the menu's order after the VGA card's entries
        if lists == "placed":
            split = entries // 2
            for index, name, first, count in ((1, "VESA", 0, split), (2, "BIOS", split, entries - split)):
                card[index][3:5] = [base + snapshot + first * MODE_ENTRY.size, count]
                menu += [(name, 0x300 + i, 640 + i, 480, 8) for i in range(first, first + count)]
            vga_entries = 0
            m.uc.mem_write(m.base + symbol("class_probed"), b"\1\1")
        elif lists == "probed":
            # VBE 2.0 with more linear-frame-buffer modes than the heap holds; the VGA probe finds a
            # CGA (one entry).
            vbe = [0x100 + i for i in range(entries + 10)]
            m.uc.mem_write(self.VBE_MODES, struct.pack("<%dH" % (len(vbe) + 1), *vbe, 0xFFFF))
            menu = [("VESA", 0x200 + v, 640 + i, 480, 32) for i, v in enumerate(vbe[:entries])]
            vga_entries = 1
        else:
            vga_entries = 0
            m.uc.mem_write(m.base + symbol("class_probed"), b"\1\1")
        for i, (_, mode, cols, rows, depth) in enumerate(menu):
            MODE_ENTRY.pack_into(heap, snapshot + i * MODE_ENTRY.size, mode, cols, rows, depth)
        if lists == "placed":
            m.uc.mem_write(m.base + base + snapshot, bytes(heap[snapshot:]))
        for i, c in enumerate(card):
            m.uc.mem_write(m.base + cards + i * VIDEO_CARD.size, VIDEO_CARD.pack(*c))
        lines = []
        for shown, (name, mode, cols, rows, depth) in enumerate(menu, vga_entries):
            label = MENU_LABELS[shown] if shown < len(MENU_LABELS) else " "
            lines.append("%s %03X %4dx%-7s %-6s" % (label, mode, cols, "%dx%d" % (rows, depth), name))

        m.uc.mem_write(0xB8000, text)
        m.uc.mem_write(0x44A, struct.pack("<H", self.COLS))
        m.uc.mem_write(0x484, struct.pack("<BH", self.ROWS - 1, 16))
        params = symbol("setup_boot_params")
        m.put(symbol("_ZN11setup_build15boot_params_ptrE"), "<I", params)
        m.put(params + OFF_VID_MODE, "<H", self.UNDEFINED)

        # Keystrokes arrive while setup waits (a clock read, or a read with nothing waiting), so that
        # kbd_drain finds none: Enter at the prompt shows the menu, then the entry line.
        batches = [[0x0D], [ord(c) for c in entry] + [0x0D]]
        typed = []
        bios_mode = [3]

        def bios(uc, vector):
            ax, ah = uc.reg_read(UC_X86_REG_AX), uc.reg_read(UC_X86_REG_AH)
            flags = uc.reg_read(UC_X86_REG_EFLAGS) & ~0x41  # carry and zero clear
            buffer = (uc.reg_read(UC_X86_REG_ES) << 4) + uc.reg_read(UC_X86_REG_DI)
            if vector == 0x1A and ah == 0x02 and not typed and batches:
                typed.extend(batches.pop(0))
            if vector == 0x16 and ah == 0x00:
                if not typed and batches:
                    typed.extend(batches.pop(0))
                uc.reg_write(UC_X86_REG_AX, typed.pop(0) if typed else 0)
            elif vector == 0x16 and ah == 0x01:
                flags |= 0 if typed else 0x40
            elif vector == 0x10 and ah == 0x00:
                bios_mode[0] = uc.reg_read(UC_X86_REG_AL)
            elif vector == 0x10 and ah == 0x03:
                uc.reg_write(UC_X86_REG_CX, 0x0607)
                uc.reg_write(UC_X86_REG_DX, 0x0000)
            elif vector == 0x10 and ah == 0x0F:
                uc.reg_write(UC_X86_REG_AX, 0x5000 | bios_mode[0])
                uc.reg_write(UC_X86_REG_BX, 0)
            elif vector == 0x10 and ax == 0x4F00 and lists == "probed":
                uc.mem_write(buffer, b"VESA" + struct.pack("<HIIHH", 0x0200, 0, 0, self.VBE_MODES & 0xF, self.VBE_MODES >> 4))
                uc.reg_write(UC_X86_REG_AX, 0x004F)
            elif vector == 0x10 and ax == 0x4F01 and lists == "probed":
                i = uc.reg_read(UC_X86_REG_CX) - 0x100
                info = bytearray(0x1C)
                struct.pack_into("<H", info, 0x00, 0x99)                 # graphics, linear frame buffer
                struct.pack_into("<HH", info, 0x12, 640 + i, 480)
                struct.pack_into("<BBxB", info, 0x18, 1, 32, 6)          # one plane, 32 bits, direct colour
                uc.mem_write(buffer, bytes(info))
                uc.reg_write(UC_X86_REG_AX, 0x004F)
            uc.reg_write(UC_X86_REG_EFLAGS, flags)

        m.on_interrupt = bios
        # Every write at or above ESP is the stack's; the lowest one is the deepest use.
        deepest = [sp]

        def on_write(uc, access, address, size, value, _):
            if address >= m.base + uc.reg_read(UC_X86_REG_ESP):
                deepest[0] = min(deepest[0], address - m.base)

        m.uc.hook_add(UC_HOOK_MEM_WRITE, on_write, None, m.base + base, m.base + sp - 1)
        m.call(symbol("_Z12video_selectv"), sp=sp, count=5000000)
        return m, heap, sp, limit, deepest[0], lines

    def test_heap_full_to_the_limit_survives_the_probe_the_menu_and_the_messages(self):
        # lists: how the heap was filled; entry: what is typed on the menu's entry line; mode: vid_mode
        # at the end
        cases = [
            ("mode lists up to the limit, the current mode kept", "placed", "", 0x0F04),
            ("mode lists up to the limit, a BIOS text mode: the snapshot is restored", "placed", "z", 0x23),
            ("the VESA probe fills the heap up to the limit", "probed", "", 0x0F04),
            ("the snapshot alone, 512 bytes below the limit", None, "", 0x0F04),
        ]
        for name, lists, entry, mode in cases:
            with self.subTest(name):
                m, heap, sp, limit, deepest, lines = self.run_select(lists, entry)
                self.assertEqual(m.get(symbol("setup_boot_params") + OFF_VID_MODE, "<H"), mode)
                self.assertEqual(bytes(m.uc.mem_read(0xB8000, self.SNAPSHOT)), bytes(heap[:self.SNAPSHOT]),
                                 "the text screen as it was")
                out = m.teletype.decode("latin-1")
                self.assertTrue(out.startswith("Undefined video mode number: %x\r\n" % self.UNDEFINED), out[:80])
                self.assertIn("Mode: Resolution:  Type: ", out)
                for line in lines:
                    self.assertIn(line, out)
                base = symbol("setup_heap_base")
                now = bytes(m.uc.mem_read(m.base + base, len(heap)))
                changed = [i for i in range(len(heap)) if now[i] != heap[i]]
                if changed:
                    self.fail("%d heap bytes overwritten, the lowest %#x below the limit" % (len(changed), len(heap) - changed[0]))
                self.assertGreaterEqual(deepest, limit, "the stack keeps clear of the heap")
                print("\n  %s: deepest stack use %#x bytes below setup_main's stack pointer, %#x above the heap limit"
                      % (name, sp - deepest, deepest - limit), file=sys.stderr)


class ProtectedMode(unittest.TestCase):
    def test_switch_to_code32_start(self):
        self.switch(realmode_swtch=False)

    def test_realmode_swtch_takes_the_place_of_cli_and_nmi(self):
        m = self.switch(realmode_swtch=True)
        self.assertEqual(m.uc.mem_read(0x7000, 1)[0], 0x42, "the boot loader's routine ran")

    def switch(self, realmode_swtch):
        seg = 0x9000
        m = Machine(seg)
        params = symbol("setup_boot_params")
        code32 = 0x100000
        m.uc.mem_write(code32, b"\xf4")  # hlt at the loader's entry
        m.put(params + OFF_CODE32_START, "<I", code32)
        hook = 0
        if realmode_swtch:
            # at 0800:0000: push ds; xor ax,ax; mov ds,ax; mov byte [0x7000],0x42; pop ds; retf
            m.uc.mem_write(0x8000, bytes([0x1E, 0x31, 0xC0, 0x8E, 0xD8, 0xC6, 0x06, 0x00, 0x70, 0x42, 0x1F, 0xCB]))
            hook = 0x0800 << 16
        m.put(params + OFF_REALMODE_SWTCH, "<I", hook)
        m.uc.mem_write(0x200, struct.pack("<I", 0x12345678))
        sp = 0xFFFC
        m.regs(cs=seg, ds=seg, es=seg, ss=seg, esp=sp, fs=0, gs=0, eflags=0x202)
        entry = symbol("_Z20enter_protected_modev")
        seen = {}

        def at(address, key):
            def hook(uc, addr, size, _):
                seen.setdefault(key, uc.reg_read(UC_X86_REG_ESP))
            m.uc.hook_add(UC_HOOK_CODE, hook, None, address, address)

        at(m.base + symbol("pm_jump"), "pm_jump")
        at(m.base + symbol("pm32_tail"), "pm32_tail")  # reached linearly: segment * 16 + its offset
        try:
            m.uc.emu_start(m.base + entry, code32 + 1, count=5000000)
        except UcError as e:
            self.fail("emulation stopped: %s at %#x (cs %#x)" % (e, m.reg("eip"), m.reg("cs")))
        self.assertEqual(m.reg("cs"), 0x10)
        for s in ("ds", "es", "fs", "gs", "ss"):
            self.assertEqual(m.reg(s), 0x18, s)
        self.assertEqual(m.reg("eax"), code32)
        self.assertEqual(m.reg("esi"), (seg << 4) + params)
        for r in ("ebx", "ecx", "edx", "ebp", "edi"):
            self.assertEqual(m.reg(r), 0, r)
        self.assertIn("pm32_tail", seen, "the far jump went to the segment's base plus pm32_tail's offset")
        self.assertEqual(m.reg("esp"), (seg << 4) + seen["pm_jump"], "the real-mode stack, addressed linearly")
        self.assertTrue(m.reg("cr0") & 1)
        self.assertEqual(struct.unpack("<I", m.uc.mem_read(0x200, 4))[0], 0x12345678, "A20 cell kept")
        ports = [p for p, _ in m.port_writes if p != 0x80]
        if realmode_swtch:
            self.assertTrue(m.reg("eflags") & 0x200, "no CLI of setup's: the routine decides")
            self.assertEqual(ports, [0xF0, 0xF1, 0xA1, 0x21])
        else:
            self.assertFalse(m.reg("eflags") & 0x200, "interrupts off")
            self.assertEqual(ports, [0x70, 0xF0, 0xF1, 0xA1, 0x21])
        return m


def read_layout(path):
    return {name: int(value, 16) for name, value in re.findall(r"^#define (\w+) (0x[0-9a-f]+)$", open(path).read(), re.M)}


def main():
    global SETUP_BIN, SETUP_SYM, CAN_USE_HEAP, OFF_LOADFLAGS, OFF_HEAP_END_PTR, OFF_CODE32_START, OFF_REALMODE_SWTCH
    global SIGNATURE, OFF_VID_MODE, STACK_ABOVE_HEAP
    SETUP_BIN = open(sys.argv[1], "rb").read()
    for line in open(sys.argv[2]):
        parts = line.split()
        if len(parts) >= 3:
            SYMBOLS[parts[0]] = int(parts[2], 16)
            if len(parts) >= 4:
                SYMBOL_SIZES[parts[0]] = int(parts[3], 16)
    layout = read_layout(sys.argv[3])
    CAN_USE_HEAP = layout["LOADFLAG_CAN_USE_HEAP"]
    OFF_LOADFLAGS = layout["HDR_LOADFLAGS"]
    OFF_HEAP_END_PTR = layout["HDR_HEAP_END_PTR"]
    OFF_CODE32_START = layout["HDR_CODE32_START"]
    OFF_REALMODE_SWTCH = layout["HDR_REALMODE_SWTCH"]
    SIGNATURE = layout["SETUP_SIGNATURE"]
    OFF_VID_MODE = layout["HDR_VID_MODE"]
    STACK_ABOVE_HEAP = layout["SETUP_STACK_ABOVE_HEAP"]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)


if __name__ == "__main__":
    main()
