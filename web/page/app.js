// The page: the dialog's controls over the core (talvox.js, the core as
// WebAssembly). Every rule of the job and every text of its log and result
// comes from the core; this script only handles the browser's side: the
// files the user gives, the WebHID grant, and showing what the core says.
"use strict";

// The page's own lines: what the browser needs of the user.
const PAGE = {
  noWebHid: "此浏览器不支持 WebHID: 请使用桌面版 Chrome、Edge 或 Opera, 并通过 https 或 localhost 打开本页",
  loading: "正在加载升级程序...",
  granted: (name) => `已授权声卡: ${name.trim()}`,
  noGrant: "未选择声卡",
  regrant: "声卡已重新连接 (Flashloader), 浏览器需要再次授权: 请点击\"连接声卡\"并选择它",
  noWebUsb: "此浏览器不能向运行中的声卡发出切换指令 (没有 WebUSB): " +
            "请用本工具的 Windows 版或命令行 (talvox detect) 让声卡切换到升级模式",
  detectHint: "请在浏览器的列表中选择运行中的声卡; 没有列出时, " +
              "请用本工具的 Windows 版或命令行 (talvox detect) 让声卡切换到升级模式",
  switched: "声卡正在切换到升级模式: 稍后请点击\"连接声卡\"并选择它",
  signatureNeeded: (n) => `本页面内置 ${n} 个受信任的公钥: 只接受带有效签名 (.ekf.sig) 的固件包`,
  sigWithout: "签名文件需要与固件包一起选择",
  backupSaved: (n) => `${texts.backupDone} ${n} 字节已下载`,
  verifyDifferent: (at) => `${texts.verifyDifferent} 第一个不同的地址 0x${at.toString(16).toUpperCase().padStart(8, "0")}`,
};

const $ = (id) => document.getElementById(id);
let core = null;        // the compiled core (TalvoxCore instance)
let texts = {};         // the dialog's texts, from the core
let filters = {hid: [], usb: []};  // the card's USB ids, from the core
let packageName = "";   // the package loaded into the core, "" for none
let jobRunning = false;
let cardAttached = false;
let queue = Promise.resolve();  // one call into the core at a time (ASYNCIFY)

function call(name, returns, types, args) {
  const run = () => core.ccall(name, returns, types || [], args || [], {async: true});
  const next = queue.then(run, run);
  queue = next.catch(() => {});
  return next;
}

function log(text, own) {
  const pane = $("log");
  const line = document.createElement("span");
  if (own) line.className = "page";
  line.textContent = text + "\n";
  pane.appendChild(line);
  pane.scrollTop = pane.scrollHeight;
}

function setProgress(pos) {
  // As the dialog's bar: the percentage of the position, not clamped.
  const percent = Math.trunc(pos) + "%";
  const width = Math.max(0, Math.min(100, pos));
  $("bar").style.width = width + "%";
  $("percent").textContent = percent;
  $("percent-bar").textContent = percent;
  $("percent-bar").style.clipPath = `inset(0 ${100 - width}% 0 0)`;
  $("progress").setAttribute("aria-valuenow", String(pos));
}

function status(text) { $("status").textContent = text; }

function updateButtons() {
  $("update").disabled = jobRunning || !cardAttached;
  $("verify").disabled = jobRunning || !cardAttached;
  $("backup").disabled = jobRunning || !cardAttached;
  $("choose").disabled = jobRunning;
}

// As the dialog: "升级" only while a card answers the mode probe.
async function reprobe() {
  if (jobRunning || !core) return;
  cardAttached = (await call("talvox_probe", "number")) !== 0;
  updateButtons();
}

// --- The package ------------------------------------------------------------

async function takeFiles(files) {
  if (jobRunning) return;
  const list = Array.from(files);
  const pkg = list.find((f) => !f.name.toLowerCase().endsWith(".sig"));
  if (!pkg) {
    if (list.length) status(PAGE.sigWithout);
    return;
  }
  const sig = list.find((f) => f.name === pkg.name + ".sig");
  const FS = core.FS;
  for (const name of FS.readdir("/package")) {
    if (name !== "." && name !== "..") FS.unlink("/package/" + name);
  }
  const path = "/package/" + pkg.name.replace(/[\/\\]/g, "_");
  FS.writeFile(path, new Uint8Array(await pkg.arrayBuffer()));
  if (sig) FS.writeFile(path + ".sig", new Uint8Array(await sig.arrayBuffer()));
  const message = await call("talvox_load_package", "string", ["string"], [path]);
  if (message) {
    showBox(false, message.trim(), "", "");
    packageName = "";
    $("package-name").textContent = texts.choose;
    return;
  }
  packageName = pkg.name;
  $("package-name").textContent = pkg.name + (sig ? "  (+ .sig)" : "");
  status("");
}

// --- The card -----------------------------------------------------------------

async function connectCard() {
  if (!navigator.hid) { status(PAGE.noWebHid); return; }
  $("connect").classList.remove("attention");
  let chosen = [];
  try {
    chosen = await navigator.hid.requestDevice({filters: filters.hid});
  } catch (e) {
    chosen = [];
  }
  status(chosen.length ? PAGE.granted(chosen[0].productName) : PAGE.noGrant);
  await reprobe();
}

