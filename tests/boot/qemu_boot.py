#!/usr/bin/env python3
"""Boots an image file in QEMU (TCG, headless, -no-reboot, hard time-out) and judges the run.

Ways in (--via):
  testloader  QEMU -kernel starts the test loader (multiboot) with the image, and an initrd, as modules
  grub        an ISO made with grub-mkrescue whose grub.cfg runs `linux` (BIOS: the 32-bit entry)
  disk        the BIOS boots the file itself from a hard disk

What passes (--expect):
  report      exit status 33 and exactly one "sample kernel: ok " line, with the --field values given
  fatal:MSG   the loader's framed fatal message, exactly, on the serial port and on the text screen
  stub        the boot-sector stub's message on the screen; after a key it is shown once more
  silent_halt the processor halts inside the protected-mode part (loaded at --options load=) with
              nothing on the serial port or the screen, and QEMU keeps running
"""
import argparse
import gzip
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

STUB_MESSAGE = "Use a boot loader.\r\n\nRemove disk and press any key to reboot..."
EXIT_PASSED = 33


def image_crc(data: bytes) -> int:
    # the image's register: preset 0xffffffff, no final inversion
    return zlib.crc32(data) ^ 0xFFFFFFFF


def mutate(image: bytes, kind: str) -> bytes:
    """An image whose payload is spoiled in one way; the payload keeps its place and length, which the
    loader carries as constants."""
    b = bytearray(image[:-4])
    setup_sects = b[0x1F1]
    pm = (setup_sects + 1) * 512
    off = pm + int.from_bytes(b[0x248:0x24C], "little")
    length = int.from_bytes(b[0x24C:0x250], "little")
    payload = bytes(b[off:off + length])
    header = payload[:10]
    if kind == "bad_magic":
        new = payload[:1] + b"\x8c" + payload[2:]
    elif kind == "bad_block":  # a final block of the reserved type 3
        new = header + b"\x07"
    elif kind == "truncated":  # stored blocks are longer than the compressed member: input ends first
        raw = gzip.decompress(payload)
        c = zlib.compressobj(0, zlib.DEFLATED, -15)
        body = c.compress(raw) + c.flush()
        if len(header) + len(body) <= length:
            raise SystemExit("kernel too small for a truncated payload")
        new = (header + body)[:length]
    elif kind == "not_elf":
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        text = b"this is not an ELF file\n" * 64
        new = header + c.compress(text) + c.flush() + zlib.crc32(text).to_bytes(4, "little") + len(text).to_bytes(4, "little")
    elif kind == "name_unterminated":  # FNAME set and no NUL before the end of the input
        new = header[:3] + b"\x08" + header[4:] + b"A" * (length - 10)
    elif kind == "bad_crc":  # the trailer's CRC-32 (its first four bytes) damaged
        new = payload[:-8] + bytes([payload[-8] ^ 0x01]) + payload[-7:]
    elif kind == "bad_isize":  # the trailer's ISIZE (its last four bytes) damaged
        new = payload[:-1] + bytes([payload[-1] ^ 0x80])
    elif kind == "bit_flip":  # from the middle on, the first bit whose flip still inflates to as many bytes
        raw = gzip.decompress(payload)
        for pos in range(length // 2, length - 8):
            for bit in range(8):
                flipped = bytearray(payload)
                flipped[pos] ^= 1 << bit
                d = zlib.decompressobj(-15)
                try:
                    out = d.decompress(bytes(flipped[10:]))
                except zlib.error:
                    continue
                if d.eof and len(out) == len(raw) and out != raw:
                    new = bytes(flipped)
                    break
            else:
                continue
            break
        else:
            raise SystemExit("no bit flip leaves the deflate stream whole")
    elif kind == "no_load":  # the kernel's headers with its PT_LOAD entries made PT_NULL, packed again
        raw = bytearray(gzip.decompress(payload)[:0x1000])
        phoff = int.from_bytes(raw[0x20:0x28], "little")
        for i in range(int.from_bytes(raw[0x38:0x3A], "little")):
            at = phoff + i * 56
            if int.from_bytes(raw[at:at + 4], "little") == 1:
                raw[at:at + 4] = (0).to_bytes(4, "little")
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        new = header + c.compress(bytes(raw)) + c.flush() + zlib.crc32(raw).to_bytes(4, "little") + len(raw).to_bytes(4, "little")
    else:
        raise SystemExit(f"unknown mutation {kind}")
    new = new.ljust(length, b"\0")
    assert len(new) == length
    b[off:off + length] = new
    return bytes(b) + image_crc(bytes(b)).to_bytes(4, "little")


class Monitor:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(200):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit("QEMU monitor did not come up")
        self.sock.settimeout(5)
        self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self._read_prompt()


def screen_rows(monitor, workdir, mono=False):
    dump = os.path.join(workdir, "screen.bin")
    if os.path.exists(dump):
        os.unlink(dump)
    monitor.command(f"pmemsave {0xb0000 if mono else 0xb8000} 4000 \"{dump}\"")
    for _ in range(100):
        if os.path.exists(dump) and os.path.getsize(dump) == 4000:
            break
        time.sleep(0.02)
    cells = open(dump, "rb").read()
    chars = bytes(cells[0::2]).decode("latin-1")
    return [chars[r * 80:(r + 1) * 80] for r in range(25)]


def make_grub_iso(workdir, image, initrd, cmdline):
    root = os.path.join(workdir, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copy(image, os.path.join(root, "bootimage"))
    lines = [
        "serial --unit=0 --speed=115200",
        "terminal_input serial",
        "terminal_output serial",
        "set timeout=0",
        "menuentry image {",
        f"  linux /bootimage {cmdline}",
    ]
    if initrd:
        shutil.copy(initrd, os.path.join(root, "initrd"))
        lines.append("  initrd /initrd")
    lines += ["  boot", "}"]
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    iso = os.path.join(workdir, "grub.iso")
    subprocess.run(["grub-mkrescue", "-o", iso, root], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--via", choices=["testloader", "grub", "disk"], required=True)
    ap.add_argument("--test-loader")
    ap.add_argument("--options", default="", help="test loader options (before --)")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--cpu", help="QEMU -cpu model")
    ap.add_argument("--mutate")
    ap.add_argument("--expect", required=True)
    ap.add_argument("--field", action="append", default=[], help="KEY=REGEX the report field must match")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="qemu_boot.")
    try:
        return run(args, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(args, workdir):
    image = args.image
    if args.mutate:
        image = os.path.join(workdir, "bootimage")
        with open(image, "wb") as f:
            f.write(mutate(open(args.image, "rb").read(), args.mutate))

    serial = os.path.join(workdir, "serial.out")
    monitor_path = os.path.join(workdir, "monitor.sock")
    # A run that ends by itself needs no monitor; the others are read through one, and QEMU waits
    # for it to connect before the guest starts, so nothing can be missed.
    wants_monitor = args.expect != "report"
    monitor_opt = f"unix:{monitor_path},server=on,wait=on" if wants_monitor else "none"
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", args.memory, "-display", "none", "-no-reboot",
           "-serial", f"file:{serial}", "-monitor", monitor_opt,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if args.cpu:
        cmd += ["-cpu", args.cpu]
    if args.via == "testloader":
        modules = image + ("," + args.initrd if args.initrd else "")
        cmd += ["-kernel", args.test_loader, "-initrd", modules, "-append", f"{args.options} -- {args.cmdline}"]
    elif args.via == "grub":
        cmd += ["-cdrom", make_grub_iso(workdir, image, args.initrd, args.cmdline), "-boot", "d"]
    else:
        cmd += ["-drive", f"file={image},format=raw,if=ide,snapshot=on", "-boot", "c"]

    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + args.timeout
    monitor = Monitor(monitor_path) if wants_monitor else None
    try:
        if args.expect == "report":
            return judge_report(args, qemu, serial, deadline)
        if args.expect.startswith("fatal:"):
            message = args.expect[len("fatal:"):]
            if args.via == "testloader":
                return judge_fatal(message, qemu, monitor, serial, workdir, deadline, record_address(args.test_loader),
                                   mono=re.search(r"(^| )mono( |$)", args.options) is not None)
            return judge_fatal_after_peer(message, qemu, monitor, serial, workdir, deadline)
        if args.expect == "stub":
            return judge_stub(qemu, monitor, workdir, deadline)
        if args.expect == "silent_halt":
            return judge_silent_halt(args, qemu, monitor, serial, workdir, deadline)
        print(f"unknown expectation {args.expect}")
        return 2
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()


def read_serial(path):
    return open(path, "rb").read().decode("latin-1") if os.path.exists(path) else ""


def judge_report(args, qemu, serial, deadline):
    try:
        status = qemu.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        print("time-out; serial output:\n" + read_serial(serial))
        return 1
    out = read_serial(serial)
    # A boot loader's terminal may leave control sequences before the line on the same row.
    lines = [m.group(0).rstrip("\r") for m in re.finditer(r"sample kernel: .*", out)]
    print(f"QEMU exit status {status}")
    print("\n".join(lines) if lines else "no report line; serial output:\n" + out)
    if status != EXIT_PASSED or len(lines) != 1 or not lines[0].startswith("sample kernel: ok "):
        return 1
    fields = dict(re.findall(r' ([a-z_0-9]+)=("(?:[^"\\]|\\.)*"|\S+)', lines[0]))
    expected = list(args.field)
    if args.initrd:
        expected.append(f"initrd_crc={zlib.crc32(open(args.initrd, 'rb').read()):08x}")
        expected.append(f"initrd=0x[0-9a-f]+\\+{os.path.getsize(args.initrd):#x}")
    ok = True
    for item in expected:
        key, regex = item.split("=", 1)
        if key not in fields or not re.fullmatch(regex, fields[key]):
            print(f"field {key}: {fields.get(key)!r} does not match {regex!r}")
            ok = False
    return 0 if ok else 1


def record_address(test_loader):
    out = subprocess.run(["nm", test_loader], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == "tl_boot_params":
            return int(fields[0], 16)
    raise SystemExit("the test loader has no tl_boot_params")


def read_memory(monitor, workdir, address, size):
    dump = os.path.join(workdir, "memory.bin")
    if os.path.exists(dump):
        os.unlink(dump)
    monitor.command(f"pmemsave {address} {size} \"{dump}\"")
    for _ in range(100):
        if os.path.exists(dump) and os.path.getsize(dump) == size:
            break
        time.sleep(0.02)
    return open(dump, "rb").read()


def halted_output(message, qemu, monitor, serial, workdir, deadline, mono=False):
    """Waits for the closing line of a fatal message; returns the framed message, the serial output
    and the screen rows, or None when QEMU ended instead of halting."""
    framed = "\r\n\r\n" + message + "\r\n\r\n -- System halted"
    wait_for_halt_message(qemu, serial, deadline)
    out = read_serial(serial)
    if qemu.poll() is not None:
        print(f"QEMU ended (status {qemu.returncode}) instead of halting; serial: {out!r}")
        return None
    rows = screen_rows(monitor, workdir, mono)
    print(f"serial: {out!r}")
    return framed, out, rows


def judge_fatal(message, qemu, monitor, serial, workdir, deadline, record=None, mono=False):
    halted = halted_output(message, qemu, monitor, serial, workdir, deadline, mono)
    if halted is None:
        return 1
    framed, out, rows = halted
    print("screen rows 0-5:\n" + "\n".join(r.rstrip() for r in rows[:6]))
    ok = True
    if out != framed:
        print(f"serial differs from the framed message {framed!r}")
        ok = False
    want = ["", "", message, "", " -- System halted"]
    for r, text in enumerate(want):
        if rows[r].rstrip() != text:
            print(f"screen row {r}: {rows[r].rstrip()!r}, expected {text!r}")
            ok = False
    if any(r.strip() for r in rows[5:]):
        print("text below the closing line")
        ok = False
    if record is not None:
        # The cursor, written back into screen_info: just after the closing line, from (0, 0).
        col, row = read_memory(monitor, workdir, record, 2)
        print(f"screen_info cursor: column {col}, row {row}")
        if (col, row) != (len(" -- System halted"), 4):
            print("the cursor in screen_info is not after the closing line")
            ok = False
    return 0 if ok else 1


def judge_stub(qemu, monitor, workdir, deadline):
    first = STUB_MESSAGE.split("\r\n")[0]
    def shown():
        return "\n".join(screen_rows(monitor, workdir)).count(first)
    while time.monotonic() < deadline and shown() < 1:
        time.sleep(0.2)
    rows = screen_rows(monitor, workdir)
    print("screen:\n" + "\n".join(r.rstrip() for r in rows if r.strip()))
    if shown() != 1:
        print("the stub's message did not appear")
        return 1
    # The message's lines as the teletype puts them: "\r\n\n" leaves one empty row between them.
    top = next(i for i, r in enumerate(rows) if r.rstrip() == "Use a boot loader.")
    if top + 2 >= len(rows) or rows[top + 1].strip() or \
            rows[top + 2].rstrip() != "Remove disk and press any key to reboot...":
        print("the message's lines are not as the stub prints them")
        return 1
    monitor.command("sendkey ret")
    while time.monotonic() < deadline and shown() < 2:
        time.sleep(0.2)
    if shown() != 2:
        print("after a key the bootstrap did not start the stub again")
        return 1
    print("stub message shown, and shown again after a key")
    return 0


def wait_for_halt_message(qemu, serial, deadline):
    while time.monotonic() < deadline and qemu.poll() is None:
        if read_serial(serial).endswith(" -- System halted"):
            break
        time.sleep(0.1)
    time.sleep(0.2)  # nothing may follow the closing line


def judge_fatal_after_peer(message, qemu, monitor, serial, workdir, deadline):
    """After a boot loader that wrote its own output first: the framed message ends the serial output,
    and on the screen it starts two rows below the cursor the boot loader left, the closing line two
    rows further down (the loader writes characters only, so the rest of those rows keeps old text)."""
    halted = halted_output(message, qemu, monitor, serial, workdir, deadline)
    if halted is None:
        return 1
    framed, out, rows = halted
    print("screen:\n" + "\n".join(r.rstrip() for r in rows))
    ok = out.endswith(framed)
    if not ok:
        print(f"serial does not end with the framed message {framed!r}")
    found = [r for r in range(len(rows) - 2)
             if rows[r].startswith(message) and rows[r + 2].startswith(" -- System halted")]
    if not found:
        print("the message and the closing line two rows below it are not on the screen")
        ok = False
    return 0 if ok else 1


def judge_silent_halt(args, qemu, monitor, serial, workdir, deadline):
    m = re.search(r"load=(0x[0-9a-fA-F]+|[0-9]+)", args.options)
    if not m:
        print("silent_halt needs load= among the options")
        return 2
    start = int(m.group(1), 0)
    data = open(args.image, "rb").read()
    end = start + int.from_bytes(data[0x1F4:0x1F8], "little") * 16
    where = None
    while time.monotonic() < deadline and qemu.poll() is None:
        regs = monitor.command("info registers").decode("latin-1")
        ip = re.search(r"[ER]IP=([0-9a-f]+)", regs)
        if "HLT=1" in regs and ip and start <= int(ip.group(1), 16) < end:
            where = int(ip.group(1), 16)
            break
        time.sleep(0.1)
    if where is None:
        print(f"QEMU status {qemu.poll()}: the processor did not halt inside {start:#x}-{end:#x}")
        return 1
    time.sleep(0.3)
    out = read_serial(serial)
    rows = screen_rows(monitor, workdir)
    print(f"halted at {where:#x}; serial {out!r}")
    if out or any(r.strip() for r in rows) or qemu.poll() is not None:
        print("something was written, or QEMU ended")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
