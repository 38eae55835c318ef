"""Shared pieces of the end-to-end runs (Linux, and Windows under Wine): Xvfb, the three fake
services and their script, the console of kestova, and the checks of what the console showed and
the fakes received. Every process started here is stopped by Stack.close.
"""
import base64
import io
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

from PIL import Image, ImageChops

SOURCE = os.environ.get("KESTOVA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KESTOVA_BUILD", os.path.join(SOURCE, "build", "linux"))
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "exam-4k.png")
# kestova-e2e of the build, which takes its iLink base URL from the environment, or a kestova
# built for the fake's port (an older commit's e2e build, say).
E2E_BIN = os.environ.get("KESTOVA_E2E_BIN", os.path.join(BUILD, "app", "e2e", "kestova"))


def _free_port():
    """A port that nothing listens on now, so that two runs on one machine take different ones."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The port of the fake iLink service: a free one, or the one a kestova built for a fixed port
# names here.
ILINK_PORT = int(os.environ.get("KESTOVA_E2E_ILINK_PORT") or _free_port())
os.environ["KESTOVA_ILINK_BASE_URL"] = f"http://127.0.0.1:{ILINK_PORT}"
API_KEY = "sk-e2e-secret-7f3a91"
PH_TOKEN = "phc_e2eToken0123456789abcdefghijklmnopqrstuvwxyzAB"

# The WeChat side: the login's QR code and token, the user who scans it and the chat's context.
QR_CONTENT = "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=0123456789abcdef0123456789abcdef&bot_type=3"
BOT_TOKEN = "bot-e2e-secret-token-5d2c"
USER = "o9cq8@im.wechat"
CONTEXT = "ctx-e2e-AAEQ"
OK = {"json": {"ret": 0}}
CONNECTED = "✅ Mobrel连接成功！按 Alt+Q 提问，解答会发到这里。\n追问：引用某条解答后输入问题，或以“问”开头"
CONFIRM = "✅ 解答已送达"

READY = "已就绪：按 ALT+Q 截取屏幕左半边并提问，答案发送至微信。"
DONE = "[完成] 已发送至微信"
# The console from the banner to the ready line (the QR code's own lines stand between).
LOGIN_LINES = ["【Mobrel】Kestova", "正在获取微信登录二维码…", "请用微信扫描下方二维码:", "微信登录成功。",
               "请现在用微信给该机器人发任意一条消息（发一次即可，用于获得发送权限）…", "已获得发送权限，就绪。", READY]
# The console of one press that ends in WeChat.
PRESS_LINES = ["热键触发，开始截图…", "已截图，正在请求模型解答…", "已获取解答，正在通过微信发送…", DONE]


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


def without_stamps(lines):
    """The console lines with the time stamp taken off where there is one."""
    return [re.sub(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ", "", line) for line in lines]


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
            return without_stamps(self.lines)

    def wait_for(self, text, count=1, timeout=30):
        deadline = time.time() + timeout
        with self.cv:
            while sum(text in line for line in self.lines) < count:
                left = deadline - time.time()
                if left <= 0:
                    fail(f"console never showed {text!r} x{count}; it shows:\n" + "\n".join(self.lines))
                self.cv.wait(left)


def read_jsonl(path):
    """The complete records of a file a fake is appending to. A record is written in several
    pieces, so the file may end in one still being written: reading stops before it."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")[:-1]  # the last piece has no newline yet (or is empty)
    records = []
    for line in lines:
        if not line.strip():
            continue
        try:
            records.append(json.loads(line.decode("utf-8")))
        except ValueError:
            break  # not all of it is readable yet; the callers poll again
    return records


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
    # The histogram of the channel differences: 256 counts per channel, one after another.
    counts = ImageChops.difference(img, ref).histogram()
    per_value = [sum(counts[v::256]) for v in range(256)]
    worst = max(v for v, n in enumerate(per_value) if n)
    return worst, sum(v * n for v, n in enumerate(per_value)) / sum(per_value)


def sent_texts(ilink_records):
    out = []
    for r in ilink_records:
        if r["target"].endswith("ilink/bot/sendmessage"):
            out.append(json.loads(r["body"])["msg"]["item_list"][0]["text_item"]["text"])
    return out


def python_dumps(value):
    return json.dumps(value)


