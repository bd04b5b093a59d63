#!/usr/bin/env python3
"""The Linux backend against a real kernel: Debian's kernel in a QEMU guest,
the virtual card on the guest's xHCI port through usb-redir, the tool in the
guest. One boot for the whole group; the card is restarted (plugged in
again) between steps, with its state kept in one file on the host side.

    scripts/guest/guest_tests.py BUILD_DIR [WORK_DIR]

Exit code 0 when every check passed. The guest's console, the card's -v log
and QEMU's messages are kept in WORK_DIR (default BUILD_DIR/guest-tests).
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest as harness  # noqa: E402

PACKAGE = "/card/package.ekf"
FAILURES = []
# The emulator's boot-ROM states besides serial-download (talvox card serve
# --rom-state; RomState in card/emulator/flashloader_emulator.h).
ROM_STATES = ["after-flash-boot", "watchdog-running", "watchdogs-locked", "after-firmware-switch"]


def check(condition, what, detail=""):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
        if detail:
            print("      " + detail.replace("\n", "\n      "), flush=True)
    return condition


def last_json(text):
    lines = [line for line in text.splitlines() if line.startswith("{")]
    return json.loads(lines[-1]) if lines else {}


class Bench:
    def __init__(self, build, work):
        self.talvox = os.path.join(build, "bin", "talvox")
        self.package = os.path.join(build, "sample", "sample.ekf")
        self.work = work
        self.socket = os.path.join(work, "card.usbredir")
        self.state = os.path.join(work, "card.state")
        self.card = None

    def plug(self, *args):
        """Serves the card (its state file kept) until the next plug or unplug."""
        self.unplug()
        self.card = harness.Card(self.talvox, ["--usbredir", self.socket],
                                 ["--state", self.state] + list(args),
                                 os.path.join(self.work, "card.log"))

    def unplug(self):
        if self.card:
            self.card.stop()
            self.card = None

    def host_verify(self):
        """Whether the card's flash (from its state file) is what the package
        writes: the host's own tool verifies it over a socket card."""
        sock = os.path.join(self.work, "verify.sock")
        server = harness.Card(self.talvox, ["--socket", sock],
                              ["--mode", "rom", "--state", self.state],
                              os.path.join(self.work, "verify.log"))
        try:
            result = subprocess.run([self.talvox, "verify", self.package, "--card", sock,
                                     "--no-restart"], capture_output=True, text=True, timeout=300)
        finally:
            server.stop()
        return result


def wait_for_card_node(guest):
    return guest.wait_until("ls /dev/hidraw* >/dev/null 2>&1 && talvox list --json | grep -q '\"card\": true'")


def card_entry(out):
    try:
        hid = json.loads(out).get("hid", [])
    except ValueError:
        return None
    cards = [item for item in hid if item.get("card")]
    return cards[0] if cards else None


