#!/usr/bin/env python3
"""The QEMU guest harness: boots Debian's own kernel with the initramfs of
build-initramfs.sh, with an xHCI controller whose one port is a usb-redir
device connected to a virtual card served by `talvox card serve --usbredir`,
and runs shell commands in the guest over the serial console.

By hand (see docs/guest-tests.md):

    scripts/guest/guest.py --talvox build/bin/talvox --package build/sample/sample.ekf \\
        [--card-args '--mode rom'] -- 'talvox list --json'
"""
import argparse
import base64
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWER = re.compile(rb"@@TVX\|(\d+)\|(\d+)\|([A-Za-z0-9+/=]*)\|([A-Za-z0-9+/=]*)@@")


def newest_kernel():
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    if not kernels:
        sys.exit("guest: no /boot/vmlinuz-* (scripts/deps.sh --guest installs linux-image-amd64)")
    return kernels[-1]


def build_initramfs(talvox, package, out, kernel):
    version = os.path.basename(kernel)[len("vmlinuz-"):]
    subprocess.run([os.path.join(HERE, "build-initramfs.sh"), talvox, package, out, version],
                   check=True)


class Card:
    """One `talvox card serve` process (`where` is --usbredir PATH or --socket
    PATH). Stopping it (SIGINT) saves its state; QEMU's chardev reconnects to
    the next one served on the same socket, as a card plugged in again."""

    def __init__(self, talvox, where, args, log_path):
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [talvox, "card", "serve", "-v"] + list(where) + list(args),
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline()
        if "已就绪: ".encode() not in line:
            raise RuntimeError("card did not start: %r (log %s)" % (line, log_path))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Guest:
    def __init__(self, kernel, initrd, usbredir_socket, log_path, memory="256", cpus=1, extra=()):
        """`memory` (MiB), `cpus` and `extra` QEMU arguments are for guests
        that run more than the tool (the browser tests: 2 GiB, 3 vCPUs, the
        host's root over 9p)."""
        # TCG unless asked for KVM: on this project's CI machine /dev/kvm exists
        # but a KVM guest never gets past the kernel's decompression (nested
        # virtualisation), while TCG boots in about 30 s.
        accel = ["-accel", "kvm", "-cpu", "host"] if os.environ.get("TALVOX_GUEST_ACCEL") == "kvm" \
            else ["-accel", "tcg,thread=multi" if cpus > 1 else "tcg"]
        command = ["qemu-system-x86_64", "-M", "q35", "-m", str(memory), "-smp", str(cpus),
                   "-nodefaults", "-display", "none",
                   "-no-reboot", "-serial", "stdio", "-kernel", kernel, "-initrd", initrd,
                   "-append", "console=ttyS0 quiet loglevel=1 panic=-1"] + accel + [
                   "-device", "qemu-xhci,id=xhci",
                   "-chardev", "socket,id=card,path=%s,reconnect=1" % usbredir_socket,
                   "-device", "usb-redir,chardev=card,bus=xhci.0"] + list(extra)
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log)
        self.buffer = b""
        self.lock = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._reader, daemon=True).start()
        try:
            self._wait_for(lambda: b"@@TVX-READY@@" in self.buffer, 180, "the guest to boot")
        except (RuntimeError, TimeoutError):
            self.process.kill()  # a guest that never came up is not left running
            self.process.wait()
            self.log.close()
            raise

    def _reader(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            with self.lock:
                if not chunk:
                    self.buffer += b"\n@@QEMU-EXITED@@"
                    self.lock.notify_all()
                    return
                self.buffer += chunk
                self.log.write(chunk)
                self.log.flush()
                self.lock.notify_all()

    def _wait_for(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not condition():
                if b"@@QEMU-EXITED@@" in self.buffer:
                    raise RuntimeError("QEMU exited while waiting for " + what)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no answer within %d s: %s" % (timeout, what))
                self.lock.wait(left)

    def run(self, script, timeout=120):
        """Runs `script` with the guest's sh; returns (exit code, stdout, stderr) as text."""
        ident = self.next_id
        self.next_id += 1
        encoded = base64.b64encode(script.encode()).decode()
        self.process.stdin.write(("%d %s\n" % (ident, encoded)).encode())
        self.process.stdin.flush()
        found = {}

        def answered():
            for match in ANSWER.finditer(self.buffer):
                if int(match.group(1)) == ident:
                    found["match"] = match
                    return True
            return False

        self._wait_for(answered, timeout, script)
        match = found["match"]
        with self.lock:
            self.buffer = self.buffer[match.end():]
        return (int(match.group(2)), base64.b64decode(match.group(3)).decode("utf-8", "replace"),
                base64.b64decode(match.group(4)).decode("utf-8", "replace"))

    def wait_until(self, script, timeout=30):
        """Runs `script` until it exits 0, at most `timeout` seconds of retries."""
        deadline = time.monotonic() + timeout
        while True:
            result = self.run(script)
            if result[0] == 0 or time.monotonic() > deadline:
                return result
            time.sleep(0.3)

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"0 %s\n" % base64.b64encode(b"poweroff -f"))
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.log.close()


def main():
    parser = argparse.ArgumentParser(description="Run commands in the QEMU guest against a card.")
    parser.add_argument("--talvox", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--card-args", default="--mode rom", help="options of card serve")
    parser.add_argument("--work", help="folder for the socket, state and logs (default: temporary)")
    parser.add_argument("commands", nargs="+")
    options = parser.parse_args()
    work = options.work or tempfile.mkdtemp(prefix="talvox-guest-")
    os.makedirs(work, exist_ok=True)
    kernel = newest_kernel()
    initrd = os.path.join(work, "initramfs.cpio.gz")
    build_initramfs(options.talvox, options.package, initrd, kernel)
    socket_path = os.path.join(work, "card.usbredir")
    card = Card(options.talvox, ["--usbredir", socket_path],
                shlex.split(options.card_args) + ["--state", os.path.join(work, "card.state")],
                os.path.join(work, "card.log"))
    guest = None
    code = 0
    try:
        guest = Guest(kernel, initrd, socket_path, os.path.join(work, "console.log"))
        for command in options.commands:
            code, out, err = guest.run(command)
            sys.stdout.write(out)
            sys.stderr.write(err)
            print("[exit %d]" % code, file=sys.stderr)
    finally:
        if guest:
            guest.close()
        card.stop()
        if not options.work:
            shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