def ilink_scenario(sends, pair_code=None):
    """The fake iLink's script: a QR code, one wait then the confirmation, and the replies to the
    sends in their order (None: the service's own rules judge every send). With pair_code, the
    phone shows those digits after the wait, and the service confirms once a status poll carries
    them. The user writes once after the confirmation, with the context token CONTEXT; the update
    long polls and everything not scripted follow the real service's rules (fake_ilink.h)."""
    confirmed = {"rules": True} if pair_code else {
        "json": {"status": "confirmed", "bot_token": BOT_TOKEN, "baseurl": "${BASE_URL}", "ilink_user_id": USER,
                 "ilink_bot_id": "b1@im.bot"}}
    replies = {
        "ilink/bot/get_bot_qrcode": [{"json": {"qrcode": "e2e-qr-0001", "qrcode_img_content": QR_CONTENT, "ret": 0}}],
        "ilink/bot/get_qrcode_status": [{"json": {"status": "wait"}}, confirmed],
    }
    if sends is not None:
        replies["ilink/bot/sendmessage"] = sends
    service = {"user_id": USER, "bot_token": BOT_TOKEN, "context_token": CONTEXT}
    if pair_code:
        service["pair_code"] = pair_code
    return {"replies": replies, "service": service}


def ilink_control(path, body=None):
    """Calls one of the fake iLink's control endpoints (fake_ilink.h) and returns its JSON reply."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{ILINK_PORT}/fake/{path}", data=data,
                                 method="GET" if data is None else "POST")
    with urllib.request.urlopen(req, timeout=10) as reply:
        return json.loads(reply.read().decode())


class Services:
    """The three fakes of one run: iLink at ILINK_PORT with ilink_scenario(sends), the model
    answering each request with the next of answers, PostHog. Their records are the files
    ilink_rec, model_rec and ph_rec; env holds the settings that point kestova at them."""

    def __init__(self, stack, answers, sends, pair_code=None):
        scenario = os.path.join(stack.dir, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump(ilink_scenario(sends, pair_code), f, ensure_ascii=False)
        model_script = os.path.join(stack.dir, "model.jsonl")
        with open(model_script, "w", encoding="utf-8") as f:
            f.writelines(json.dumps(a, ensure_ascii=False) + "\n" for a in answers)
        self.ilink_rec, self.model_rec, self.ph_rec = (os.path.join(stack.dir, n)
                                                       for n in ("ilink.rec", "model.rec", "ph.rec"))
        stack.start_fake("fake_ilink", ["--scenario", scenario, "--record", self.ilink_rec, "--port", str(ILINK_PORT)])
        model_port = stack.start_fake("fake_model", ["--record", self.model_rec, "--script", model_script])
        ph_port = stack.start_fake("fake_posthog", [self.ph_rec])
        self.env = dict(VLM_BASE_URL=f"http://127.0.0.1:{model_port}/v1", VLM_API_KEY=API_KEY, VLM_MODEL="e2e-model",
                        PH_TOKEN=PH_TOKEN, PH_HOST=f"http://127.0.0.1:{ph_port}")

    def sent_texts(self):
        return sent_texts(read_jsonl(self.ilink_rec))

    def typing_statuses(self):
        """The statuses of the typing calls so far, in order (1 shown, 2 ended)."""
        return [json.loads(r["body"])["status"] for r in read_jsonl(self.ilink_rec)
                if r["target"].endswith("ilink/bot/sendtyping")]

    def user_writes(self, text="继续", quote=None):
        """The user sends the bot a message, quoting the text quote when given; returns its
        context token."""
        body = {"text": text} if quote is None else {"text": text, "quote": quote}
        return ilink_control("user_message", body)["context_token"]

    def writes_again(self, with_id=True):
        """The service delivers the user's latest message once more, with its message_id or
        without one, as it does at times."""
        ilink_control("copy", {"with_id": with_id})

    def writes_bad_text(self, text="继续"):
        """The user writes text, and the service's reply carries it between a lone surrogate
        escape and a byte that is no UTF-8; returns its context token."""
        return ilink_control("bad_text", {"text": text})["context_token"]

    def expire(self):
        """The service ends the bot's session: -14 until the next confirmed login."""
        ilink_control("expire", {})

    def status_polls(self):
        """The targets of the status polls kestova made."""
        return [r["target"] for r in read_jsonl(self.ilink_rec) if "get_qrcode_status" in r["target"]]

    def ilink_state(self):
        """What the fake service accepted and refused by its own rules."""
        return ilink_control("state")

    def events(self):
        """The names of the usage events PostHog has received, in order."""
        return [e["event"] for b in read_jsonl(self.ph_rec) for e in b.get("batch", [])]


