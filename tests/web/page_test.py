#!/usr/bin/env python3
"""The web page in a real browser: Debian's headless Chromium, driven through its DevTools protocol
over a pipe (nothing is downloaded).

  tests/web/page_test.py SITE LINUX_SHOTS OUT

SITE: what scripts/build-web made (DIR/site); LINUX_SHOTS: veltisp-shots' pictures of the Linux
window (waiting.png, connected.png, updating.png, succeeded.png, failed.png); OUT: where the page's
own pictures and the figures go. Checks, each printed as "ok:" or "FAIL:":
  - ?simulate: the window waits, connects, and a click on Update ends in PASS at 100 %, with the
    simulated flash equal to the image, byte for byte, as this script reads the image itself;
  - a fault (the block check fails, as the Linux window's pictures were taken with; the controller
    pulled out mid-update): Fail, with the words of that failure on the status line;
  - the keys: F5 unplugs the simulated controller and F6 plugs it back, Enter presses Update;
  - each state's picture matches the Linux window's (the pictures pixel by pixel with a small
    tolerance, the status line on whether it shows its orange words);
  - a page served without the isolation headers says why it cannot run.
Ends with "N passed, N failed" and exits non-zero on any failure.
"""
import base64
import select
import socket
import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
serve_web = importlib.machinery.SourceFileLoader("serve_web", os.path.join(ROOT, "scripts", "serve-web")).load_module()

# Control ids and picture numbers (app/controls.h, res/pictures.h).
UPDATE, EXIT, STATUS_PICTURE, RESULT_MARK, STATUS_TEXT, PROGRESS = 1004, 147, 1107, 1120, 1125, 1008
DIGITS = (1116, 1117, 1118)
WAITING, CONNECTED, UNPLUG, SUCCEEDED, FAIL, PASS = 179, 178, 183, 185, 203, 204
# The window's client area at full size, and the regions compared with the Linux window's pictures
# (x, y, w, h in pixels): status picture, result mark, percentage, the background's title.
CLIENT = (1082, 653)
REGIONS = {
    "status picture": (416, 130, 255, 411),
    "result mark": (665, 574, 57, 18),
    "percentage": (746, 574, 65, 16),
    "title": (300, 10, 480, 90),
}
STATUS_LINE = (281, 616, 571, 29)

passed = failed = 0


