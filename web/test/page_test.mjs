// The page's core (build-web/site/talvox.js) under node, over the WebHID
// device layer, against the project's own virtual card served on a socket
// (served_hid.mjs): whole jobs as the page runs them, their log lines and
// results, and the card's flash checked by the host's tool afterwards.
//
//   node --no-experimental-fetch --test web/test/page_test.mjs
//   (TALVOX_BUILD: the host build, default build-test; TALVOX_WEB_SITE: the
//   site, default build-web/site)
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {spawn, spawnSync} from "node:child_process";
import {createRequire} from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {ServedHid, ServedUsb} from "./served_hid.mjs";

const build = path.resolve(process.env.TALVOX_BUILD || "build-test");
const site = path.resolve(process.env.TALVOX_WEB_SITE || "build-web/site");
const talvox = path.join(build, "bin", "talvox");
const samplePackage = path.join(build, "sample", "sample.ekf");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "talvox-web-"));
const socket = path.join(work, "card.sock");
const state = path.join(work, "card.state");
const require = createRequire(import.meta.url);
const TalvoxCore = require(path.join(site, "talvox.js"));

// One `talvox card serve` (its state kept in `state`) until stopped.
async function serve(...args) {
  const card = spawn(talvox, ["card", "serve", "-v", "--socket", socket, "--state", state, ...args],
                     {stdio: ["ignore", "pipe", "pipe"]});
  let log = "";
  card.stderr.on("data", (d) => { log += d; });
  await new Promise((resolve, reject) => {
    card.stdout.once("data", (d) => {
      if (String(d).includes("已就绪: ")) return resolve();
      card.kill("SIGKILL");  // never left behind to hold the socket
      reject(new Error(String(d)));
    });
    card.once("exit", (code) => reject(new Error("card serve exited " + code + ": " + log)));
  });
  return {
    // The card's -v log so far: a line for every command it was sent.
    log: () => log,
    commands: () => log.split("\n").filter((line) => / command 0x/.test(line)),
    stop: () => new Promise((resolve) => {
      if (card.exitCode !== null) return resolve();
      card.once("exit", resolve);
      card.kill("SIGINT");  // saves the state file
    }),
  };
}

// The page's core with the served card as its WebHID.
async function page() {
  const hid = new ServedHid(socket);
  const usb = new ServedUsb(socket);
  const seen = {log: [], progress: []};
  const core = await TalvoxCore({
    hidSource: hid,
    usbSource: usb,
    onTalvoxLog: (line) => seen.log.push(line),
    onTalvoxProgress: (pos) => seen.progress.push(pos),
    print: () => {}, printErr: () => {},
  });
  core.FS.mkdirTree("/package");
  const call = (name, returns, types, args) =>
    core.ccall(name, returns, types || [], args || [], {async: true});
  return {core, hid, usb, seen, call};
}

async function loadPackage(p, bytes, signature) {
  p.core.FS.writeFile("/package/sample.ekf", bytes);
  if (signature !== undefined) p.core.FS.writeFile("/package/sample.ekf.sig", signature);
  return p.call("talvox_load_package", "string", ["string"], ["/package/sample.ekf"]);
}

// The host's own tool reads the card's flash (its state file) back against
// the package, over a socket card of its own.
async function hostVerify() {
  const card = await serve("--mode", "rom");
  try {
    return spawnSync(talvox, ["verify", samplePackage, "--card", socket, "--no-restart"],
                     {encoding: "utf8", timeout: 300000});
  } finally {
    await card.stop();
  }
}

const sample = fs.readFileSync(samplePackage);

after(() => fs.rmSync(work, {recursive: true, force: true}));

test("update from the boot ROM through our flashloader, as the page runs it", async () => {
  fs.rmSync(state, {force: true});
  const card = await serve("--mode", "rom");
  const p = await page();
  try {
    assert.equal(await loadPackage(p, sample), "");
    assert.equal(await p.call("talvox_probe", "number"), 1, "the boot ROM is found over WebHID");
    assert.equal(await p.call("talvox_update", "number"), 0, p.seen.log.join("\n"));
    const result = JSON.parse(await p.call("talvox_result", "string"));
    assert.equal(result.passed, true);
    assert.equal(result.text, "固件升级成功!");
    for (const line of ["切换MCU的USB状态", "写入SPI NorFlash", "重启设备!"]) {
      assert.ok(p.seen.log.includes(line), `log line ${line}: ${p.seen.log.join(" | ")}`);
    }
    assert.ok(p.seen.log.some((l) => /^Flash ID = 0x/.test(l)));
    assert.equal(p.seen.progress.at(-1), 100);
    // The page reads the flash in pieces that the browser's HID stack holds.
    const reads = card.commands().filter((l) => / command 0x15A6 /.test(l));
    assert.ok(reads.length > 0);
    for (const line of reads) assert.ok(Number(/count (\d+)/.exec(line)[1]) <= 2048, line);

  } finally {
    p.hid.release();
    await card.stop();
  }
  const verify = await hostVerify();
  assert.equal(verify.status, 0, verify.stdout + verify.stderr);
});

