"""Shared pieces of the end-to-end runs: Xvfb, the three fake services, the console of kestova,
and the checks of what the fakes received. Every process started here is stopped by Stack.close.
"""
import base64
import io
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

from PIL import Image

SOURCE = os.environ.get("KESTOVA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KESTOVA_BUILD", os.path.join(SOURCE, "build", "linux"))
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "exam-4k.png")
# A kestova whose iLink base URL is the fake's port: the e2e preset's, or a sanitizer build's own.
E2E_BIN = os.environ.get("KESTOVA_E2E_BIN", os.path.join(SOURCE, "build", "e2e", "app", "kestova"))
# The port the end-to-end kestova's iLink base URL names (CMakePresets.json: presets "e2e", "asan"
# and "tsan"); a kestova built for another port says so here.
ILINK_PORT = int(os.environ.get("KESTOVA_E2E_ILINK_PORT", "18931"))
API_KEY = "sk-e2e-secret-7f3a91"
PH_TOKEN = "phc_e2eToken0123456789abcdefghijklmnopqrstuvwxyzAB"


def fail(message):
    raise AssertionError(message)


class Stack:
    """Starts and stops the processes of one run."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestova-e2e-")
        self.procs = []

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def assert_running(self):
        """Fails when a process ended on its own: a crash, or a sanitizer that stopped it."""
        for p in self.procs:
            if p.poll() is not None:
                fail(f"{p.args[0]} ended with status {p.returncode}")

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def start_fake(self, name, args):
        p = self.spawn([os.path.join(BUILD, "tests", "fakes", name)] + args, stdout=subprocess.PIPE, text=True)
        port = int(p.stdout.readline().strip())
        return port

    def start_xvfb(self, width=3840, height=2160, image=FIXTURE):
        """Starts Xvfb on a display number it picks itself and shows image on the root window."""
        read_fd, write_fd = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
                    "-noreset"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            fail("Xvfb did not start")
        self.display = ":" + number
        env = dict(os.environ, DISPLAY=self.display)
        if image:
            # NOTE: display exits with status 1 even when it has set the root window.
            subprocess.run(["display", "-window", "root", image], env=env, stderr=subprocess.DEVNULL)
        return env


class Console:
    """The standard output of kestova, read line by line on a thread of its own."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.times = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            now = time.time()
            with self.cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.times.append(now)
                self.cv.notify_all()

    def messages(self):
        """The lines with the time stamp taken off where there is one."""
        with self.cv:
            return [re.sub(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ", "", line) for line in self.lines]

    def wait_for(self, text, count=1, timeout=30):
        deadline = time.time() + timeout
        with self.cv:
            while sum(text in line for line in self.lines) < count:
                left = deadline - time.time()
                if left <= 0:
                    fail(f"console never showed {text!r} x{count}; it shows:\n" + "\n".join(self.lines))
                self.cv.wait(left)


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_until(predicate, what, timeout=30):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def qr_lines_to_image(lines):
    """Turns the half-block console rendering back into a black-on-white picture for zbar."""
    rows = []
    for line in lines:
        top, bottom = [], []
        for ch in line:
            # Inverted colours: a drawn half is a light module.
            top.append(ch in "█▀")
            bottom.append(ch in "█▄")
        rows += [top, bottom]
    width = max(len(r) for r in rows)
    scale, quiet = 8, 4
    img = Image.new("L", ((width + 2 * quiet) * scale, (len(rows) + 2 * quiet) * scale), 255)
    px = img.load()
    for y, row in enumerate(rows):
        for x in range(width):
            light = row[x] if x < len(row) else True
            if not light:
                for dy in range(scale):
                    for dx in range(scale):
                        px[(x + quiet) * scale + dx, (y + quiet) * scale + dy] = 0
    return img


def zbar_decode(img, workdir):
    path = os.path.join(workdir, "qr.png")
    img.save(path)
    out = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True)
    return out.stdout.strip()


def image_from_body(body):
    data = json.loads(body)
    url = data["messages"][0]["content"][1]["image_url"]["url"]
    prefix = "data:image/png;base64,"
    if not url.startswith(prefix):
        fail("the image is not a PNG data URL")
    return Image.open(io.BytesIO(base64.b64decode(url[len(prefix):]))).convert("RGB")


def compare_with_fixture_half(img, fixture=FIXTURE):
    """Largest and mean channel difference against the fixture's left half scaled by Pillow."""
    src = Image.open(fixture).convert("RGB")
    half = src.crop((0, 0, src.width // 2, src.height))
    ref = half.resize((1800, int(half.height * (1800 / half.width))), Image.LANCZOS)
    if img.size != ref.size:
        fail(f"image size {img.size}, expected {ref.size}")
    a, b = img.tobytes(), ref.tobytes()
    diffs = [abs(x - y) for x, y in zip(a, b)]
    return max(diffs), sum(diffs) / len(diffs)


def sent_texts(ilink_records):
    out = []
    for r in ilink_records:
        if r["target"].endswith("ilink/bot/sendmessage"):
            out.append(json.loads(r["body"])["msg"]["item_list"][0]["text_item"]["text"])
    return out


def python_dumps(value):
    return json.dumps(value)