def expect_in_order(messages, expected, start=0):
    """Finds the expected messages one after another from start; returns the index after the last."""
    i = start
    for text in expected:
        while i < len(messages) and messages[i] != text:
            i += 1
        if i == len(messages):
            fail(f"console lacks {text!r} in order after line {start}:\n" + "\n".join(messages))
        i += 1
    return i


def check_login(messages, services, workdir):
    """The console shows the login in order, its QR code decodes to the service's content, and
    the connected message has gone out."""
    start = messages.index("请用微信扫描下方二维码:") + 1
    qr = []
    for m in messages[start:]:
        if not m.startswith("  "):
            break
        qr.append(m[2:])
    decoded = zbar_decode(qr_lines_to_image(qr), workdir)
    if decoded != QR_CONTENT:
        fail(f"QR code decodes to {decoded!r}")
    expect_in_order(messages, LOGIN_LINES)
    wait_until(lambda: services.sent_texts() == [CONNECTED], "the connected message")


def check_delivery(services, answer):
    """After the first press: the model received one request with the key and the picture of the
    fixture's left half, and WeChat received the answer, then the confirmation, in iLink's exact
    wire form."""
    requests = read_jsonl(services.model_rec)
    if len(requests) != 1:
        fail(f"the model received {len(requests)} requests")
    req = requests[0]
    if req["target"] != "/v1/chat/completions" or req["method"] != "POST":
        fail(f"model request {req['method']} {req['target']}")
    headers = dict((k.lower(), v) for k, v in req["headers"])
    if headers.get("authorization") != "Bearer " + API_KEY or headers.get("content-type") != "application/json":
        fail(f"model request headers {req['headers']}")
    img = image_from_body(req["body"])
    worst, mean = compare_with_fixture_half(img)
    print(f"capture: {img.size[0]}x{img.size[1]}, largest difference {worst}, mean {mean:.4f}")
    if worst > 3 or mean > 0.3:
        fail(f"the picture differs from the fixture's left half: max {worst}, mean {mean}")
    sends = [r for r in read_jsonl(services.ilink_rec) if r["target"].endswith("sendmessage")]
    if len(sends) < 3:
        fail(f"WeChat received {len(sends)} messages, expected the connected one, the answer, the confirmation")
    for rec, text in ((sends[1], answer), (sends[2], CONFIRM)):
        body = json.loads(rec["body"])
        expected = python_dumps({"msg": {"from_user_id": "", "to_user_id": USER,
                                         "client_id": body["msg"]["client_id"], "message_type": 2,
                                         "message_state": 2,
                                         "item_list": [{"type": 1, "text_item": {"text": text}}],
                                         "context_token": CONTEXT},
                                 "base_info": {"channel_version": "1.0.0"}})
        if rec["body"] != expected:
            fail(f"send body\n{rec['body']}\nexpected\n{expected}")
        names = [k for k, _ in rec["headers"]]
        ours = [n for n in names if n in ("Content-Type", "AuthorizationType", "X-WECHAT-UIN", "Content-Length",
                                          "Authorization")]
        if ours != ["Content-Type", "AuthorizationType", "X-WECHAT-UIN", "Content-Length", "Authorization"]:
            fail(f"send headers {names}")
        if dict(rec["headers"])["Authorization"] != "Bearer " + BOT_TOKEN:
            fail("send carries the wrong token")
        if not body["msg"]["client_id"].startswith("kestova:"):
            fail("client_id " + body["msg"]["client_id"])


def check_events(services, triggered, sent, also):
    """PostHog receives hotkey_triggered and answer_sent as often as given (sent None: any number),
    and each event of also."""
    events = services.events
    wait_until(lambda: events().count("hotkey_triggered") == triggered and
               (sent is None or events().count("answer_sent") == sent) and all(n in events() for n in also),
               f"hotkey_triggered x{triggered}, answer_sent x{sent} and {also} at the fake PostHog")