test("verify and backup, as 校验 and 备份 run them, on a card in boot mode", async () => {
  const card = await serve("--mode", "rom");
  const p = await page();
  try {
    assert.equal(await loadPackage(p, sample), "");
    const at = p.core._malloc(8);
    assert.equal(await p.call("talvox_verify", "number", ["number", "number"], [0, at]), 1,
                 "the flash the first test wrote is the package's: " + p.seen.log.join("\n"));
    p.core._free(at);
    const size = await p.call("talvox_backup", "number", ["number", "number"], [0, 1]);
    assert.ok(size > 0 && size % 4096 === 0, `backup of ${size} bytes`);
    const backup = p.core.FS.readFile("/backup.bin");
    assert.equal(backup.length, size);
    // What a verify compares, the backup holds too: its first sector is
    // the boot header, not erased flash.
    assert.ok(backup.subarray(0, 4096).some((b) => b !== 0xFF));
  } finally {
    p.hid.release();
    await card.stop();
  }
});

test("检测: the running card is sent the mode switch over WebUSB and comes back as the boot ROM", async () => {
  const card = await serve("--mode", "running");
  const p = await page();
  try {
    assert.equal(await p.call("talvox_probe", "number"), 0, "no HID card while it runs its firmware");
    assert.equal(await p.call("talvox_detect", "number", ["number"], [0x0804]), 1);
    assert.ok(/string descriptor 0xD9/.test(card.log()), card.log());
    p.usb.release();
    let mode = 0;
    for (let i = 0; i < 40 && mode === 0; i++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      mode = await p.call("talvox_probe", "number");
    }
    assert.equal(mode, 1, "back as the boot ROM");
  } finally {
    p.usb.release();
    p.hid.release();
    await card.stop();
  }
});

test("a card unplugged mid-sector: the reason and next step, and a second run restores it", async () => {
  fs.rmSync(state, {force: true});
  let card = await serve("--mode", "rom", "--fault", "unplug@PROGRAM_SECTOR#2", "--replug-ms", "600000");
  let p = await page();
  try {
    assert.equal(await loadPackage(p, sample), "");
    assert.equal(await p.call("talvox_update", "number"), -1);
    const result = JSON.parse(await p.call("talvox_result", "string"));
    assert.equal(result.passed, false);
    assert.equal(result.class, "transient");
    assert.equal(result.text, "传输失败");
    assert.equal(result.next, "检查USB线后再升级一次");
    assert.notEqual(result.next, "");
  } finally {
    p.hid.release();
    await card.stop();
  }
  card = await serve("--mode", "rom");
  p = await page();
  try {
    assert.equal(await loadPackage(p, sample), "");
    assert.equal(await p.call("talvox_update", "number"), 0, p.seen.log.join("\n"));
  } finally {
    p.hid.release();
    await card.stop();
  }
  const verify = await hostVerify();
  assert.equal(verify.status, 0, verify.stdout + verify.stderr);
});

test("signatures: with a trusted key, unsigned and tampered packages are refused before anything is sent", async () => {
  const key = path.join(work, "site-key.pem");
  const run = (...args) => {
    const done = spawnSync(talvox, args, {encoding: "utf8"});
    assert.equal(done.status, 0, args.join(" ") + "\n" + done.stdout + done.stderr);
  };
  run("package", "keygen", key);
  const signedCopy = path.join(work, "signed.ekf");
  fs.copyFileSync(samplePackage, signedCopy);
  run("package", "sign", signedCopy, "--key", key);
  const signature = fs.readFileSync(signedCopy + ".sig");
  const publicPem = fs.readFileSync(fs.readdirSync(work).filter((n) => n.endsWith(".pub.pem"))
    .map((n) => path.join(work, n))[0]);
  // Tampered: a valid package whose firmware differs in one byte from the
  // one that was signed, given with the signed package's .sig.
  const firmware = fs.readFileSync(path.join(build, "sample", "sample_firmware.bin"));
  firmware[0x2000] ^= 0x01;
  fs.writeFileSync(path.join(work, "tampered.bin"), firmware);
  run("package", "pack", "--core", path.join(work, "tampered.bin"), "-o", path.join(work, "tampered.ekf"));
  const tampered = fs.readFileSync(path.join(work, "tampered.ekf"));

  fs.rmSync(state, {force: true});
  const card = await serve("--mode", "rom");
  const p = await page();
  try {
    p.core.FS.writeFile("/trusted-keys/site.pem", publicPem);
    assert.equal(await p.call("talvox_trusted_keys", "number"), 1);
    const cases = [
      {what: "unsigned", bytes: sample, signature: undefined, },
      {what: "tampered", bytes: tampered, signature, },
    ];
    for (const c of cases) {
      p.core.FS.readdir("/package").filter((n) => n.endsWith(".sig"))
        .forEach((n) => p.core.FS.unlink("/package/" + n));
      assert.equal(await loadPackage(p, c.bytes, c.signature), "", c.what);
      const before = p.seen.log.length;
      assert.equal(await p.call("talvox_update", "number"), -13, c.what);
      const result = JSON.parse(await p.call("talvox_result", "string"));
      assert.equal(result.class, "package", c.what);
      assert.ok(result.text.length > 0, c.what);
      assert.ok(!p.seen.log.slice(before).includes("切换MCU的USB状态"), c.what);
      assert.ok(p.seen.log.slice(before).some((l) => l.length > 0), c.what + ": the check's lines");
    }
    assert.deepEqual(card.commands(), [], "nothing reached the card");
    // The signed package goes through.
    assert.equal(await loadPackage(p, sample, signature), "");
    assert.equal(await p.call("talvox_update", "number"), 0, p.seen.log.join("\n"));
  } finally {
    p.hid.release();
    await card.stop();
  }
});