def check(ok, what, why=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok: {what}")
    else:
        failed += 1
        print(f"FAIL: {what}{': ' + why if why else ''}")
    sys.stdout.flush()
    return ok


class Browser:
    """Headless Chromium with its DevTools protocol on fds 3 and 4."""

    def __init__(self, profile):
        os.makedirs(profile, exist_ok=True)
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            raise SystemExit("page_test: no chromium (scripts/install-deps web)")
        self.proc = subprocess.Popen(
            [chromium, "--headless=new", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--force-device-scale-factor=1", "--hide-scrollbars", "--window-size=1400,1000",
             "--font-render-hinting=none", f"--user-data-dir={profile}", "about:blank"],
            preexec_fn=fds, close_fds=False, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(profile, "chromium.log"), "w"))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next = 0
        self._buffer = b""
        self.handlers = {}  # event method -> callable(params), run as the event comes
        self.watched = {}   # descriptor -> callable(), run when it can be read
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Runtime.enable", session=True)

    def _read_message(self, timeout):
        deadline = time.time() + timeout
        while b"\0" not in self._buffer:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("the browser did not answer")
            ready, _, _ = select.select([self._from_browser, *self.watched], [], [], left)
            for fd in ready:
                if fd != self._from_browser:
                    self.watched[fd]()
            if self._from_browser in ready:
                chunk = os.read(self._from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser ended")
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, **params):
        """A command whose answer nobody waits for."""
        self._next += 1
        message = {"id": self._next, "method": method, "params": params, "sessionId": self.session}
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")

    def call(self, method, session=False, timeout=30, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        waiting_for = self._next
        while True:
            reply = self._read_message(timeout)
            if reply.get("id") == waiting_for:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply and reply["method"] in self.handlers:
                self.handlers[reply["method"]](reply.get("params", {}))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def open(self, url):
        self.call("Page.navigate", session=True, url=url)
        return self.wait("document.readyState === 'complete' && document.body.dataset.started", 30)

    def wait(self, expression, seconds):
        """The expression's value once it is true, or None after `seconds`."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.05)
        return None

    def click(self, control_id):
        """A mouse click in the middle of a control, as a person makes it."""
        box = self.evaluate(f"(() => {{ const r = veltispPage.controls.get({control_id}).getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", session=True, type=kind, x=box[0], y=box[1], button="left",
                      clickCount=1)

    def key(self, name, code, vk):
        for kind in ("rawKeyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", session=True, type=kind, key=name, code=code,
                      windowsVirtualKeyCode=vk)

    def shot(self, path):
        """The window's client area, as PNG."""
        rect = self.evaluate("(() => { const r = document.getElementById('client').getBoundingClientRect();"
                             " return [r.x, r.y, r.width, r.height]; })()")
        data = self.call("Page.captureScreenshot", session=True, format="png",
                         clip={"x": rect[0], "y": rect[1], "width": rect[2], "height": rect[3], "scale": 1})
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# The browser's WebHID, as the page sees it, with one controller behind it whose reports this
# script carries (window.veltispBridge, a DevTools binding) to and from a veltisp-emu process.
FAKE_WEBHID = r"""
(() => {
  class Controller extends EventTarget {
    constructor() {
      super();
      this.vendorId = 0x1d79; this.productId = 0x1234; this.productName = 'Bridged controller';
      this.opened = false; this.collections = [];
    }
    async open() { this.opened = true; veltispBridge(JSON.stringify({ op: 'open' })); }
    async close() { this.opened = false; veltispBridge(JSON.stringify({ op: 'close' })); }
    async sendReport(reportId, data) {
      if (!this.opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      const view = ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
                                            : new Uint8Array(data);
      if (view.buffer instanceof SharedArrayBuffer) throw new TypeError('shared buffers are not accepted');
      fakeHid.sent.push(view.length);
      veltispBridge(JSON.stringify({ op: 'out', id: reportId, data: btoa(String.fromCharCode(...view)) }));
    }
  }
  const controller = new Controller();
  const hid = new EventTarget();
  let granted = false, plugged = true;
  hid.getDevices = async () => (granted && plugged ? [controller] : []);
  hid.requestDevice = async (options) => {
    const wanted = (options.filters || []).some((f) => f.vendorId === 0x1d79 && f.productId === 0x1234);
    if (!wanted || !plugged) return [];
    granted = true;
    return [controller];
  };
  Object.defineProperty(navigator, 'hid', { value: hid, configurable: true });
  window.fakeHid = {
    sent: [],
    input(b64, reportId) {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const e = new Event('inputreport');
      Object.assign(e, { device: controller, reportId, data: new DataView(bytes.buffer) });
      controller.dispatchEvent(e);
    },
    unplug() {
      plugged = false; controller.opened = false;
      hid.dispatchEvent(Object.assign(new Event('disconnect'), { device: controller }));
    },
  };
})();
"""


class EmuBridge:
    """The controller behind the page's WebHID: veltisp-emu serving a virtual controller, reached
    over its socket, its reports carried to and from the page through the DevTools protocol."""

    def __init__(self, emu, work, browser):
        self.browser = browser
        self.dir = os.path.join(work, "usb")
        os.makedirs(self.dir, exist_ok=True)
        self.flash = os.path.join(work, "emu-flash.bin")
        self.log = os.path.join(work, "emu.log")
        self.proc = subprocess.Popen([emu, "--dir", self.dir, "--name", "pad0", "--flash-out", self.flash],
                                     stderr=open(self.log, "w"), stdout=subprocess.DEVNULL)
        self.path = os.path.join(self.dir, "1d79-1234-pad0")
        deadline = time.time() + 10
        while not os.path.exists(self.path) and time.time() < deadline:
            time.sleep(0.05)
        self.sock = None
        self.outputs = 0
        browser.call("Runtime.addBinding", session=True, name="veltispBridge")
        browser.call("Page.addScriptToEvaluateOnNewDocument", session=True, source=FAKE_WEBHID)
        browser.handlers["Runtime.bindingCalled"] = self.on_binding

    def on_binding(self, params):
        message = json.loads(params["payload"])
        if message["op"] == "open":
            self.hang_up()
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            self.sock.connect(self.path)
            self.sock.setblocking(False)
            self.browser.watched[self.sock.fileno()] = self.on_answer
        elif message["op"] == "out" and self.sock:
            self.outputs += 1
            self.sock.send(bytes([message["id"]]) + base64.b64decode(message["data"]))
        elif message["op"] == "close":
            self.hang_up()

    def on_answer(self):
        try:
            report = self.sock.recv(256)
        except BlockingIOError:
            return
        if not report:
            self.hang_up()
            return
        self.browser.send("Runtime.evaluate",
                          expression=f"fakeHid.input('{base64.b64encode(report[1:]).decode()}', {report[0]})")

    def hang_up(self):
        """Ends the connection: the emulator saves its flash."""
        if self.sock:
            self.browser.watched.pop(self.sock.fileno(), None)
            self.sock.close()
            self.sock = None

    def sessions(self):
        with open(self.log) as f:
            return [line for line in f if "session" in line]

    def close(self):
        self.hang_up()
        self.proc.terminate()
        self.proc.wait(10)


def picture(browser, control_id):
    return browser.evaluate(f"veltispPage.controls.get({control_id}).hidden ? 0 : "
                            f"veltispPage.pictures.get({control_id}).number")


def image_bytes(lod_path):
    """What the flash must hold after an update: each word of the image, little-endian, at its
    address within the flash."""
    expected = {}
    address = 0
    with open(lod_path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("@"):
                address = int(line[1:], 16)
                continue
            word = int(line, 16)
            for b in range(4):
                expected[(address & 0xFFFFFF) + b] = (word >> (8 * b)) & 0xFF
            address += 4
    return expected


def compare_regions(shot, ref, work, skip=()):
    """The regions whose pixels differ from the reference beyond the tolerance, with the counts."""
    bad = []
    counts = []
    for name, (x, y, w, h) in REGIONS.items():
        if name in skip:
            continue
        crops = []
        for i, image in enumerate((shot, ref)):
            out = os.path.join(work, f"crop{i}.png")
            subprocess.run(["convert", image, "-crop", f"{w}x{h}+{x}+{y}", "+repage", out], check=True)
            crops.append(out)
        result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "12%", crops[0], crops[1], "null:"],
                                capture_output=True, text=True)
        n = int(float(result.stderr.split()[0])) if result.stderr.split() else -1
        counts.append(f"{name} {n}")
        # A five-hundredth of the region, and a pixel or two for small ones: the pictures are drawn
        # from the same sources, while another state's differ in hundreds or thousands of pixels.
        if n < 0 or n > w * h // 500 + 2:
            bad.append(f"{name} differs in {n} pixels")
    return bad, ", ".join(counts)


