#!/usr/bin/env python3
"""Boots an image file in QEMU (TCG, headless, -no-reboot, hard time-out) and judges the run.

Ways in (--via):
  testloader      QEMU -kernel starts the test loader (multiboot) with the image, and an initrd, as modules
  grub            an ISO made with grub-mkrescue whose grub.cfg loads the image with the GRUB command
                  --grub-command names (BIOS): by default GRUB enters the 32-bit entry;
                  `--grub-command linux16` runs setup
  disk            the BIOS boots the file itself from a hard disk
  seabios-kernel  QEMU -kernel with -append and -initrd on SeaBIOS: QEMU's own boot loader runs setup
  ovmf-shell      OVMF's shell runs startup.nsh from a FAT volume: the image as an EFI application started
                  with the command line as its load options; each --initrd VOLUME_PATH=FILE is put on the
                  volume and named by an initrd= option
  ovmf-kernel     QEMU -kernel with -append and -initrd on OVMF: the PE/COFF entry
  grub-efi        GRUB x86_64-efi (grub-mkstandalone) from a FAT volume: by default GRUB ends boot services
                  and enters the 32-bit entry in protected mode; `--grub-command linuxefi` enters the
                  handover entry

What passes (--expect):
  report      the exit status says passed (33) and there is exactly one "sample kernel: ok " line, with
              the --field values given and, with initrds, their size and checksum
  halt        every --serial-seq, --screen-seq and --serial2-seq pattern appears, in its order, then the
              processor halts with QEMU still running and no report line (--quiet-serial: and nothing
              on COM1; --halt-in: in code of that width)
  fatal:MSG   the loader's framed fatal message, exactly, on the serial port and on the text screen
  stub        the boot-sector stub's message on the screen; after a key it is shown once more
  silent_halt the processor halts inside the protected-mode part (loaded at --options load=) with
              nothing on the serial port or the screen, and QEMU keeps running

Every run ends with one line "boot verdict: pass" or "boot verdict: fail: REASON". --must-fail REASON
turns the run into a proof of the judge itself: it passes only when the verdict is that failure.

Image files are read and crafted by image_tool (--image-tool), which uses the image build's own records.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

STUB_MESSAGE = "Use a boot loader.\r\n\nRemove disk and press any key to reboot..."
EXIT_PASSED = 33
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
GRUB_INITRD_COMMAND = {"linux": "initrd", "linux16": "initrd16", "linuxefi": "initrdefi"}
# OVMF's shell waits this long for a key before it runs startup.nsh; any key but ESC ends the wait.
SHELL_COUNTDOWN = "any other key to continue"


class Failure(Exception):
    """The run does not pass; `reason` is the short verdict, the message says why."""

    def __init__(self, reason, message=""):
        super().__init__(message)
        self.reason = reason


def image_tool(args, *words):
    if not args.image_tool:
        raise SystemExit("this run needs --image-tool")
    r = subprocess.run([args.image_tool, *words], capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("image-tool", r.stderr.strip())
    return r.stdout


def image_header(args, image):
    return {k: int(v, 0) for k, v in
            (line.split("=", 1) for line in image_tool(args, "header", image).splitlines())}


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


class SerialSocket:
    """A serial port that can be written to as well: QEMU serves it on a socket, a thread copies what
    arrives into the file that the judges read, as with a plain file port."""

    def __init__(self, path, out):
        self.path, self.out, self.sock = path, out, None
        self.connected = threading.Event()
        open(out, "wb").close()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(400):
            try:
                s.connect(self.path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            return
        self.sock = s
        self.connected.set()
        with open(self.out, "ab", buffering=0) as f:
            while True:
                try:
                    chunk = s.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                f.write(chunk)

    def send(self, data):
        if self.connected.wait(10):
            self.sock.sendall(data)


def screen_rows(monitor, workdir, mono=False):
    cells = read_memory(monitor, workdir, 0xb0000 if mono else 0xb8000, 4000)
    chars = bytes(cells[0::2]).decode("latin-1")
    return [chars[r * 80:(r + 1) * 80] for r in range(25)]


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


def read_serial(path):
    return open(path, "rb").read().decode("latin-1") if path and os.path.exists(path) else ""


def initrd_files(args):
    """(path on the boot medium, local file) of every --initrd, in order."""
    out = []
    for i, item in enumerate(args.initrd):
        if args.via == "ovmf-shell":
            if "=" not in item:
                raise SystemExit("ovmf-shell takes --initrd VOLUME_PATH=FILE (VOLUME_PATH with slashes)")
            where, path = item.split("=", 1)
        else:
            where, path = f"/initrd{i}", item
        out.append((where, path))
    return out


def grub_config(args, kernel_path, initrds, search=False):
    command = args.grub_command or "linux"
    lines = ["serial --unit=0 --speed=115200", "terminal_input serial", "terminal_output serial", "set timeout=0"]
    if search:
        # a standalone GRUB starts on its memory disk; the image lies on the FAT volume
        lines += [f"search --no-floppy --file --set=root {kernel_path}", "insmod efi_gop"]
    lines += ["menuentry image {", f"  {command} {kernel_path} {args.cmdline}"]
    if initrds:
        lines.append(f"  {GRUB_INITRD_COMMAND[command]} " + " ".join(w for w, _ in initrds))
    lines += ["  boot", "}"]
    return "\n".join(lines) + "\n"


def make_grub_iso(args, workdir, image, initrds):
    root = os.path.join(workdir, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copy(image, os.path.join(root, "bootimage"))
    for where, path in initrds:
        shutil.copy(path, os.path.join(root, where.lstrip("/")))
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write(grub_config(args, "/bootimage", initrds))
    iso = os.path.join(workdir, "grub.iso")
    subprocess.run(["grub-mkrescue", "-o", iso, root], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def make_efi_volume(args, workdir, image, initrds):
    """The directory QEMU presents as a FAT volume (fat:rw:DIR) for ovmf-shell and grub-efi."""
    root = os.path.join(workdir, "esp")
    os.makedirs(os.path.join(root, "EFI", "BOOT"))
    for where, path in initrds:
        parts = re.split(r"[\\/]+", where.strip("\\/"))
        if any(p in ("", ".", "..") for p in parts):
            raise SystemExit(f"{where!r} is no path inside the volume")
        dest = os.path.join(root, *parts)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(path, dest)
    if args.via == "ovmf-shell":
        shutil.copy(image, os.path.join(root, "EFI", "bootimage.efi"))
        words = [r"fs0:\EFI\bootimage.efi"] + ["initrd=" + w.replace("/", "\\") for w, _ in initrds]
        words += [args.cmdline] if args.cmdline else []
        with open(os.path.join(root, "startup.nsh"), "w", newline="\r\n") as f:
            f.write(" ".join(words) + "\n")
    else:
        shutil.copy(image, os.path.join(root, "bootimage"))
        cfg = os.path.join(workdir, "grub.cfg")
        with open(cfg, "w") as f:
            f.write(grub_config(args, "/bootimage", initrds, search=True))
        modules = "part_gpt part_msdos fat linux linuxefi serial terminal search search_fs_file normal efi_gop"
        subprocess.run(["grub-mkstandalone", "-O", "x86_64-efi", "-o", os.path.join(root, "EFI", "BOOT", "BOOTX64.EFI"),
                        f"--modules={modules}", f"boot/grub/grub.cfg={cfg}"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return root


def make_disk(workdir):
    """A hard disk whose first sector carries a boot marker and an MBR disk signature, for setup's EDD
    probe to find."""
    disk = os.path.join(workdir, "disk.img")
    sector = bytearray(512)
    sector[0x1B8:0x1BC] = (0x5EC0B007).to_bytes(4, "little")
    sector[510:512] = b"\x55\xaa"
    with open(disk, "wb") as f:
        f.write(bytes(sector) + bytes(1024 * 1024 - 512))
    return disk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--image-tool")
    ap.add_argument("--via", choices=["testloader", "grub", "disk", "seabios-kernel", "ovmf-shell", "ovmf-kernel",
                                      "grub-efi"], required=True)
    ap.add_argument("--grub-command", choices=sorted(GRUB_INITRD_COMMAND),
                    help="the grub.cfg command that loads the image (its partner loads the initrds)")
    ap.add_argument("--test-loader")
    ap.add_argument("--options", default="", help="test loader options (before --)")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--initrd", action="append", default=[],
                    help="an initrd file (ovmf-shell: VOLUME_PATH=FILE); several are loaded back to back")
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--cpu", help="QEMU -cpu model")
    ap.add_argument("--halt-in", choices=["16", "32", "64"],
                    help="halt: the width of the code the processor halts in (its code segment's)")
    ap.add_argument("--mutate", help="spoil the payload one way (image_tool mutate)")
    ap.add_argument("--short-setup", action="store_true", help="tell the boot loader one setup sector too few")
    ap.add_argument("--mbr-disk", action="store_true", help="attach a hard disk with a boot marker")
    ap.add_argument("--keys", action="append", default=[],
                    help="one step, in order: screen=REGEX or serial=REGEX waits, key=NAME sends a key "
                         "through the monitor (QEMU's key names), type=TEXT one key per letter, digit or blank")
    ap.add_argument("--expect", required=True)
    ap.add_argument("--field", action="append", default=[], help="KEY=REGEX the report field must match")
    ap.add_argument("--serial-seq", action="append", default=[], help="pattern on COM1, in order")
    ap.add_argument("--screen-seq", action="append", default=[], help="pattern on the text screen, in order")
    ap.add_argument("--serial2-seq", action="append", default=[], help="pattern on COM2, in order")
    ap.add_argument("--quiet-serial", action="store_true", help="halt: nothing may reach COM1")
    ap.add_argument("--must-fail", metavar="REASON", help="pass only when the verdict is this failure")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="qemu_boot.")
    try:
        try:
            run(args, workdir)
            verdict = None
        except Failure as f:
            if str(f):
                print(str(f))
            verdict = f.reason
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("boot verdict: " + ("pass" if verdict is None else "fail: " + verdict))
    if args.must_fail:
        if verdict is not None and verdict.startswith(args.must_fail):
            print(f"the judge refused the run as it must ({args.must_fail})")
            return 0
        print(f"the judge did not refuse the run with {args.must_fail!r}")
        return 1
    return 0 if verdict is None else 1


def qemu_command(args, workdir, image, serial, serial_socket, serial2, monitor_opt):
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", args.memory, "-display", "none", "-no-reboot",
           "-monitor", monitor_opt, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if serial_socket:
        cmd += ["-chardev", f"socket,id=com1,path={serial_socket},server=on,wait=on", "-serial", "chardev:com1"]
    else:
        cmd += ["-serial", f"file:{serial}"]
    if serial2:
        cmd += ["-serial", f"file:{serial2}"]
    if args.cpu:
        cmd += ["-cpu", args.cpu]
    initrds = initrd_files(args)
    if args.via.startswith("ovmf") or args.via == "grub-efi":
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copy(OVMF_VARS, vars_copy)  # the firmware writes its variable store: a fresh one per boot
        cmd += ["-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
                "-drive", f"if=pflash,format=raw,file={vars_copy}", "-nic", "none"]
    if args.via == "testloader":
        if len(initrds) > 1:
            raise SystemExit("the test loader takes one initrd")
        modules = image + ("," + initrds[0][1] if initrds else "")
        cmd += ["-kernel", args.test_loader, "-initrd", modules, "-append", f"{args.options} -- {args.cmdline}"]
    elif args.via == "grub":
        cmd += ["-cdrom", make_grub_iso(args, workdir, image, initrds), "-boot", "d"]
    elif args.via == "disk":
        cmd += ["-drive", f"file={image},format=raw,if=ide,snapshot=on", "-boot", "c"]
    elif args.via in ("seabios-kernel", "ovmf-kernel"):
        cmd += ["-kernel", image, "-append", args.cmdline]
        if initrds:
            cmd += ["-initrd", ",".join(p for _, p in initrds)]
    else:
        cmd += ["-drive", f"file=fat:rw:{make_efi_volume(args, workdir, image, initrds)},format=raw"]
    if args.mbr_disk:
        cmd += ["-drive", f"file={make_disk(workdir)},format=raw,if=ide"]
    return cmd


def run(args, workdir):
    image = args.image
    if args.mutate or args.short_setup:
        image = os.path.join(workdir, "bootimage")
        if args.mutate:
            image_tool(args, "mutate", args.mutate, args.image, image)
        else:
            image_tool(args, "short-setup", args.image, image)

    serial = os.path.join(workdir, "serial.out")
    serial2 = os.path.join(workdir, "serial2.out") if args.serial2_seq else None
    # The shell's countdown is ended by a key on its console, so that port is written to as well.
    serial_socket = os.path.join(workdir, "serial.sock") if args.via == "ovmf-shell" else None
    monitor_path = os.path.join(workdir, "monitor.sock")
    # A run that ends by itself needs no monitor; the others are read through one, and QEMU waits
    # for it to connect before the guest starts, so nothing can be missed.
    wants_monitor = args.expect != "report" or bool(args.keys)
    monitor_opt = f"unix:{monitor_path},server=on,wait=on" if wants_monitor else "none"
    cmd = qemu_command(args, workdir, image, serial, serial_socket, serial2, monitor_opt)

    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + args.timeout
    port = SerialSocket(serial_socket, serial) if serial_socket else None
    monitor = Monitor(monitor_path) if wants_monitor else None
    try:
        if port:
            end_shell_countdown(port, serial, qemu, deadline)
        if args.keys:
            run_keys(args.keys, qemu, monitor, serial, workdir, deadline)
        if args.expect == "report":
            judge_report(args, qemu, serial, serial2, deadline)
        elif args.expect == "halt":
            judge_halt(args, qemu, monitor, serial, serial2, workdir, deadline)
        elif args.expect.startswith("fatal:"):
            message = args.expect[len("fatal:"):]
            if args.via == "testloader":
                judge_fatal(message, qemu, monitor, serial, workdir, deadline, record_address(args.test_loader),
                            mono=re.search(r"(^| )mono( |$)", args.options) is not None)
            else:
                judge_fatal_after_peer(message, qemu, monitor, serial, workdir, deadline)
        elif args.expect == "stub":
            judge_stub(qemu, monitor, workdir, deadline)
        elif args.expect == "silent_halt":
            judge_silent_halt(args, image, qemu, monitor, serial, workdir, deadline)
        else:
            raise SystemExit(f"unknown expectation {args.expect}")
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()


def end_shell_countdown(port, serial, qemu, deadline):
    # Only the countdown is waited for here; whatever else the firmware prints is the judges' affair.
    while time.monotonic() < deadline and qemu.poll() is None:
        if SHELL_COUNTDOWN in read_serial(serial):
            port.send(b"\r")
            return
        time.sleep(0.1)


def run_keys(steps, qemu, monitor, serial, workdir, deadline):
    for step in steps:
        what, _, value = step.partition("=")
        if what in ("screen", "serial"):
            while True:
                text = "\n".join(screen_rows(monitor, workdir)) if what == "screen" else read_serial(serial)
                if re.search(value, text):
                    break
                if time.monotonic() >= deadline or qemu.poll() is not None:
                    raise Failure("time-out" if qemu.poll() is None else "qemu-ended",
                                  f"keys: {what} never showed {value!r}; it shows:\n{text}")
                time.sleep(0.2)
        elif what == "key":
            monitor.command(f"sendkey {value}")
        elif what == "type":
            for c in value:
                monitor.command("sendkey " + ("spc" if c == " " else "shift-" + c.lower() if c.isupper() else c))
        else:
            raise SystemExit(f"unknown key step {step!r}")


def expected_initrd_fields(args):
    files = [open(p, "rb").read() for _, p in initrd_files(args)]
    if args.via in ("grub", "grub-efi"):
        # GRUB starts each initrd after the first at a multiple of 4 bytes, zeros between; the UEFI
        # stub and the test loader put them back to back.
        files = [f.ljust(-(-len(f) // 4) * 4, b"\0") for f in files[:-1]] + files[-1:]
    data = b"".join(files)
    if not data:
        return []
    return [f"initrd_crc={zlib.crc32(data):08x}", f"initrd=0x[0-9a-f]+\\+{len(data):#x}"]


def report_lines(out):
    # A boot loader's terminal may leave control sequences before the line on the same row.
    return [m.group(0).rstrip("\r") for m in re.finditer(r"sample kernel: .*", out)]


def judge_report(args, qemu, serial, serial2, deadline):
    try:
        status = qemu.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise Failure("time-out", "time-out; serial output:\n" + read_serial(serial))
    out = read_serial(serial)
    lines = report_lines(out)
    print(f"QEMU exit status {status}")
    print("\n".join(lines) if lines else "no report line; serial output:\n" + out)
    if not lines:
        raise Failure("no-report")
    if len(lines) != 1:
        raise Failure("reports", f"{len(lines)} report lines")
    if not lines[0].startswith("sample kernel: ok "):
        raise Failure("report-fail")
    if status != EXIT_PASSED:
        raise Failure("exit-status", f"exit status {status} with an ok report")
    fields = dict(re.findall(r' ([a-z_0-9]+)=("(?:[^"\\]|\\.)*"|\S+)', lines[0]))
    bad = []
    for item in list(args.field) + expected_initrd_fields(args):
        key, regex = item.split("=", 1)
        if key not in fields or not re.fullmatch(regex, fields[key]):
            print(f"field {key}: {fields.get(key)!r} does not match {regex!r}")
            bad.append(key)
    if bad:
        raise Failure("field " + ",".join(bad))
    check_sequences("COM2", args.serial2_seq, read_serial(serial2))


def check_sequences(where, patterns, text):
    """Every pattern found, each after the end of the one before."""
    at = 0
    for p in patterns:
        m = re.compile(p).search(text, at)
        if not m:
            raise Failure(f"missing {where}", f"{where}: {p!r} not found after offset {at} in:\n{text!r}")
        at = m.end()


def sequences_seen(args, monitor, serial, serial2, workdir):
    try:
        check_sequences("COM1", args.serial_seq, read_serial(serial))
        check_sequences("COM2", args.serial2_seq, read_serial(serial2))
        if args.screen_seq:
            check_sequences("screen", args.screen_seq, "\n".join(screen_rows(monitor, workdir)))
        return True
    except Failure:
        return False


def processor_halted(monitor):
    # A halt loop with interrupts enabled wakes now and then; a few looks tell a halt from a spin.
    for _ in range(20):
        if "HLT=1" in monitor.command("info registers").decode("latin-1"):
            return True
        time.sleep(0.1)
    return False


def judge_halt(args, qemu, monitor, serial, serial2, workdir, deadline):
    while time.monotonic() < deadline and qemu.poll() is None:
        if sequences_seen(args, monitor, serial, serial2, workdir):
            break
        time.sleep(0.2)
    time.sleep(0.5)  # whatever follows the last pattern has time to show
    out = read_serial(serial)
    print(f"serial: {out!r}")
    if serial2:
        print(f"serial 2: {read_serial(serial2)!r}")
    if qemu.poll() is not None:
        raise Failure("qemu-ended", f"QEMU ended (status {qemu.returncode}) instead of halting")
    rows = screen_rows(monitor, workdir)
    print("screen:\n" + "\n".join(r.rstrip() for r in rows if r.strip()))
    check_sequences("COM1", args.serial_seq, out)
    check_sequences("COM2", args.serial2_seq, read_serial(serial2))
    if args.screen_seq:
        check_sequences("screen", args.screen_seq, "\n".join(rows))
    if report_lines(out):
        raise Failure("kernel-started", "the kernel proper reported")
    if args.quiet_serial and out:
        raise Failure("serial-output", "something reached COM1")
    if not processor_halted(monitor):
        raise Failure("not-halted", "the processor does not halt")
    if args.halt_in:
        regs = monitor.command("info registers").decode("latin-1")
        width = re.search(r"^CS =.* CS(16|32|64) ", regs, re.M)
        if not width or width.group(1) != args.halt_in:
            raise Failure("wrong-width", f"halted in {width.group(1) if width else 'unknown'}-bit code, not {args.halt_in}-bit")


def record_address(test_loader):
    out = subprocess.run(["nm", test_loader], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == "tl_boot_params":
            return int(fields[0], 16)
    raise SystemExit("the test loader has no tl_boot_params")


def halted_output(message, qemu, monitor, serial, workdir, deadline, mono=False):
    """Waits for the closing line of a fatal message; returns the framed message, the serial output
    and the screen rows."""
    framed = "\r\n\r\n" + message + "\r\n\r\n -- System halted"
    wait_for_halt_message(qemu, serial, deadline)
    out = read_serial(serial)
    if qemu.poll() is not None:
        raise Failure("qemu-ended", f"QEMU ended (status {qemu.returncode}) instead of halting; serial: {out!r}")
    rows = screen_rows(monitor, workdir, mono)
    print(f"serial: {out!r}")
    return framed, out, rows


def judge_fatal(message, qemu, monitor, serial, workdir, deadline, record=None, mono=False):
    framed, out, rows = halted_output(message, qemu, monitor, serial, workdir, deadline, mono)
    print("screen rows 0-5:\n" + "\n".join(r.rstrip() for r in rows[:6]))
    wrong = []
    if out != framed:
        print(f"serial differs from the framed message {framed!r}")
        wrong.append("serial")
    want = ["", "", message, "", " -- System halted"]
    for r, text in enumerate(want):
        if rows[r].rstrip() != text:
            print(f"screen row {r}: {rows[r].rstrip()!r}, expected {text!r}")
            wrong.append("screen")
    if any(r.strip() for r in rows[5:]):
        print("text below the closing line")
        wrong.append("screen")
    if record is not None:
        # The cursor, written back into screen_info: just after the closing line, from (0, 0).
        col, row = read_memory(monitor, workdir, record, 2)
        print(f"screen_info cursor: column {col}, row {row}")
        if (col, row) != (len(" -- System halted"), 4):
            print("the cursor in screen_info is not after the closing line")
            wrong.append("cursor")
    if wrong:
        raise Failure("fatal " + ",".join(sorted(set(wrong))))


def judge_stub(qemu, monitor, workdir, deadline):
    first = STUB_MESSAGE.split("\r\n")[0]
    def shown():
        return "\n".join(screen_rows(monitor, workdir)).count(first)
    while time.monotonic() < deadline and shown() < 1:
        time.sleep(0.2)
    rows = screen_rows(monitor, workdir)
    print("screen:\n" + "\n".join(r.rstrip() for r in rows if r.strip()))
    if shown() != 1:
        raise Failure("missing screen", "the stub's message did not appear")
    # The message's lines as the teletype puts them: "\r\n\n" leaves one empty row between them.
    top = next(i for i, r in enumerate(rows) if r.rstrip() == "Use a boot loader.")
    if top + 2 >= len(rows) or rows[top + 1].strip() or \
            rows[top + 2].rstrip() != "Remove disk and press any key to reboot...":
        raise Failure("stub-lines", "the message's lines are not as the stub prints them")
    monitor.command("sendkey ret")
    while time.monotonic() < deadline and shown() < 2:
        time.sleep(0.2)
    if shown() != 2:
        raise Failure("stub-restart", "after a key the bootstrap did not start the stub again")
    print("stub message shown, and shown again after a key")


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
    framed, out, rows = halted_output(message, qemu, monitor, serial, workdir, deadline)
    print("screen:\n" + "\n".join(r.rstrip() for r in rows))
    wrong = []
    if not out.endswith(framed):
        print(f"serial does not end with the framed message {framed!r}")
        wrong.append("serial")
    found = [r for r in range(len(rows) - 2)
             if rows[r].startswith(message) and rows[r + 2].startswith(" -- System halted")]
    if not found:
        print("the message and the closing line two rows below it are not on the screen")
        wrong.append("screen")
    if wrong:
        raise Failure("fatal " + ",".join(wrong))


def judge_silent_halt(args, image, qemu, monitor, serial, workdir, deadline):
    m = re.search(r"load=(0x[0-9a-fA-F]+|[0-9]+)", args.options)
    if not m:
        raise SystemExit("silent_halt needs load= among the options")
    start = int(m.group(1), 0)
    end = start + image_header(args, image)["syssize"] * 16
    where = None
    while time.monotonic() < deadline and qemu.poll() is None:
        regs = monitor.command("info registers").decode("latin-1")
        ip = re.search(r"[ER]IP=([0-9a-f]+)", regs)
        if "HLT=1" in regs and ip and start <= int(ip.group(1), 16) < end:
            where = int(ip.group(1), 16)
            break
        time.sleep(0.1)
    if where is None:
        raise Failure("not-halted", f"QEMU status {qemu.poll()}: the processor did not halt inside {start:#x}-{end:#x}")
    time.sleep(0.3)
    out = read_serial(serial)
    rows = screen_rows(monitor, workdir)
    print(f"halted at {where:#x}; serial {out!r}")
    if out or any(r.strip() for r in rows) or qemu.poll() is not None:
        raise Failure("not-silent", "something was written, or QEMU ended")


if __name__ == "__main__":
    sys.exit(main())
