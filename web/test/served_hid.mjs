// navigator.hid for node, over a card that `talvox card serve --socket`
// serves (docs/virtual-card.md, "Socket protocol"), through
// seqpacket_bridge.py. The card is granted as a browser with the policy
// grants it: getDevices() returns it whenever it is on the bus. As a browser
// does, it keeps the device while the card stays on the bus (one connection,
// held) and gives a new HIDDevice object when the card comes back after
// leaving (its connection closed by the card).
import {spawn} from "node:child_process";
import {fileURLToPath} from "node:url";
import path from "node:path";

const BRIDGE = path.join(path.dirname(fileURLToPath(import.meta.url)), "seqpacket_bridge.py");

class Connection {
  constructor(socketPath) {
    this.process = spawn("python3", [BRIDGE, socketPath], {stdio: ["pipe", "pipe", "inherit"]});
    this.buffer = Buffer.alloc(0);
    this.onMessage = null;
    this.onEnd = null;
    this.ended = false;
    this.waiting = [];
    this.process.stdout.on("data", (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      while (this.buffer.length >= 4) {
        const length = this.buffer.readUInt32LE(0);
        if (this.buffer.length < 4 + length) break;
        const message = new Uint8Array(this.buffer.subarray(4, 4 + length));
        this.buffer = this.buffer.subarray(4 + length);
        if (this.onMessage) this.onMessage(message);
        else this.waiting.push(message);
      }
    });
    this.process.on("exit", () => {
      this.ended = true;
      if (this.onEnd) this.onEnd();
      for (const resolve of this.firstWaiters || []) resolve(null);
    });
    this.process.stdin.on("error", () => {});
  }

  // The card's first message (its identity), or null when it closes at once
  // or says nothing within 1000 ms: the card is not there.
  first() {
    if (this.waiting.length) return Promise.resolve(this.waiting.shift());
    if (this.ended) return Promise.resolve(null);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 1000);
      this.firstWaiters = [(m) => { clearTimeout(timer); resolve(m); }];
      this.onMessage = (m) => { this.onMessage = null; this.firstWaiters[0](m); };
    });
  }

  send(bytes) {
    if (this.ended) return false;
    const head = Buffer.alloc(4);
    head.writeUInt32LE(bytes.length, 0);
    this.process.stdin.write(Buffer.concat([head, Buffer.from(bytes)]));
    return true;
  }

  close() { if (!this.ended) this.process.kill(); }
}

// A connection to the card and its identity (null when it is not there).
async function connect(socketPath) {
  const connection = new Connection(socketPath);
  const first = await connection.first();
  try {
    return {connection, identity: first && JSON.parse(Buffer.from(first).toString("utf8"))};
  } catch (e) {
    return {connection, identity: null};
  }
}

class ServedDevice extends EventTarget {
  constructor(identity, connection, hid) {
    super();
    this.vendorId = identity.vendor_id;
    this.productId = identity.product_id;
    this.productName = identity.product;
    // The boot ROM's report descriptor: answers (4) and the security report
    // (3) in, data (2) and commands (1) out; the long reports at the lengths
    // the card names.
    const bytes = (id, count) => ({reportId: id, items: [{reportSize: 8, reportCount: count}]});
    this.collections = [{
      usagePage: 0xFF00, usage: 1,
      inputReports: [bytes(4, identity.input_report_length - 1), bytes(3, 4)],
      outputReports: [bytes(2, identity.output_report_length - 1), bytes(1, 16)],
      featureReports: [], children: [],
    }];
    this.opened = false;
    this.present = true;
    this.connection = connection;
    this.outputLength = identity.output_report_length;
    connection.onMessage = (message) => {
      if (!this.opened) return;
      const event = new Event("inputreport");
      event.device = this;
      event.reportId = message[0];
      event.data = new DataView(message.buffer, message.byteOffset + 1, message.length - 1);
      this.dispatchEvent(event);
    };
    connection.onEnd = () => {
      this.present = false;
      this.opened = false;
      const event = new Event("disconnect");
      event.device = this;
      hid.dispatchEvent(event);
    };
  }

  async open() {
    if (!this.present) throw new Error("NotFoundError: the device is gone");
    this.opened = true;
  }

  async close() { this.opened = false; }

