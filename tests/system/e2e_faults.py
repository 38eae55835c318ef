"""The real kestova against faulty services, for the faults that take no time-out to show
(tests/app/faults_test.cpp runs every fault of every call, stalls and drips included, in process):

  1. no iLink service at all: the login fails at once with the client's error, and the run ends
     after the Enter prompt with status 0;
  2. one run that links through a failed status poll and a reset update fetch, then six presses
     whose model request fails (500, 201, not JSON, wrong shape, reset, 100 MB) and six whose
     answer cannot be delivered (the same six faults; each answer waits and goes out on the
     retry timer or once the user writes), and two overlapping presses whose first delivery
     stalls: its failure line at the send's own 15 s time-out, the second answer waiting behind
     it without a send of its own, both sent again together; every failure line, the answer in the console, one
     exception report per press, one line on the phone per failed model request (none per failed
     delivery), and kestova still running.

In both, neither the API key nor the bot token shows in the console or in what telemetry received.
"""
import json
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (API_KEY, E2E_BIN, ILINK_PORT, PH_TOKEN, Console, Stack, fail, ilink_control,  # noqa: E402
                     read_jsonl, sent_texts, wait_until)

BOT_TOKEN = "bot-faults-secret-token-91e7"
USER = "o9cq8faults@im.wechat"
ANSWER = "故障测试答案\n第二行"
HUGE = 100 << 20

# The six faults of a reply that show at once, for the model service (fake_model script lines)
# and for the send call (fake_ilink replies), with the failure message each must give.
MODEL_FAULTS = [
    ({"status": 500, "body": "invalid key " + API_KEY, "content_type": "text/plain"},
     r"HTTP 500: 模型服务暂时出错，请稍后再试；服务返回: invalid key \*\*\*"),
    ({"status": 201, "content": ANSWER}, r"HTTP 201: 模型服务返回错误；服务返回: \{.*"),
    ({"body": "<html>502 Bad Gateway</html>", "content_type": "text/html"}, r"模型服务的回复不是 JSON，.*；回复开头: 502 Bad Gateway"),
    ({"body": json.dumps(["unexpected", API_KEY])}, r'响应格式异常: \["unexpected","\*\*\*"\]'),
    ({"content": ANSWER, "reset_after": 20}, r".*(reset by peer|Recv failure).*"),
    ({"body": "", "filler": HUGE, "close_delimited": True}, r"reply body larger than 64 MiB"),
]
SEND_FAULTS = [
    ({"status": 500, "body": "busy " + BOT_TOKEN, "content_type": "text/plain"},
     r"微信接口 ilink/bot/sendmessage HTTP 500: busy \*\*\*"),
    ({"status": 201, "json": {"ret": 0}}, r'微信接口 ilink/bot/sendmessage HTTP 201: \{"ret":0\}'),
    ({"body": "<html>502</html>", "content_type": "text/html"}, r"\[json\.exception\.parse_error\.101\] .*"),
    ({"json": ["unexpected", BOT_TOKEN]}, r'微信接口 ilink/bot/sendmessage 返回格式异常: \["unexpected","\*\*\*"\]'),
    ({"json": {"ret": 0, "errmsg": "ok but cut short"}, "reset_after": 8}, r".*(reset by peer|Recv failure).*"),
    ({"body": "", "filler": HUGE, "close_delimited": True}, r"reply body larger than 64 MiB"),
]
OK = {"json": {"ret": 0}}
FAILURE_LINE = "❌ 这次没能得到解答："
# A delivery that outlasts the send's time-out (tests/app/faults_test.cpp drips one too); the
# overlapping press after it waits behind it.
SLOW_SENDS = [{"stall": True}]
WAITING_BEHIND = "网络暂时不通"
SEND_TIMEOUT_S = 15


def secrets_absent(texts):
    for text in texts:
        for secret in (API_KEY, BOT_TOKEN):
            if secret in text:
                fail(f"a secret shows: {secret} in\n{text}")


