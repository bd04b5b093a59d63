#!/usr/bin/env python3
"""The web page in a real browser on a real kernel's HID stack: the browser
guest (the host's root over 9p under an overlay, udevd, Debian's kernel)
runs the host's Chromium headless with the card granted by the managed
policy, serves the site from loopback, and the DevTools driver
(browser_driver.mjs) presses the page's buttons. The card is the virtual
card on the guest's xHCI port through usb-redir, its state kept on the host,
its flash checked by the host's own tool.

    scripts/guest/browser_tests.py BUILD_DIR SITE SIGNED_SITE KEY_WORK [WORK_DIR]
    scripts/guest/browser_tests.py --bench BUILD_DIR SITE [RUNS]   (the benchmark)

SIGNED_SITE is a build of the page with KEY_WORK/site.pub.pem built in;
KEY_WORK holds signed.ekf with its .sig and tampered.ekf (browser tests in
scripts/test.sh make them). Screenshots land in WORK_DIR (default
BUILD_DIR/browser-tests): idle.png, mid-update.png, success.png,
failure.png, refused.png.
"""
import json
import os
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest as harness  # noqa: E402
from guest_tests import Bench, check, FAILURES  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "browser_driver.mjs")
PAGE = "http://127.0.0.1:8080/"
SIGNED_PAGE = "http://127.0.0.1:8081/"
CARD_IDS = [{"vendor_id": 0x1FC9, "product_id": 0x0130}, {"vendor_id": 0x1FC9, "product_id": 0x0135}]
RUNNING_IDS = [{"vendor_id": 0x20B1, "product_id": 0x0008}]


def policy():
    origins = [PAGE.rstrip("/"), SIGNED_PAGE.rstrip("/")]
    return {"WebHidAllowDevicesForUrls": [{"devices": CARD_IDS, "urls": origins}],
            "WebUsbAllowDevicesForUrls": [{"devices": RUNNING_IDS, "urls": origins}]}


def start_browser(guest, site, signed_site):
    script = """
mkdir -p /etc/chromium/policies/managed
cat > /etc/chromium/policies/managed/talvox.json <<'POLICY'
%s
POLICY
cd /tmp
nohup python3 -m http.server 8080 --bind 127.0.0.1 --directory %s > /tmp/http-8080.log 2>&1 &
nohup python3 -m http.server 8081 --bind 127.0.0.1 --directory %s > /tmp/http-8081.log 2>&1 &
nohup chromium --headless=new --no-sandbox --disable-gpu --no-first-run --remote-debugging-port=9222 \
  --user-data-dir=/tmp/chromium about:blank > /tmp/chromium.log 2>&1 &
for i in $(seq 1 600); do
  wget -q -O /dev/null http://127.0.0.1:9222/json/version 2>/dev/null && exit 0
  python3 -c 'import urllib.request; urllib.request.urlopen("http://127.0.0.1:9222/json/version")' \
    2>/dev/null && exit 0
  sleep 0.2
done
cat /tmp/chromium.log; exit 1
""" % (json.dumps(policy()), site, signed_site)
    return guest.run(script, timeout=180)


def drive(guest, *steps, timeout=900):
    """Runs the driver's steps; returns (exit code, the JSON lines, stderr)."""
    command = "node --experimental-websocket %s %s" % (
        DRIVER, " ".join("'%s'" % step.replace("'", "'\\''") for step in steps))
    code, out, err = guest.run(command, timeout=timeout)
    lines = []
    for line in out.splitlines():
        try:
            lines.append(json.loads(line))
        except ValueError:
            pass
    return code, lines, err


def step(lines, name):
    found = [line for line in lines if line.get("step") == name]
    return found[-1] if found else {}


def commands_in(log_path, since):
    with open(log_path, "rb") as log:
        log.seek(since)
        return [line for line in log.read().decode("utf-8", "replace").splitlines() if " command 0x" in line]


def stop_card_for_model(bench):
    """Stops the card and returns its modeled device time in ms (the timing
    model's total, printed when it stops), or None."""
    card, bench.card = bench.card, None
    card.process.send_signal(signal.SIGINT)
    out = card.process.stdout.read().decode("utf-8", "replace")
    card.process.wait(timeout=10)
    card.log.close()
    found = re.search(r"modeled device time ([0-9.]+) ms", out)
    return float(found.group(1)) if found else None


