// Drives the page in a running Chromium over the DevTools protocol, with
// node's own fetch and WebSocket (node --experimental-websocket): no package
// from npm. Runs its steps in order and prints one JSON line per step.
//
//   node --experimental-websocket browser_driver.mjs [--port 9222] STEP...
//
//   open URL                 load the page and wait until it has started
//   files PATH...            choose files with the page's file input
//   click ID                 press the button with that id
//   wait-enabled ID SECONDS  until the button can be pressed
//   shot-when JS FILE SECS   a screenshot once the expression is true
//   shot FILE                a screenshot now (PNG)
//   wait-result SECONDS      until the result box shows; prints its texts
//   log                      prints the log pane's lines
//   eval JS                  prints the value of an expression (awaited)
//   close-result             presses the result box's button
import fs from "node:fs";

let port = 9222;
const args = process.argv.slice(2);
if (args[0] === "--port") { port = Number(args[1]); args.splice(0, 2); }

const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
const target = targets.find((t) => t.type === "page");
const socket = new WebSocket(target.webSocketDebuggerUrl);
await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
let nextId = 1;
const pending = new Map();
socket.onmessage = (message) => {
  const data = JSON.parse(message.data);
  if (data.id && pending.has(data.id)) {
    const {resolve, reject} = pending.get(data.id);
    pending.delete(data.id);
    if (data.error) reject(new Error(data.error.message));
    else resolve(data.result);
  }
};
function send(method, params = {}) {
  const id = nextId++;
  socket.send(JSON.stringify({id, method, params}));
  return new Promise((resolve, reject) => pending.set(id, {resolve, reject}));
}
async function evaluate(expression) {
  const answer = await send("Runtime.evaluate", {expression, awaitPromise: true, returnByValue: true});
  if (answer.exceptionDetails) throw new Error(answer.exceptionDetails.text + ": " + expression);
  return answer.result.value;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(expression, seconds, what) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    if (await evaluate(expression)) return;
    if (Date.now() > deadline) throw new Error(`not within ${seconds} s: ${what || expression}`);
    await sleep(100);
  }
}
async function screenshot(file) {
  const shot = await send("Page.captureScreenshot", {format: "png"});
  fs.writeFileSync(file, Buffer.from(shot.data, "base64"));
}
const print = (object) => console.log(JSON.stringify(object));

await send("Page.enable");
await send("Runtime.enable");
await send("Emulation.setDeviceMetricsOverride", {width: 640, height: 640, deviceScaleFactor: 1, mobile: false});
try {
  while (args.length) {
    const step = args.shift();
    const started = Date.now();
    if (step === "open") {
      await send("Page.navigate", {url: args.shift()});
      await sleep(200);
      await until("document.readyState === 'complete' && document.body.dataset.state === 'idle'", 120,
                  "the page to start");
      print({step, ms: Date.now() - started});
    } else if (step === "files") {
      const files = [];
      while (args.length && args[0].startsWith("/")) files.push(args.shift());
      const {root} = await send("DOM.getDocument");
      const {nodeId} = await send("DOM.querySelector", {nodeId: root.nodeId, selector: "#file"});
      await send("DOM.setFileInputFiles", {nodeId, files});
      await until("document.getElementById('package-name').textContent !== '' && " +
                  "!document.getElementById('package-name').textContent.startsWith('请选择')" +
                  " || !document.getElementById('result').hidden", 30, "the package to load");
      print({step, files, shown: await evaluate("document.getElementById('package-name').textContent")});
    } else if (step === "click") {
      const id = args.shift();
      await evaluate(`document.getElementById(${JSON.stringify(id)}).click()`);
      print({step, id, at: Date.now()});
    } else if (step === "wait-enabled") {
      const id = args.shift();
      await until(`!document.getElementById(${JSON.stringify(id)}).disabled`, Number(args.shift()));
      print({step, id, ms: Date.now() - started});
    } else if (step === "shot-when") {
      const expression = args.shift();
      const file = args.shift();
      // A job that ends first shows its result instead: no waiting for what
      // will not come.
      await until(`(${expression}) || !document.getElementById('result').hidden`, Number(args.shift()));
      await screenshot(file);
      print({step, file});
    } else if (step === "shot") {
      const file = args.shift();
      await screenshot(file);
      print({step, file});
    } else if (step === "wait-result") {
      await until("!document.getElementById('result').hidden", Number(args.shift()), "the result");
      print({step, ms: Date.now() - started, at: Date.now(),
             title: await evaluate("document.getElementById('result-title').textContent"),
             reason: await evaluate("document.getElementById('result-reason').textContent"),
             next: await evaluate("document.getElementById('result-next').textContent")});
    } else if (step === "close-result") {
      await evaluate("document.getElementById('result-ok').click()");
      print({step});
    } else if (step === "log") {
      print({step, lines: (await evaluate("document.getElementById('log').textContent")).split("\n")
        .filter((line) => line)});
    } else if (step === "eval") {
      print({step, value: await evaluate(args.shift())});
    } else {
      throw new Error("unknown step " + step);
    }
  }
} catch (error) {
  print({error: String(error.message || error),
         log: await evaluate("document.getElementById('log').textContent").catch(() => "")});
  process.exitCode = 1;
} finally {
  socket.close();
}