def no_ilink_service(stack, env, ph_rec):
    """Nothing listens on the iLink port: the QR request is refused."""
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", ILINK_PORT)) == 0:
            fail(f"another process listens on the iLink port {ILINK_PORT}")
    proc = stack.spawn([E2E_BIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    console = Console(proc)
    console.wait_for("[失败] 微信登录: ")
    line = next(m for m in console.messages() if m.startswith("[失败] 微信登录: "))
    # The reason in Chinese with the next step, then curl's own words in brackets.
    if not re.fullmatch(r"\[失败\] 微信登录: 连接被拒绝：.*请检查.*（.*(Couldn't connect|Connection refused).*）", line):
        fail("refused QR request gave:\n" + "\n".join(console.lines))
    proc.stdin.write(b"\n")
    proc.stdin.flush()
    if proc.wait(timeout=30) != 0:
        fail(f"kestova ended with status {proc.returncode} after a failed login")
    # The prompt has no line break of its own: it shows as the last line once output ends.
    console.wait_for("按回车退出…")
    stack.procs.remove(proc)  # ended as it should
    events = [e for b in read_jsonl(ph_rec) for e in b.get("batch", [])]
    reasons = [e["properties"]["reason"] for e in events if e["event"] == "wechat_login_failed"]
    # The report keeps the reason but not curl's words, which name the service's address and port.
    if len(reasons) != 1 or reasons[0] != line[len("[失败] 微信登录: "):line.index("（")][:200]:
        fail(f"wechat_login_failed reasons {reasons}")
    return console.lines


def faulty_services(stack, env, ph_rec):
    scenario = {"replies": {
        "ilink/bot/get_qrcode_status": [
            {"status": 500, "body": "busy"},
            {"json": {"status": "confirmed", "bot_token": BOT_TOKEN, "baseurl": "${BASE_URL}", "ilink_user_id": USER}}],
        # a reset fetch, then the service's rules: the user's first message
        "ilink/bot/getupdates": [{"json": {"ret": 0, "msgs": [], "get_updates_buf": "c1"}, "reset_after": 10}],
        # the connected message, each model-fault press's failure line, then each send-fault
        # press's answer and its late delivery
        "ilink/bot/sendmessage": [OK] + [OK] * len(MODEL_FAULTS) + [r for reply, _ in SEND_FAULTS for r in (reply, OK)]
        + SLOW_SENDS + [OK],
    }, "service": {"user_id": USER, "bot_token": BOT_TOKEN}}
    path = os.path.join(stack.dir, "scenario.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f, ensure_ascii=False)
    script = os.path.join(stack.dir, "model.jsonl")
    with open(script, "w", encoding="utf-8") as f:
        for entry in [reply for reply, _ in MODEL_FAULTS] + [{"content": ANSWER}]:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
    ilink_rec = os.path.join(stack.dir, "ilink.rec")
    stack.start_fake("fake_ilink", ["--scenario", path, "--record", ilink_rec, "--port", str(ILINK_PORT)])
    model_port = stack.start_fake("fake_model", ["--script", script])
    env = dict(env, VLM_BASE_URL=f"http://127.0.0.1:{model_port}/v1")

    proc = stack.spawn([E2E_BIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    console = Console(proc)
    console.wait_for("已就绪：按 ALT+Q", timeout=60)
    if any(m.startswith("[失败]") for m in console.messages()):
        fail("a failed poll or fetch showed in the console:\n" + "\n".join(console.lines))

    failures = late = 0
    for label, faults in (("模型请求", MODEL_FAULTS), ("微信发送", SEND_FAULTS)):
        for _, pattern in faults:
            time.sleep(0.7)  # past the debounce of the previous press
            subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)
            failures += 1
            console.wait_for("[失败] ", failures, timeout=60)
            line = [m for m in console.messages() if m.startswith("[失败] ")][-1]
            if not re.fullmatch(rf"\[失败\] {label}: {pattern}", line):
                fail(f"expected [失败] {label}: {pattern}\n got {line}")
            if label == "模型请求":
                # The phone hears of it too, in one line, in the room of the answer.
                wait_until(lambda: sum(t.startswith(FAILURE_LINE) for t in sent_texts(read_jsonl(ilink_rec)))
                           == failures, "the failure line on the phone")
            if label == "微信发送":
                # The answer waits for the retry or the user's next message, then goes out.
                ilink_control("user_message", {"text": "在吗"})
                late += 1
                console.wait_for("已补发 1 条此前未能送达的解答", late, timeout=30)
    # Two presses 0.7 s apart: the first delivery hangs until the send's time-out; the second
    # answer waits behind it without a send of its own. Both go out together after it.
    started = time.time()
    for _ in range(2):
        time.sleep(0.7)
        subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)
    failures += 2
    console.wait_for("[失败] ", failures, timeout=SEND_TIMEOUT_S + 30)
    took = time.time() - started
    if took > SEND_TIMEOUT_S + 10:
        fail(f"the stalled send ended after {took:.1f} s")
    # The two tasks end at the same moment: their lines may come in either order.
    lines = sorted([m for m in console.messages() if m.startswith("[失败] ")][-2:], key=lambda m: WAITING_BEHIND in m)
    if not (re.fullmatch(r"\[失败\] 微信发送: .*(timed out|Timeout).*", lines[0]) and
            re.fullmatch(rf"\[失败\] 微信发送: {WAITING_BEHIND}", lines[1])):
        fail(f"expected a send time-out and an answer waiting behind it, got {lines}")
    ilink_control("user_message", {"text": "在吗"})
    console.wait_for("已补发 2 条此前未能送达的解答", timeout=30)
    print(f"e2e_faults: the stalled send ended {took:.1f} s after the first press")

    # Each undelivered answer stands whole in the console, right under its failure line.
    messages = console.messages()
    shown = [i for i, m in enumerate(messages) if m.startswith("[失败] 微信发送: ")]
    for i in shown:
        if messages[i + 1:i + 4] != ["答案未丢失，内容如下:"] + ANSWER.split("\n"):
            fail("an undelivered answer does not stand in the console:\n" + "\n".join(messages[i:i + 4]))
    if len(shown) != len(SEND_FAULTS) + 2:
        fail(f"{len(shown)} undelivered answers in the console")
    # Each faulty send and its late delivery; the stalled one, then both late.
    # (an answer that leaves little of the allowance ends in the line that asks the user to write)
    if sum(t.startswith(ANSWER) for t in sent_texts(read_jsonl(ilink_rec))) != 2 * len(SEND_FAULTS) + 1 + 2:
        fail("not every answer was offered to WeChat: " + repr(sent_texts(read_jsonl(ilink_rec))))

    def stages():
        return [e["properties"].get("stage") for b in read_jsonl(ph_rec) for e in b.get("batch", [])
                if e["event"] == "$exception"]
    wait_until(lambda: sorted(stages()) == ["vlm"] * 6 + ["wechat_send"] * 8, "one exception report per press")
    # A failed delivery has no line on the phone; a model failure one, with no answer in it.
    lines = [t for t in sent_texts(read_jsonl(ilink_rec)) if t.startswith(FAILURE_LINE)]
    if len(lines) != len(MODEL_FAULTS) or any(ANSWER.split("\n")[0] in t or not t.endswith("（详情见电脑）")
                                              for t in lines):
        fail("the failure lines on the phone:\n" + "\n".join(lines))
    stack.assert_running()
    return console.lines + lines


def main():
    stack = Stack()
    try:
        env = stack.start_xvfb(1024, 768, image=None)
        ph_rec = os.path.join(stack.dir, "ph.rec")
        ph_port = stack.start_fake("fake_posthog", [ph_rec])
        env.update(VLM_API_KEY=API_KEY, VLM_MODEL="faults-model", PH_TOKEN=PH_TOKEN,
                   PH_HOST=f"http://127.0.0.1:{ph_port}")
        env.pop("DO_NOT_TRACK", None)
        seen = no_ilink_service(stack, env, ph_rec)
        seen += faulty_services(stack, env, ph_rec)
        with open(ph_rec, encoding="utf-8") as f:
            seen.append(f.read())
        secrets_absent(seen)
        print("e2e_faults: refused login, faulty polls, six model faults and eight send faults as expected")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
