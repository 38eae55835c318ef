"""The whole program on Linux/X11 against fake services: login by QR code, Alt+Q presses, the
picture the model receives, what WeChat receives, the console and the usage events."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (API_KEY, E2E_BIN, ILINK_PORT, PH_TOKEN, SOURCE, Console, Stack, compare_with_fixture_half, fail,
                     image_from_body, python_dumps, qr_lines_to_image, read_jsonl, sent_texts, wait_until,
                     zbar_decode)

KESTOVA = E2E_BIN
QR_CONTENT = "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=0123456789abcdef0123456789abcdef&bot_type=3"
BOT_TOKEN = "bot-e2e-secret-token-5d2c"
USER = "o9cq8@im.wechat"
CONTEXT = "ctx-e2e-AAEQ"
OK = {"json": {"ret": 0}}
REFUSED = {"json": {"ret": -2, "errmsg": "unknown error"}}
CONNECTED = "✅ Mobrel连接成功！按 Alt+Q 提问，解答会发到这里。"
CONFIRM = "✅ 解答已送达"
HINT1 = "🤔 Mobrel正在思考，请稍候…"

# The model's reply for each request, in order of arrival.
ANSWERS = [
    {"content": "答案一：x = 2"},
    {"content": "答案二：选 B", "delay": 9},
    {"status": 500, "body": "模型繁忙，请稍后再试"},
    {"content": "第四题\n第二行\n第三行"},
    {"content": "并发答案"},
    {"content": "并发答案"},
]

SCENARIO = {"replies": {
    "ilink/bot/get_bot_qrcode": [{"json": {"qrcode": "e2e-qr-0001", "qrcode_img_content": QR_CONTENT, "ret": 0}}],
    "ilink/bot/get_qrcode_status": [
        {"json": {"status": "wait"}},
        {"json": {"status": "confirmed", "bot_token": BOT_TOKEN, "baseurl": "${BASE_URL}",
                  "ilink_user_id": USER, "ilink_bot_id": "b1@im.bot"}}],
    "ilink/bot/getupdates": [
        {"json": {"ret": 0, "msgs": [], "get_updates_buf": "cursor-1"}},
        {"json": {"ret": 0, "msgs": [{"from_user_id": USER, "context_token": CONTEXT, "message_type": 1}],
                  "get_updates_buf": "cursor-2"}}],
    # connected; press 1 answer+confirm; press 2 hint+answer+confirm; press 4 answer refused; the rest
    "ilink/bot/sendmessage": [OK] * 6 + [REFUSED, OK],
}}


def press(env):
    subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)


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


def main():
    stack = Stack()
    try:
        env = stack.start_xvfb()
        scenario = os.path.join(stack.dir, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump(SCENARIO, f, ensure_ascii=False)
        model_script = os.path.join(stack.dir, "model.jsonl")
        with open(model_script, "w", encoding="utf-8") as f:
            f.writelines(json.dumps(a, ensure_ascii=False) + "\n" for a in ANSWERS)
        ilink_rec, model_rec, ph_rec = (os.path.join(stack.dir, n) for n in ("ilink.rec", "model.rec", "ph.rec"))
        stack.start_fake("fake_ilink", ["--scenario", scenario, "--record", ilink_rec, "--port", str(ILINK_PORT)])
        model_port = stack.start_fake("fake_model", ["--record", model_rec, "--script", model_script])
        ph_port = stack.start_fake("fake_posthog", [ph_rec])

        env.update(VLM_BASE_URL=f"http://127.0.0.1:{model_port}/v1", VLM_API_KEY=API_KEY, VLM_MODEL="e2e-model",
                   PH_TOKEN=PH_TOKEN, PH_HOST=f"http://127.0.0.1:{ph_port}")
        env.pop("DO_NOT_TRACK", None)
        proc = stack.spawn([KESTOVA], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        console = Console(proc)

        # Login: the QR code decodes to the service's content; the connected message goes out.
        console.wait_for("已就绪：按 ALT+Q")
        console.wait_for("辅助功能（全局热键需要）")
        messages = console.messages()
        start = messages.index("请用微信扫描下方二维码:") + 1
        qr = []
        for m in messages[start:]:
            if not m.startswith("  "):
                break
            qr.append(m[2:])
        decoded = zbar_decode(qr_lines_to_image(qr), stack.dir)
        if decoded != QR_CONTENT:
            fail(f"QR code decodes to {decoded!r}")
        expect_in_order(messages, ["【Mobrel】Kestova", "正在获取微信登录二维码…", "请用微信扫描下方二维码:",
                                   "微信登录成功。",
                                   "请现在用微信给该机器人发任意一条消息（发一次即可，用于获得发送权限）…",
                                   "已获得发送权限，就绪。", "已就绪：按 ALT+Q 截取屏幕左半边并提问，答案发送至微信。"])
        wait_until(lambda: sent_texts(read_jsonl(ilink_rec)) == [CONNECTED], "the connected message")

        # Press 1: the whole road of one answer.
        mark = len(console.messages())
        press(env)
        console.wait_for("[完成] 已发送至微信", 1)
        expect_in_order(console.messages(), ["热键触发，开始截图…", "已截图，正在请求模型解答…",
                                             "已获取解答，正在通过微信发送…", "[完成] 已发送至微信"], mark)
        requests = read_jsonl(model_rec)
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
        sends = [r for r in read_jsonl(ilink_rec) if r["target"].endswith("sendmessage")]
        answer, confirm = sends[1], sends[2]
        for rec, text in ((answer, "答案一：x = 2"), (confirm, CONFIRM)):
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

        # Press 2: a model that answers after 9 s gets exactly one hint before the answer.
        press(env)
        console.wait_for("[完成] 已发送至微信", 2, timeout=40)
        texts = sent_texts(read_jsonl(ilink_rec))
        if texts[3:6] != [HINT1, "答案二：选 B", CONFIRM]:
            fail(f"press 2 sent {texts[3:]}")

        # Press 3: a model failure gives the failure line.
        press(env)
        console.wait_for("[失败] 模型请求: HTTP 500: 模型繁忙，请稍后再试")

        # Press 4: a refused delivery prints the whole answer in the console.
        time.sleep(0.7)
        press(env)
        console.wait_for("答案未丢失，内容如下:")
        messages = console.messages()
        i = next(k for k, m in enumerate(messages) if m.startswith("[失败] 微信发送: 微信发送失败 ret=-2"))
        if messages[i + 1:i + 5] != ["答案未丢失，内容如下:", "第四题", "第二行", "第三行"]:
            fail("the answer does not stand in the console:\n" + "\n".join(messages[i:i + 5]))

        # Presses 5 and 6, 0.7 s apart: two complete tasks.
        time.sleep(0.7)
        press(env)
        time.sleep(0.7)
        press(env)
        console.wait_for("[完成] 已发送至微信", 4)
        texts = sent_texts(read_jsonl(ilink_rec))
        if texts.count("并发答案") != 2 or texts.count(CONFIRM) != 4:
            fail(f"the two overlapping tasks sent {texts[7:]}")
        if len(read_jsonl(model_rec)) != 6:
            fail("the model did not receive six requests")

        # Usage events reached PostHog.
        def events():
            return [e["event"] for b in read_jsonl(ph_rec) for e in b.get("batch", [])]
        wait_until(lambda: events().count("answer_sent") == 4 and events().count("hotkey_triggered") == 6,
                   "hotkey_triggered x6 and answer_sent x4 at the fake PostHog")
        for name in ("client_started", "wechat_login_ok", "$exception"):
            if name not in events():
                fail(f"no {name} event")

        # No secret anywhere the user or the analytics service can see.
        seen = "\n".join(console.lines) + open(ph_rec, encoding="utf-8").read()
        for secret in (API_KEY, BOT_TOKEN):
            if secret in seen:
                fail(f"a secret shows in the console or telemetry: {secret}")
        stack.assert_running()
        print("e2e: login, six presses, hints, failures, delivery and telemetry as expected")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