def orange(image, work):
    """Whether the status line shows words in its orange."""
    x, y, w, h = STATUS_LINE
    out = subprocess.run(["convert", image, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-fuzz", "30%", "-fill",
                          "white", "-opaque", "rgb(255,128,0)", "-fill", "black", "+opaque", "white",
                          "-format", "%[fx:mean>0.01?1:0]", "info:"], capture_output=True, text=True, check=True)
    return out.stdout.strip() == "1"


def differences(shot, ref, work, skip=()):
    """What differs between the page's shot and the Linux window's picture, and the counts."""
    size = subprocess.run(["identify", "-format", "%wx%h", shot], capture_output=True, text=True).stdout
    if size != f"{CLIENT[0]}x{CLIENT[1]}":
        return [f"size {size}"], ""
    bad, counts = compare_regions(shot, ref, work, skip)
    if orange(shot, work) != orange(ref, work):
        bad.append("the status line's words are not as in the Linux window's")
    return bad, counts


def matches(browser, shot, ref, what, work, skip=(), seconds=10):
    """Shoots the page's window until it shows what the Linux window's picture does, or the time is
    up: the page draws its pictures once the browser has loaded them, which a busy host delays."""
    deadline = time.time() + seconds
    while True:
        browser.shot(shot)
        bad, counts = differences(shot, ref, work, skip)
        if not bad or time.time() >= deadline:
            break
        time.sleep(0.3)
    return check(not bad, f"{what}: the page's window as the Linux window's ({counts})", "; ".join(bad))