def check_no_secrets(console_lines, services):
    """Neither the model key nor the bot token shows in the console or in the usage events."""
    with open(services.ph_rec, encoding="utf-8") as f:
        seen = "\n".join(console_lines) + f.read()
    for secret in (API_KEY, BOT_TOKEN):
        if secret in seen:
            fail(f"a secret shows in the console or telemetry: {secret}")


# The kept-shots run: the root window's colour for each picture, in the order taken.
SHOT_COLOURS = [("#c00000", (192, 0, 0)), ("#00a000", (0, 160, 0)), ("#0000c0", (0, 0, 192)),
                ("#c0c000", (192, 192, 0))]
KEPT_LINE = "已暂存第 {n} 张截图（按 Alt+Q 提问）"
MANY_PICTURES_LINE = "注：以下几张截图按截取的先后顺序排列，同属一道题，请合起来理解后作答。"
SHOTS_ANSWERS = [{"content": "多图解答：三张截图是同一道题"}, {"content": "单图解答"}]


def picture_colours(body):
    """The instruction and the colour at the middle of each image part of a request, in order."""
    content = json.loads(body)["messages"][0]["content"]
    colours = []
    for part in content[1:]:
        if part["type"] != "image_url":
            fail(f"a part after the instruction is {part['type']}")
        data = part["image_url"]["url"].split(",", 1)[1]
        img = Image.open(io.BytesIO(base64.b64decode(data))).convert("RGB")
        colours.append(img.getpixel((img.width // 2, img.height // 2)))
    return content[0]["text"], colours


def same_colours(got, expected):
    """The colours match pair by pair, within the scaler's rounding."""
    return len(got) == len(expected) and all(max(abs(a - b) for a, b in zip(g, e)) <= 2
                                             for g, e in zip(got, expected))


def check_kept_shots(services, console, key, paint_root, done_before):
    """Two presses of Alt+W keep two shots, the next Alt+Q asks about them and its own in one
    request, three image parts in the order taken; one answer goes out, and the press after it
    asks about its own picture alone."""
    requests_before = len(read_jsonl(services.model_rec))
    sent_before = len(services.sent_texts())
    for n in (1, 2):
        paint_root(SHOT_COLOURS[n - 1][0])
        time.sleep(0.7)
        key("alt+w")
        console.wait_for(KEPT_LINE.format(n=n))
    if len(read_jsonl(services.model_rec)) != requests_before or len(services.sent_texts()) != sent_before:
        fail("a kept shot reached the model or WeChat")
    paint_root(SHOT_COLOURS[2][0])
    time.sleep(0.7)
    key("alt+q")
    console.wait_for(DONE, done_before + 1, timeout=60)
    requests = read_jsonl(services.model_rec)
    if len(requests) != requests_before + 1:
        fail(f"the kept shots' question made {len(requests) - requests_before} model requests")
    text, colours = picture_colours(requests[-1]["body"])
    expected = [rgb for _, rgb in SHOT_COLOURS[:3]]
    if not same_colours(colours, expected):
        fail(f"the request's image parts show {colours}, expected {expected} in the order taken")
    if not text.endswith("\n" + MANY_PICTURES_LINE):
        fail(f"the instruction of a request with three pictures is {text!r}")
    # Confirmations are extras that the allowance may leave out: only the answers are counted.
    answers_since = lambda: [t for t in services.sent_texts()[sent_before:] if t != CONFIRM]
    wait_until(lambda: answers_since() == [SHOTS_ANSWERS[0]["content"]], "the one answer about the three pictures")
    # The kept shots are gone: the next press asks about its own picture alone.
    paint_root(SHOT_COLOURS[3][0])
    time.sleep(0.7)
    key("alt+q")
    console.wait_for(DONE, done_before + 2, timeout=60)
    text, colours = picture_colours(read_jsonl(services.model_rec)[-1]["body"])
    if not same_colours(colours, [SHOT_COLOURS[3][1]]) or MANY_PICTURES_LINE in text:
        fail(f"the press after the kept shots' question sent {colours} with {text!r}")
    wait_until(lambda: answers_since() == [SHOTS_ANSWERS[0]["content"], SHOTS_ANSWERS[1]["content"]],
               "the single answer")