// While a job waits for the card to come back as the flashloader, a browser
// that gave the boot ROM's device for this one session must be asked again:
// when the card has left and no granted card is back after a moment, the
// user is told once.
let regrantTimer = null;
let regrantAsked = false;
function cardLeft() {
  if (!jobRunning || regrantAsked || regrantTimer) return;
  regrantTimer = setTimeout(async () => {
    regrantTimer = null;
    const devices = await navigator.hid.getDevices();
    if (jobRunning && !regrantAsked && !devices.some((d) => filters.hid.some(
        (f) => f.vendorId === d.vendorId && f.productId === d.productId))) {
      regrantAsked = true;
      log(PAGE.regrant, true);
      $("connect").classList.add("attention");
    }
  }, 3000);
}

// "检测": the core sends the mode switch to the running cards granted
// through WebUSB; the browser is asked for one when none is granted yet.
async function detect() {
  if (jobRunning) return;
  if (!navigator.usb) { showBox(false, texts.detectNone, PAGE.noWebUsb, ""); return; }
  if (!(await navigator.usb.getDevices()).length) {
    try { await navigator.usb.requestDevice({filters: filters.usb}); } catch (e) { /* none chosen */ }
  }
  const language = (navigator.language || "").toLowerCase().startsWith("zh") ? 0x0804 : 0x0409;
  const count = await call("talvox_detect", "number", ["number"], [language]);
  if (count === 0) showBox(false, texts.detectNone, PAGE.detectHint, "");
  else showBox(true, texts.detectSwitched.replace("%d", count), PAGE.switched, "");
}

// --- Jobs -----------------------------------------------------------------------

function showBox(passed, title, reason, next) {
  $("result").className = passed ? "passed" : "failed";
  $("result-title").textContent = title;
  $("result-reason").textContent = reason;
  $("result-next").textContent = next;
  $("result").hidden = false;
  $("result-ok").focus();
}

async function runJob(start) {
  if (jobRunning) return;
  $("log").textContent = "";
  setProgress(0);
  jobRunning = true;
  regrantAsked = false;
  document.body.dataset.state = "running";
  updateButtons();
  try {
    await start();
  } finally {
    jobRunning = false;
    $("connect").classList.remove("attention");
    await reprobe();
    document.body.dataset.state = "idle";
  }
}


async function update() {
  if (!packageName) { showBox(false, texts.noPackage, "", ""); return; }
  await runJob(async () => {
    await call("talvox_update", "number");
    const result = JSON.parse(await call("talvox_result", "string"));
    showBox(result.passed, result.passed ? texts.succeeded : texts.failed,
            result.passed ? "" : result.text, result.next);
  });
}

async function verify() {
  if (!packageName) { showBox(false, texts.noPackage, "", ""); return; }
  await runJob(async () => {
    const at = core._malloc(8);
    const outcome = await call("talvox_verify", "number", ["number", "number"], [1, at]);
    const difference = core.HEAPF64[at >> 3];
    core._free(at);
    const result = JSON.parse(await call("talvox_result", "string"));
    if (outcome === 1) showBox(true, texts.verifyEqual, "", "");
    else if (outcome === 0) showBox(false, PAGE.verifyDifferent(difference), "", "");
    else showBox(false, texts.verifyFailed, result.text, result.next);
  });
}

async function backup() {
  await runJob(async () => {
    const size = await call("talvox_backup", "number", ["number", "number"], [0, 1]);
    if (size <= 0) {
      const result = JSON.parse(await call("talvox_result", "string"));
      showBox(false, texts.backupFailed, result.text, result.next);
      return;
    }
    const bytes = core.FS.readFile("/backup.bin");
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([bytes], {type: "application/octet-stream"}));
    link.download = "talvox-flash-backup.bin";
    document.body.appendChild(link);
    link.click();
    link.remove();
    showBox(true, PAGE.backupSaved(size), "", "");
  });
}

// --- Start ------------------------------------------------------------------------

async function start() {
  status(PAGE.loading);
  core = await TalvoxCore({
    onTalvoxLog: (text) => log(text, false),
    onTalvoxProgress: (pos) => setProgress(pos),
    print: () => {},
    printErr: () => {},
  });
  core.FS.mkdirTree("/package");
  texts = JSON.parse(await call("talvox_texts", "string"));
  filters = JSON.parse(await call("talvox_filters", "string"));
  document.title = texts.title;
  $("package-name").textContent = texts.choose;
  status("");
  if (!navigator.hid) {
    status(PAGE.noWebHid);
    $("connect").disabled = true;
  } else {
    navigator.hid.addEventListener("connect", () => reprobe());
    navigator.hid.addEventListener("disconnect", () => { cardLeft(); reprobe(); });
    const keys = await call("talvox_trusted_keys", "number");
    if (keys > 0) status(PAGE.signatureNeeded(keys));
  }
  $("choose").addEventListener("click", () => $("file").click());
  $("file").addEventListener("change", (e) => { takeFiles(e.target.files); e.target.value = ""; });
  const drop = $("dialog");
  drop.addEventListener("dragover", (e) => { e.preventDefault(); $("drop").classList.add("over"); });
  drop.addEventListener("dragleave", () => $("drop").classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    $("drop").classList.remove("over");
    takeFiles(e.dataTransfer.files);
  });
  $("connect").addEventListener("click", connectCard);
  $("detect").addEventListener("click", detect);
  $("update").addEventListener("click", update);
  $("verify").addEventListener("click", verify);
  $("backup").addEventListener("click", backup);
  $("result-ok").addEventListener("click", () => { $("result").hidden = true; });
  window.addEventListener("beforeunload", (e) => {
    if (jobRunning) { e.preventDefault(); e.returnValue = texts.closeDuringJob; }
  });
  await reprobe();
  // For the browser tests' driver: the page has started.
  document.body.dataset.state = "idle";
}

start();