CHOOSE = 1126


def click_choose(browser):
    box = browser.evaluate(f"(() => {{ const r = veltispPage.controls.get({CHOOSE}).getBoundingClientRect();"
                           " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
    for kind in ("mousePressed", "mouseReleased"):
        browser.call("Input.dispatchMouseEvent", session=True, type=kind, x=box[0], y=box[1], button="left",
                     clickCount=1)


def open_webhid(browser, url):
    """Opens the page without ?simulate and grants it the bridged controller, as a person does
    with the browser's chooser."""
    check(browser.open(url) == "yes", "WebHID: the page starts")
    check(browser.wait(f"!veltispPage.controls.get({CHOOSE}).hidden", 5) is True and
          picture(browser, STATUS_PICTURE) == WAITING and
          browser.evaluate(f"document.activeElement === veltispPage.controls.get({CHOOSE})") is True and
          "Choose controller" in browser.evaluate(f"veltispPage.controls.get({CHOOSE}).title"),
          "WebHID: the window waits with its steps and, in it, the focused button that opens the "
          "browser's chooser, saying why")
    click_choose(browser)
    return browser.wait(f"veltispPage.pictures.get({STATUS_PICTURE}).number === {CONNECTED}", 10)


def webhid_checks(emu, site, product_site, product_lod, work):
    """The page's WebHID link against veltisp-emu: a test-firmware page refuses the controller; a
    page with a product image updates it, and hears it pulled out."""
    browser = Browser(os.path.join(work, "profile-webhid"))
    bridge = EmuBridge(emu, work, browser)
    try:
        server = serve_web.make_server(site, 0)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        # The placeholder page: the controller connects, but nothing is written into it.
        connected = open_webhid(browser, f"http://localhost:{server.server_address[1]}/")
        status = browser.evaluate(f"veltispPage.controls.get({STATUS_TEXT}).textContent")
        why = browser.evaluate(f"veltispPage.controls.get({STATUS_TEXT}).title") or ""
        check("?simulate" in why and "--" not in why,
              "WebHID: the refusal's reason speaks of the page, not of the programs' options", why)
        browser.key("Enter", "Enter", 13)
        time.sleep(1)
        update_hidden = browser.evaluate(f"veltispPage.controls.get({UPDATE}).hidden")
        bridge.hang_up()
        time.sleep(0.3)
        sessions = bridge.sessions()
        check(connected is not None and update_hidden and "refused" in status.lower() and
              sessions and " 0 program" in sessions[-1],
              "WebHID: a page with test firmware connects the controller but offers no update and writes "
              "nothing into it", f"status \"{status}\", emulator: {sessions[-1:] }")
        server.shutdown()
        if not product_site:
            return

        server = serve_web.make_server(product_site, 0)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://localhost:{server.server_address[1]}/"
        # Pulled out mid-update: the browser's disconnect ends the update with the unplug's words.
        check(open_webhid(browser, url) is not None and
              browser.wait(f"!veltispPage.controls.get({UPDATE}).hidden", 5) is True,
              "WebHID, product image: the chosen controller connects and Update is offered")
        browser.click(UPDATE)
        browser.wait("veltispPage.progress.value >= 20", 60)
        browser.evaluate("fakeHid.unplug()")
        bridge.hang_up()
        outcome = browser.wait("veltispPage.outcomes[0]", 30) or {}
        check(outcome.get("words") == "The controller was unplugged - plug it in and try again" and
              browser.wait(f"veltispPage.pictures.get({STATUS_PICTURE}).number === {WAITING}", 5),
              "WebHID, product image: pulled out mid-update, the update fails with the unplug's words and "
              "the window waits", str(outcome))

        # A whole update over WebHID, every report through the browser's API.
        open_webhid(browser, url)
        browser.wait(f"!veltispPage.controls.get({UPDATE}).hidden", 5)
        started = time.time()
        browser.click(UPDATE)
        outcome = browser.wait("veltispPage.outcomes[0]", 180) or {}
        seconds = time.time() - started
        sizes = set(browser.evaluate("fakeHid.sent"))
        bridge.hang_up()
        time.sleep(0.5)
        with open(bridge.flash, "rb") as f:
            flash = f.read()
        expected = image_bytes(product_lod)
        wrong = sum(1 for offset, byte in expected.items() if offset >= len(flash) or flash[offset] != byte)
        check(outcome.get("success") is True and picture(browser, RESULT_MARK) == PASS,
              f"WebHID, product image: the update ends in PASS ({bridge.outputs} reports in {seconds:.1f} s)",
              str(outcome))
        check(sizes == {63}, "WebHID: every report goes to the browser as 63 bytes after report ID 0", str(sizes))
        check(wrong == 0 and "complete" in bridge.sessions()[-1],
              f"WebHID, product image: the emulator's flash holds the image ({len(expected)} bytes checked)",
              f"{wrong} bytes differ; {bridge.sessions()[-1:]}")
        server.shutdown()
    finally:
        bridge.close()
        browser.close()


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("site")
    parser.add_argument("shots")
    parser.add_argument("out")
    parser.add_argument("--emu", help="veltisp-emu, for the WebHID checks")
    parser.add_argument("--product-site", help="a page built with a product image (tests/web/product_image.py)")
    parser.add_argument("--product-lod", help="that image")
    args = parser.parse_args()
    site, shots, out = args.site, args.shots, args.out
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="veltisp-web-")
    serve_web.Handler.log_message = lambda *args: None
    server = serve_web.make_server(site, 0)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://localhost:{server.server_address[1]}/"
    expected = image_bytes(os.path.join(ROOT, "firmware", "main.lod"))
    figures = {}

    browser = Browser(os.path.join(work, "profile"))
    try:
        # ---- a clean update, in simulate mode ----
        # Unpaced (the page's own pacing is a millisecond per report, like USB), so that its time
        # stands beside the native veltisp-cli update --simulate's.
        check(browser.open(base + "?simulate&latency=0") == "yes", "?simulate: the page starts")
        figures["page opened to window drawn (s)"] = round(browser.evaluate("veltispPage.drawnAt") / 1000, 2)
        check(browser.evaluate("self.crossOriginIsolated") is True, "the page is cross-origin isolated")
        check(browser.wait(f"veltispPage.pictures.get({STATUS_PICTURE}).number === {WAITING}", 5) is not None,
              "the window first waits for the controller")
        check(browser.wait(f"!veltispPage.controls.get({UPDATE}).hidden", 10) is not None,
              "the simulated controller connects a moment after the window shows")
        matches(browser, os.path.join(out, "connected.png"), os.path.join(shots, "connected.png"), "connected",
                work)
        check(browser.evaluate("document.activeElement.dataset.id") == str(UPDATE),
              "Update has the keyboard focus once it can be pressed")

        # The keys of the simulated controller: F5 pulls it out, F6 plugs it back.
        browser.key("F5", "F5", 116)
        check(browser.wait(f"veltispPage.controls.get({UPDATE}).hidden && "
                           f"veltispPage.pictures.get({STATUS_PICTURE}).number === {WAITING}", 5) is not None,
              "F5 unplugs the simulated controller: the window waits again")
        # Compared here rather than at the first showing, where the simulated controller comes a
        # second later: unplugged, the window waits for F6, however long the browser takes to draw.
        matches(browser, os.path.join(out, "waiting.png"), os.path.join(shots, "waiting.png"), "waiting", work)
        browser.key("F6", "F6", 117)
        check(browser.wait(f"!veltispPage.controls.get({UPDATE}).hidden", 5) is not None,
              "F6 plugs it back: Update shows again")

        pressed = time.time()
        browser.click(UPDATE)
        if browser.wait(f"veltispPage.progress.value >= 42", 30):
            browser.shot(os.path.join(out, "updating.png"))
            check(browser.evaluate("document.body.classList.contains('waiting')") is True,
                  "the wait cursor shows while the update runs")
            line = browser.evaluate(f"veltispPage.controls.get({STATUS_TEXT}).textContent")
            check(line == "UPDATING - do not unplug it or leave this page",
                  "while the update runs the window says that leaving the page stops it", line)
        done = browser.wait(f"veltispPage.pictures.get({STATUS_PICTURE}).number === {SUCCEEDED}", 60)
        figures["update in the page, ?simulate&latency=0 (s)"] = round(time.time() - pressed, 2)
        check(done is not None, "Update ends in success")
        check(picture(browser, RESULT_MARK) == PASS, "the result mark is PASS")
        digits = [picture(browser, d) for d in DIGITS]
        check(digits == [194, 193, 193], "the percentage shows 100", str(digits))
        check(browser.evaluate(f"veltispPage.controls.get({DIGITS[2]}).parentElement.querySelector("
                               f"'[data-id=\"1119\"]').getAttribute('aria-label')") == "100 %",
              "the percent sign carries the figure for assistive technology")
        matches(browser, os.path.join(out, "succeeded.png"), os.path.join(shots, "succeeded.png"), "succeeded",
                work)
        flash = bytes(browser.evaluate("Array.from(veltispPage.simulatedFlash())"))
        wrong = sum(1 for offset, byte in expected.items() if offset >= len(flash) or flash[offset] != byte)
        check(len(flash) == 1 << 20 and wrong == 0,
              f"the simulated flash holds the image ({len(expected)} bytes checked)", f"{wrong} bytes differ")
        log = browser.evaluate("veltispPage.log()")
        check("Simulated controller plugged in" in log and "width:1082 height:653" in log,
              "the page keeps a log a person can save")

        # ---- failures: each ends in Fail with the words of its kind, the words the installed
        # programs use; the technical reason stays behind them ----
        cases = [
            # Trying again cannot help a chip of another family: one instruction, and no picture
            # that says to try again.
            ("a chip of another family", "chip-id=0x12340000",
             "This tool cannot update this controller - ask its maker", "chip 0x1234", CONNECTED,
             "failed-wrong-chip"),
            ("an answer damaged on the way", "fault=corrupt-input=400",
             "The controller answered wrongly - unplug it and try again", "bad reply checksum", UNPLUG,
             "failed-bad-answer"),
            ("the controller pulled out mid-update", "fault=unplug-after=3000",
             "The controller was unplugged - plug it in and try again", "the device is gone", None,
             "unplugged"),
        ]
        for name, query, words, reason, stays, state in cases:
            check(browser.open(base + "?simulate&" + query) == "yes", f"{name}: the page starts")
            browser.wait(f"!veltispPage.controls.get({UPDATE}).hidden", 10)
            browser.key("Enter", "Enter", 13)
            outcome = browser.wait("veltispPage.outcomes[0]", 60) or {}
            check(outcome.get("success") is False and outcome.get("words") == words and
                  reason in outcome.get("reason", ""),
                  f"{name}: Enter presses Update, which fails with the words \"{words}\"", str(outcome))
            if stays:
                # The controller is still there: the window shows Fail, the words, and the reason
                # behind them for whoever asks (the tooltip, F1).
                shown = browser.wait(f"veltispPage.pictures.get({RESULT_MARK}).number === {FAIL} && "
                                     f"veltispPage.pictures.get({STATUS_PICTURE}).number === {stays} && "
                                     f"veltispPage.controls.get({STATUS_TEXT}).textContent", 5)
                check(shown == words and reason in browser.evaluate(
                          f"veltispPage.controls.get({STATUS_TEXT}).title"),
                      f"{name}: the window shows Fail and the words, the reason in the tooltip", str(shown))
            else:
                # Pulled out: the window waits for a controller again, and its own line keeps saying
                # that the controller needs the update again.
                line = browser.wait(f"veltispPage.pictures.get({STATUS_PICTURE}).number === {WAITING} && "
                                    f"veltispPage.controls.get({STATUS_TEXT}).textContent", 5) or ""
                check(line == "The last update failed - the controller needs it again",
                      f"{name}: the window waits again, and says the controller needs the update again", line)
            # The same failure in the Linux window looks the same (the Linux window's controller
            # was pulled out at another point: the figure and the bar may differ).
            matches(browser, os.path.join(out, state + ".png"), os.path.join(shots, state + ".png"), state, work,
                    skip=("percentage", "progress"))
        # The failure the Linux window's picture was taken of: a chip that never confirms a block,
        # so the update gives up after the read time-out (20 s).
        browser.open(base + "?simulate&fault=bad-check")
        browser.wait(f"!veltispPage.controls.get({UPDATE}).hidden", 10)
        browser.click(UPDATE)
        check(browser.wait(f"veltispPage.pictures.get({RESULT_MARK}).number === {FAIL} && "
                           f"!veltispPage.controls.get({RESULT_MARK}).hidden", 60) is True,
              "a chip that never confirms a block: the update ends in Fail")
        browser.key("F1", "F1", 112)
        check(browser.wait("!document.getElementById('box').hidden && "
                           "document.getElementById('box-text').textContent", 5) not in (None, "") and
              "Update failed: " in browser.evaluate("document.getElementById('box-text').textContent") and
              "Save the log" in browser.evaluate("document.getElementById('box-text').textContent"),
              "F1 shows the reason in a box, and how to report the fault",
              browser.evaluate("document.getElementById('box-text').textContent"))
        browser.key("Escape", "Escape", 27)
        check(browser.wait("document.getElementById('box').hidden", 5) is True, "Escape closes the box")
        matches(browser, os.path.join(out, "failed.png"), os.path.join(shots, "failed.png"), "failed", work,
                skip=("percentage",))

        # ---- a smaller browser window on a denser screen: everything shrinks together, by the
        # installed windows' rule, and the pictures come drawn for the density ----
        browser.call("Emulation.setDeviceMetricsOverride", session=True, width=900, height=560,
                     deviceScaleFactor=2, mobile=False)
        browser.open(base + "?simulate&latency=0")
        # The height is what limits it: 512 px are left for the window's 653 below the page's line.
        scale = min(900 / CLIENT[0], (560 - 48) / CLIENT[1])
        shown = browser.wait("(() => { const w = document.getElementById('window').getBoundingClientRect();"
                             " return veltispPage.pictureFactor === 200 &&"
                             " veltispPage.pictures.get(1107).img.src.endsWith('@200.png') && [w.width, w.height]; })()",
                             5)
        check(shown and abs(shown[0] - CLIENT[0] * scale) <= 1 and abs(shown[1] - CLIENT[1] * scale) <= 1,
              f"in a 900x560 browser window at 200 %, the window shrinks to {scale:.3f} with the 200 % pictures",
              str(shown))
        browser.call("Emulation.clearDeviceMetricsOverride", session=True)

        # ---- a server without the headers: the page says what is missing ----
        plain = serve_web.make_server(site, 0, isolated=False)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        browser.call("Page.navigate", session=True, url=f"http://localhost:{plain.server_address[1]}/?simulate")
        notice = browser.wait("document.readyState === 'complete' && "
                              "document.getElementById('notice').textContent", 15) or ""
        check("cannot run here" in notice and "tell whoever runs this site" in notice and
              browser.evaluate("document.getElementById('save-log').hidden") is True,
              "served without the isolation headers, the page tells a visitor it cannot run and offers no "
              "log to save", notice)
        plain.shutdown()
    finally:
        browser.close()

    if args.emu:
        webhid_checks(args.emu, site, args.product_site, args.product_lod, work)

    with open(os.path.join(out, "figures.json"), "w") as f:
        json.dump(figures, f, indent=2)
    for name, value in figures.items():
        print(f"figure: {name}: {value}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