def timed_update(guest, bench, page, package, mode):
    """One update from `mode` (rom or flashloader) with the high-speed timing
    model: the page's time from the press to the result against the card's
    modeled device time."""
    bench.plug("--mode", mode, "--timing", "hs")
    code, lines, err = drive(guest, "open", page, "files", package, "wait-enabled", "update", "60",
                             "click", "update", "wait-result", "900")
    result = step(lines, "wait-result")
    page_ms = result.get("at", 0) - step(lines, "click").get("at", 0)
    model_ms = stop_card_for_model(bench)
    return result.get("title"), page_ms, model_ms


def bench_main(build, site, work, runs):
    """The page's update time in the guest against the modeled device time."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bench = Bench(build, work)
    guest = boot(bench, work)
    try:
        start_browser(guest, site, site)
        print("| start | page (s) | model (s) | page / model |")
        print("|---|---|---|---|")
        for mode in ("flashloader", "rom"):
            for _ in range(runs):
                title, page_ms, model_ms = timed_update(guest, bench, PAGE, bench.package, mode)
                if title != "固件升级成功!" or not model_ms:
                    print("run failed: %s" % title)
                    continue
                print("| %s | %.2f | %.2f | %.2f |" % (mode, page_ms / 1000.0, model_ms / 1000.0,
                                                      page_ms / model_ms), flush=True)
    finally:
        guest.close()
        bench.unplug()
    return 0


def boot(bench, work):
    kernel = harness.newest_kernel()
    initrd = os.path.join(work, "initramfs.cpio.gz")
    os.environ.update(TALVOX_GUEST_INIT=os.path.join(HERE, "browser-init"),
                      TALVOX_GUEST_STAGE2=os.path.join(HERE, "browser-stage2"),
                      TALVOX_GUEST_MODULES="virtio_pci 9pnet_virtio 9p overlay")
    harness.build_initramfs(bench.talvox, bench.package, initrd, kernel)
    extra = ["-fsdev", "local,id=hostroot,path=/,readonly=on,security_model=none,multidevs=remap",
             "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
             "-fsdev", "local,id=out,path=%s,security_model=none" % work,
             "-device", "virtio-9p-pci,fsdev=out,mount_tag=out"]
    bench.plug("--mode", "rom", "--timing", "hs")
    started = time.monotonic()
    guest = harness.Guest(kernel, initrd, bench.socket, os.path.join(work, "console.log"),
                          memory=2048, cpus=3, extra=extra)
    print("browser guest booted in %.1f s" % (time.monotonic() - started), flush=True)
    return guest


def main():
    if sys.argv[1] == "--bench":
        build, site = (os.path.abspath(path) for path in sys.argv[2:4])
        return bench_main(build, site, os.path.join(build, "browser-bench"),
                          int(sys.argv[4]) if len(sys.argv) > 4 else 3)
    build, site, signed_site, keys = (os.path.abspath(path) for path in sys.argv[1:5])
    work = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else os.path.join(build, "browser-tests")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bench = Bench(build, work)
    card_log = os.path.join(work, "card.log")
    try:
        guest = boot(bench, work)
    except (RuntimeError, TimeoutError) as error:
        bench.unplug()
        print("FAIL  harness: " + str(error))
        return 1
    try:
        started = time.monotonic()
        code, out, err = start_browser(guest, site, signed_site)
        if not check(code == 0, "Chromium starts in the guest", out + err):
            return 1
        print("Chromium up in %.1f s" % (time.monotonic() - started), flush=True)

        # -- The whole update from the boot ROM, the flash checked on the host.
        code, lines, err = drive(
            guest, "open", PAGE, "shot", "/out/idle-empty.png", "files", bench.package,
            "wait-enabled", "update", "60", "shot", "/out/idle.png", "click", "update",
            "shot-when", "parseInt(document.getElementById('progress').getAttribute('aria-valuenow')) >= 40",
            "/out/mid-update.png", "600", "wait-result", "900", "shot", "/out/success.png", "log")
        result = step(lines, "wait-result")
        check(code == 0 and result.get("title") == "固件升级成功!",
              "page: update from the boot ROM through our flashloader: 固件升级成功!",
              json.dumps(lines, ensure_ascii=False)[-3000:] + err)
        log = step(lines, "log").get("lines", [])
        check("切换MCU的USB状态" in log and "写入SPI NorFlash" in log and "重启设备!" in log,
              "page: the dialog's log lines", json.dumps(log, ensure_ascii=False))
        clicked = step(lines, "click").get("at", 0)
        if result.get("at") and clicked:
            print("page update from the boot ROM: %.1f s (click to result)"
                  % ((result["at"] - clicked) / 1000.0), flush=True)
        bench.unplug()
        verify = bench.host_verify()
        check(verify.returncode == 0, "page: the card's flash is the package's (host verify)",
              verify.stdout + verify.stderr)

        # -- Unplugged in the middle of a sector: the reason, then a run that recovers.
        bench.plug("--mode", "rom", "--timing", "hs", "--fault", "unplug@PROGRAM_SECTOR#2")
        code, lines, err = drive(
            guest, "open", PAGE, "files", bench.package, "wait-enabled", "update", "60",
            "click", "update", "wait-result", "900", "shot", "/out/failure.png")
        result = step(lines, "wait-result")
        check(result.get("title") == "固件升级失败!" and result.get("reason") == "传输失败"
              and result.get("next"),
              "page: unplugged mid-sector: 固件升级失败! with the reason and the next step",
              json.dumps(lines, ensure_ascii=False)[-3000:] + err)
        bench.plug("--mode", "rom", "--timing", "hs")
        code, lines, err = drive(
            guest, "open", PAGE, "files", bench.package, "wait-enabled", "update", "60",
            "click", "update", "wait-result", "900")
        check(step(lines, "wait-result").get("title") == "固件升级成功!",
              "page: after the unplug a second run succeeds", json.dumps(lines, ensure_ascii=False)[-3000:] + err)
        bench.unplug()
        verify = bench.host_verify()
        check(verify.returncode == 0, "page: after the unplug the card's flash is the package's",
              verify.stdout + verify.stderr)

        # -- A key built in: a tampered package is refused before anything is sent.
        bench.plug("--mode", "rom", "--timing", "hs")
        since = os.path.getsize(card_log)
        code, lines, err = drive(
            guest, "open", SIGNED_PAGE, "files", os.path.join(keys, "tampered.ekf"),
            os.path.join(keys, "tampered.ekf.sig"), "wait-enabled", "update", "60",
            "click", "update", "wait-result", "120", "shot", "/out/refused.png", "log")
        result = step(lines, "wait-result")
        check(result.get("title") == "固件升级失败!" and "签名" in result.get("reason", ""),
              "page with a key built in: a tampered package is refused", json.dumps(lines, ensure_ascii=False) + err)
        # The probes that enable "升级" read the mode register; after the
        # press nothing at all may reach the card.
        sent = [line for line in commands_in(card_log, since) if "0x0101" not in line]
        check(not sent, "page with a key built in: nothing of the refused job reached the card", "\n".join(sent))
        code, lines, err = drive(
            guest, "open", SIGNED_PAGE, "files", os.path.join(keys, "signed.ekf"),
            os.path.join(keys, "signed.ekf.sig"), "wait-enabled", "update", "60",
            "click", "update", "wait-result", "900")
        check(step(lines, "wait-result").get("title") == "固件升级成功!",
              "page with a key built in: the signed package is accepted (WebCrypto)",
              json.dumps(lines, ensure_ascii=False)[-3000:] + err)

        # -- The running card: "检测" sends the mode switch through WebUSB
        # (the card carries a vendor-specific interface), and the card comes
        # back as the boot ROM, which the page then finds through WebHID.
        bench.plug("--mode", "running")
        code, lines, err = drive(
            guest, "open", PAGE, "shot-when", "navigator.usb.getDevices().then((d) => d.length > 0)",
            "/out/running.png", "60", "click", "detect", "wait-result", "60", "shot", "/out/detect.png",
            "close-result", "wait-enabled", "update", "60", timeout=300)
        result = step(lines, "wait-result")
        check(result.get("title") == "扫描到1个TALVOX设备，并发出切换指令!",
              "page: 检测 sends the running card the mode switch over WebUSB",
              json.dumps(lines, ensure_ascii=False) + err)
        check(bool(step(lines, "wait-enabled")), "page: the switched card is back as the boot ROM (升级 enabled)",
              json.dumps(lines, ensure_ascii=False) + err)
    except (RuntimeError, TimeoutError) as error:
        check(False, "harness: " + str(error))
    finally:
        try:
            if guest.process.poll() is None:
                code, out, err = guest.run("tail -n 30 /tmp/chromium.log", timeout=20)
                with open(os.path.join(work, "chromium.log"), "w") as f:
                    f.write(out)
        except (RuntimeError, TimeoutError):
            pass
        guest.close()
        bench.unplug()
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
