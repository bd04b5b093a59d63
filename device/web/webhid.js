// The JavaScript half of the WebHID device layer (webhid_layer.cpp): the
// granted HIDDevice objects by number, their identity as the core asks for
// it, and their reports as a queue that the engine's blocking reads await.
// Loaded in front of the compiled core (--pre-js). `Module.hidSource` stands
// in for navigator.hid where there is none (tests under node).
Module.webHid = (function () {
  const ids = new WeakMap();   // HIDDevice -> number
  const devices = new Map();   // number -> state
  let nextId = 1;
  // The last transfers, for looking into a failed job from the browser's
  // console: Module.webHid.trace.
  const trace = [];
  function note(entry) {
    entry.t = Math.round(performance.now());
    trace.push(entry);
    if (trace.length > 300) trace.shift();
  }

  function source() {
    if (Module.hidSource) return Module.hidSource;
    if (typeof navigator !== "undefined" && navigator.hid) return navigator.hid;
    return null;
  }

  // The longest report of a kind over all collections, its id byte included.
  function reportLength(collections, kind) {
    let longest = 0;
    const walk = (list) => {
      for (const collection of list || []) {
        for (const report of collection[kind] || []) {
          let bits = 0;
          for (const item of report.items || []) bits += item.reportSize * item.reportCount;
          longest = Math.max(longest, Math.ceil(bits / 8) + (report.reportId ? 1 : 0));
        }
        walk(collection.children);
      }
    };
    walk(collections);
    return longest;
  }

  function stateOf(device) {
    let id = ids.get(device);
    if (id === undefined) {
      id = nextId++;
      ids.set(device, id);
      devices.set(id, {
        device, queue: [], taking: false, waiter: null, listening: false,
        info: {
          vendorId: device.vendorId, productId: device.productId,
          productName: device.productName || "",
          inputReportLength: reportLength(device.collections, "inputReports"),
          outputReportLength: reportLength(device.collections, "outputReports"),
        },
      });
    }
    return devices.get(id);
  }

  function wake(state, value) {
    const waiter = state.waiter;
    state.waiter = null;
    if (waiter) waiter(value);
  }

  // WebUSB: the running cards the page has been granted, for the mode switch.
  const usbIds = new WeakMap();
  const usbDevices = new Map();
  let nextUsbId = 1;
  function usbSource() {
    if (Module.usbSource) return Module.usbSource;
    if (typeof navigator !== "undefined" && navigator.usb) return navigator.usb;
    return null;
  }
  async function ready(device) {
    if (!device.opened) await device.open();
    if (device.configuration === null) await device.selectConfiguration(1);
  }

  return {
    trace,
    // The granted USB devices with what the core asks of them: ids, bcdDevice
    // and iProduct from the device descriptor itself (WebUSB gives the
    // release only split up and no string indexes).
    async usbDevices() {
      const usb = usbSource();
      if (!usb) return [];
      let list;
      try { list = await usb.getDevices(); } catch (e) { return []; }
      const out = [];
      for (const device of list) {
        let id = usbIds.get(device);
        if (id === undefined) {
          id = nextUsbId++;
          usbIds.set(device, id);
          usbDevices.set(id, device);
        }
        try {
          await ready(device);
          const answer = await device.controlTransferIn(
            {requestType: "standard", recipient: "device", request: 6, value: 0x0100, index: 0}, 18);
          if (answer.status !== "ok" || answer.data.byteLength < 18) continue;
          out.push({id, vendorId: device.vendorId, productId: device.productId,
                    bcdDevice: answer.data.getUint16(12, true), iProduct: answer.data.getUint8(15)});
        } catch (e) {
          note({usb: id, error: String(e)});
        }
      }
      return out;
    },
    // GET_DESCRIPTOR(string): sent unless the device cannot be reached. A card
    // that takes it as the mode switch leaves the bus without an answer, so
    // a failed transfer after sending counts as sent.
    async usbStringRequest(id, index, language, length) {
      const device = usbDevices.get(id);
      if (!device) return false;
      try { await ready(device); } catch (e) { return false; }
      try {
        await device.controlTransferIn({requestType: "standard", recipient: "device", request: 6,
                                        value: 0x0300 | index, index: language}, length);
      } catch (e) {
        note({usb: id, request: index, error: String(e)});
      }
      return true;
    },
    // Numbers of the granted devices, in the browser's order.
    async enumerate() {
      const hid = source();
      if (!hid) return [];
      let list;
      try { list = await hid.getDevices(); } catch (e) { return []; }
      return list.map((device) => ids.get(stateOf(device).device));
    },
    info(id) {
      const state = devices.get(id);
      return state ? state.info : null;
    },
    async open(id) {
      const state = devices.get(id);
      if (!state) return false;
      const device = state.device;
      if (!device.opened) {
        try { await device.open(); } catch (e) { return false; }
      }
      if (!state.listening) {
        state.listening = true;
        device.addEventListener("inputreport", (event) => {
          note({in: event.reportId, n: event.data.byteLength, taking: state.taking, waiting: !!state.waiter});
          if (!state.taking) return;
          const data = new Uint8Array(event.data.buffer, event.data.byteOffset, event.data.byteLength);
          const report = new Uint8Array(data.length + 1);
          report[0] = event.reportId;
          report.set(data, 1);
          if (state.waiter) wake(state, report);
          else state.queue.push(report);
        });
      }
      note({open: id, dropped: state.queue.length});
      state.queue = [];
      state.taking = true;
      return true;
    },
    close(id) {
      const state = devices.get(id);
      if (!state) return;
      note({close: id});
      state.taking = false;
      state.queue = [];
      wake(state, null);
    },
    async write(id, bytes, timeoutMs) {
      const state = devices.get(id);
      if (!state || !state.device.opened) return false;
      let timer;
      const sent = state.device.sendReport(bytes[0], bytes.subarray(1)).then(() => true, () => false);
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve(false), timeoutMs); });
      const done = await Promise.race([sent, late]);
      clearTimeout(timer);
      note({out: bytes[0], done});
      return done;
    },
    async read(id, timeoutMs) {
      const state = devices.get(id);
      if (!state || !state.taking) return null;
      if (state.queue.length) return state.queue.shift();
      if (!state.device.opened) return null;
      let timer;
      const report = await new Promise((resolve) => {
        state.waiter = resolve;
        timer = setTimeout(() => wake(state, null), timeoutMs);
      });
      clearTimeout(timer);
      if (!report) note({read: "none", timeoutMs});
      return report;
    },
  };
})();