  async sendReport(reportId, data) {
    if (!this.opened) throw new Error("InvalidStateError: the device is not open");
    const report = new Uint8Array(this.outputLength);
    report[0] = reportId;
    report.set(new Uint8Array(data.buffer || data, data.byteOffset || 0, Math.min(data.length, this.outputLength - 1)), 1);
    await new Promise((resolve) => setImmediate(resolve));
    if (!this.present || !this.connection.send(report)) throw new Error("NetworkError: the device is gone");
  }
}

export class ServedHid extends EventTarget {
  constructor(socketPath) {
    super();
    this.socketPath = socketPath;
    this.device = null;
  }

  async getDevices() {
    if (this.device && this.device.present) return [this.device];
    this.device = null;
    const {connection, identity} = await connect(this.socketPath);
    if (!identity || !identity.hid) {
      connection.close();
      return [];
    }
    this.device = new ServedDevice(identity, connection, this);
    return [this.device];
  }

  async requestDevice() { return this.getDevices(); }

  // Ends the held connection, as closing the browser would.
  release() {
    if (this.device) this.device.connection.close();
    this.device = null;
  }
}

// navigator.usb for node over the same served card while it runs its
// firmware (identity "hid": false): the device descriptor as a USB stack
// reads it from the card (the identity's release and product string index),
// and string requests as the socket's control requests. A card that takes a
// request as the mode switch closes the connection instead of answering,
// which the transfer reports as a USB stack does: an error.
class ServedUsbDevice {
  constructor(identity, connection) {
    this.vendorId = identity.vendor_id;
    this.productId = identity.product_id;
    this.identity = identity;
    this.connection = connection;
    this.opened = false;
    this.configuration = null;
    this.answers = [];
    connection.onMessage = (message) => { const wake = this.answers.shift(); if (wake) wake(message); };
    connection.onEnd = () => { for (const wake of this.answers.splice(0)) wake(null); };
  }

  async open() {
    if (this.connection.ended) throw new Error("NotFoundError: the device is gone");
    this.opened = true;
  }

  async selectConfiguration() { this.configuration = {interfaces: [{alternate: {interfaceClass: 0xFF}}]}; }

  async controlTransferIn(setup, length) {
    if (!this.opened) throw new Error("InvalidStateError: the device is not open");
    if (setup.request === 6 && setup.value === 0x0100) {
      const d = new DataView(new ArrayBuffer(18));
      d.setUint8(0, 18); d.setUint8(1, 1); d.setUint16(2, 0x0200, true);
      d.setUint16(8, this.vendorId, true); d.setUint16(10, this.productId, true);
      d.setUint16(12, this.identity.release, true);
      d.setUint8(15, this.identity.product_string_index || 0); d.setUint8(17, 1);
      return {status: "ok", data: new DataView(d.buffer, 0, Math.min(18, length))};
    }
    if (setup.request !== 6 || setup.value >> 8 !== 3) return {status: "stall", data: new DataView(new ArrayBuffer(0))};
    const answer = new Promise((resolve) => this.answers.push(resolve));
    const request = {request: "get_descriptor", type: 3, index: setup.value & 0xFF,
                     language: setup.index, length};
    if (!this.connection.send(Buffer.from(JSON.stringify(request)))) throw new Error("NetworkError: the device is gone");
    const message = await answer;
    if (!message) throw new Error("NetworkError: A transfer error has occurred.");
    const reply = JSON.parse(Buffer.from(message).toString("utf8"));
    if (reply.result !== "ok") return {status: "stall", data: new DataView(new ArrayBuffer(0))};
    const bytes = Buffer.from(reply.descriptor, "hex");
    return {status: "ok", data: new DataView(bytes.buffer, bytes.byteOffset, bytes.length)};
  }
}

export class ServedUsb {
  constructor(socketPath) {
    this.socketPath = socketPath;
    this.device = null;
  }

  async getDevices() {
    if (this.device && !this.device.connection.ended) return [this.device];
    this.device = null;
    const {connection, identity} = await connect(this.socketPath);
    if (!identity || identity.hid) {
      connection.close();
      return [];
    }
    this.device = new ServedUsbDevice(identity, connection);
    return [this.device];
  }

  release() {
    if (this.device) this.device.connection.close();
    this.device = null;
  }
}