def main():
    build = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "guest-tests")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bench = Bench(build, work)
    kernel = harness.newest_kernel()
    initrd = os.path.join(work, "initramfs.cpio.gz")
    harness.build_initramfs(bench.talvox, bench.package, initrd, kernel)
    print("guest: %s, %s" % (os.path.basename(kernel),
                             "KVM" if os.environ.get("TALVOX_GUEST_ACCEL") == "kvm" else "TCG"))

    bench.plug("--mode", "rom")
    started = time.monotonic()
    try:
        guest = harness.Guest(kernel, initrd, bench.socket, os.path.join(work, "console.log"))
    except (RuntimeError, TimeoutError) as error:
        bench.unplug()
        print("FAIL  harness: " + str(error))
        return 1
    print("guest booted in %.1f s" % (time.monotonic() - started), flush=True)
    try:
        # -- The boot ROM as the kernel enumerated it.
        wait_for_card_node(guest)
        code, out, err = guest.run("talvox list --json")
        card = card_entry(out)
        check(code == 0 and card is not None, "list: the card is found through hidraw", out + err)
        if card:
            check(card.get("mode") == "rom", "list: boot-ROM mode", json.dumps(card))
            # The read needs the boot ROM's 5-byte security report taken as a whole one.
            check(card.get("mode_register") == 1, "list: the mode register read through hidraw",
                  json.dumps(card))
            check((card.get("input_report_length"), card.get("output_report_length")) == (65, 1025),
                  "list: report lengths 65/1025 from the kernel's report descriptor", json.dumps(card))
            check((card.get("vendor_id"), card.get("product_id")) == (0x1FC9, 0x0130),
                  "list: the boot ROM's vendor and product", json.dumps(card))

        # -- A user without access to the nodes is told how to get it.
        guest.run("chmod 600 /dev/hidraw* /dev/bus/usb/*/*")
        code, out, err = guest.run(
            "su -s /bin/sh tech -c 'talvox list'")
        check("没有访问权限" in out and "70-talvox.rules" in err,
              "permission: list names the node it may not open and the udev rules", out + err)
        code, out, err = guest.run(
            "su -s /bin/sh tech -c 'talvox update %s'" % PACKAGE)
        check(code != 0 and "70-talvox.rules" in err,
              "permission: update fails with the udev rules named", "exit %d\n%s%s" % (code, out, err))

        # -- A whole update from the boot ROM through hidraw.
        code, out, err = guest.run("talvox update %s --json" % PACKAGE, timeout=600)
        check(code == 0 and last_json(out).get("result") == 0, "update from the boot ROM: result 0",
              "exit %d\n%s%s" % (code, out[-3000:], err))
        bench.unplug()
        verify = bench.host_verify()
        check(verify.returncode == 0, "update from the boot ROM: the card's flash is the package's",
              verify.stdout + verify.stderr)

        # -- The running card: found through libusb/usbfs, switched, back as the boot ROM.
        bench.plug("--mode", "auto")
        code, out, err = guest.wait_until(
            'for d in /sys/bus/usb/devices/*; do'
            ' id="$(cat $d/idVendor):$(cat $d/idProduct):$(cat $d/bcdDevice)";'
            ' [ "$id" = 20b1:0008:06c5 ] && exit 0; done 2>/dev/null; exit 1')
        check(code == 0, "the running card is enumerated by the kernel with its identity", out + err)
        guest.run("chmod 600 /dev/bus/usb/*/*")
        code, out, err = guest.run("su -s /bin/sh tech -c 'talvox detect --json'")
        check(last_json(out).get("count") == 0 and "70-talvox.rules" in err,
              "permission: detect sends nothing and names the udev rules",
              "exit %d\n%s%s" % (code, out, err))
        code, out, err = guest.run("talvox detect --json")
        check(code == 0 and last_json(out).get("count") == 1, "detect: one card switched",
              "exit %d\n%s%s" % (code, out, err))
        code, out, err = wait_for_card_node(guest)
        card = card_entry(guest.run("talvox list --json")[1])
        check(card is not None and card.get("mode") == "rom", "detect: the card comes back as the boot ROM",
              json.dumps(card))

        # -- Unplugged in the middle of a sector, then a run that restores it.
        bench.plug("--mode", "rom", "--fault", "unplug@PROGRAM_SECTOR#2")
        wait_for_card_node(guest)
        code, out, err = guest.run("talvox update %s --json" % PACKAGE, timeout=600)
        check(code == 1 and last_json(out).get("result") == -1,
              "unplugged mid-sector: the job ends with -1", "exit %d\n%s%s" % (code, out[-3000:], err))
        bench.plug("--mode", "rom")
        wait_for_card_node(guest)
        code, out, err = guest.run("talvox update %s --json" % PACKAGE, timeout=600)
        check(code == 0 and last_json(out).get("result") == 0, "after the unplug: a new run succeeds",
              "exit %d\n%s%s" % (code, out[-3000:], err))
        bench.unplug()
        verify = bench.host_verify()
        check(verify.returncode == 0, "after the unplug: the card's flash is the package's",
              verify.stdout + verify.stderr)

        # -- Our flashloader's own image, executed instruction by instruction,
        # enumerated and driven by the kernel.
        bench.plug("--mode", "rom", "--emulate-flashloader")
        wait_for_card_node(guest)
        code, out, err = guest.run("talvox update %s --json" % PACKAGE, timeout=900)
        check(code == 0 and last_json(out).get("result") == 0,
              "update through the emulated flashloader: result 0",
              "exit %d\n%s%s" % (code, out[-3000:], err))
        bench.unplug()
        verify = bench.host_verify()
        check(verify.returncode == 0, "emulated flashloader: the card's flash is the package's",
              verify.stdout + verify.stderr)

        # -- The same from every other state the boot ROM can leave the chip
        # in (clocks, FlexSPI, watchdogs, and after a firmware switch the
        # flash in continuous-read and QPI mode).
        for state in ROM_STATES:
            # A new card each time, so that the verify shows this run's work.
            if os.path.exists(bench.state):
                os.remove(bench.state)
            bench.plug("--mode", "rom", "--emulate-flashloader", "--rom-state", state)
            wait_for_card_node(guest)
            code, out, err = guest.run("talvox update %s --json" % PACKAGE, timeout=900)
            check(code == 0 and last_json(out).get("result") == 0,
                  "emulated flashloader from %s: result 0" % state,
                  "exit %d\n%s%s" % (code, out[-3000:], err))
            bench.unplug()
            verify = bench.host_verify()
            check(verify.returncode == 0, "emulated flashloader from %s: the flash is the package's" % state,
                  verify.stdout + verify.stderr)
    except (RuntimeError, TimeoutError) as error:
        check(False, "harness: " + str(error))
    finally:
        code, out, err = (0, "", "")
        try:
            if guest.process.poll() is None:
                code, out, err = guest.run("dmesg | tail -n 40", timeout=10)
        except (RuntimeError, TimeoutError):
            pass
        if FAILURES and out:
            print("guest dmesg (last lines):\n" + out)
        guest.close()
        bench.unplug()
    print("guest tests: %d failed" % len(FAILURES) if FAILURES else "guest tests: all passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
