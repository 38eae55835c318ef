"""The whole program on Linux/X11 against fake services: login by QR code, Alt+Q presses, the
picture the model receives, what WeChat receives, follow-up questions from WeChat, the console and
the usage events."""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (CONFIRM, DONE, E2E_BIN, OK, PRESS_LINES, SHOTS_ANSWERS, SOURCE, Console, Services, Stack,
                     check_delivery, check_events, check_kept_shots, check_login, check_no_secrets, expect_in_order,
                     fail, read_jsonl, wait_until)

KESTOVA = E2E_BIN
REFUSED = {"json": {"ret": -2, "errmsg": "unknown error"}}

# A math answer as models write it: Markdown with LaTeX in every delimiter.
MATH_ANSWER = r"""**答案：**B

由机械能守恒 $$mgh=\frac{1}{2}mv^2$$ 得 \(v=\sqrt{2gh}\)，其中 $g=10\,\text{m/s}^2$。
又 $\angle ABC=90^\circ$，$\because a_{n+1}=2a_n$，$\therefore a_n=2^{n-1}$。
"""
# What WeChat must show of it.
MATH_SHOWN = ["**答案**：B", "\nmgh = (1/2)mv²\n", "v = √(2gh)", "g = 10 m/s²", "∠ABC = 90°",
              "∵ aₙ₊₁ = 2aₙ", "∴ aₙ = 2ⁿ⁻¹"]


def java_answer():
    """A Java answer of about 5,000 characters whose code holds _, *, $, \\ and <T>."""
    code = "import java.util.*;\n\npublic class Solution<T extends Comparable<T>> {\n"
    code += "    private static final int MAX_SIZE = 1_000; // a_b *c* $d \\n\n\n"
    for i in range(40):
        code += (f"    /** Returns value_of__{i}. */\n    public int method_{i}(int a_b) {{\n"
                 f"        return a_b * {i} + MAX_SIZE;\n    }}\n\n")
    code += "}\n"
    return code, f"**答案：**用泛型类 `Solution<T>`，max_value 见代码。\n\n```java\n{code}```\n\n复杂度 $O(n)$。\n"


JAVA_CODE, JAVA_ANSWER = java_answer()
PIECE_CHARS = 1800


def outside_code(text):
    """The text without its fenced blocks and inline code."""
    text = re.sub(r"^```.*?^```[ \t]*$", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def check_math(text):
    for raw in ("\\frac", "\\sqrt", "$", "\\(", "\\[", "\\text", "^{", "_{"):
        if raw in outside_code(text):
            fail(f"{raw!r} left outside code in the math answer:\n{text}")
    for shown in MATH_SHOWN:
        if shown not in text:
            fail(f"the math answer lacks {shown!r}:\n{text}")


def check_java(pieces):
    """Pieces within the limit, each marked, with its fences closed; the code joined is exact."""
    code = []
    for i, piece in enumerate(pieces):
        units = len(piece.encode("utf-16-le")) // 2
        if units > PIECE_CHARS:
            fail(f"piece {i + 1} holds {units} units")
        lines = piece.split("\n")
        if lines[0] != f"({i + 1}/{len(pieces)})":
            fail(f"piece {i + 1} begins {lines[0]!r}")
        fences = [k for k, line in enumerate(lines) if line.startswith("```")]
        if len(fences) % 2:
            fail(f"piece {i + 1} leaves a fence open:\n{piece}")
        for a, b in zip(fences[::2], fences[1::2]):
            code.append("\n".join(lines[a + 1:b]) + "\n")
    if "".join(code) != JAVA_CODE:
        fail("the Java code joined from the pieces differs from the answer's")
    if "`max_value`" not in pieces[0] or "**答案**：用泛型类" not in pieces[0]:
        fail(f"the Java answer's prose was not mended:\n{pieces[0][:200]}")


# The model's reply for each request, in order of arrival.
ANSWERS = [
    {"content": "答案一：x = 2"},
    {"content": "答案二：选 B", "delay": 9},
    {"status": 500, "body": "模型繁忙，请稍后再试"},
    {"content": "第四题\n第二行\n第三行"},
    {"content": "并发答案"},
    {"content": "并发答案"},
    {"content": MATH_ANSWER},
    {"content": JAVA_ANSWER},
    {"content": "追问解答：由能量守恒得出"},
    {"content": "追问解答：单位是 m/s"},
] + SHOTS_ANSWERS
FOLLOW_UP_1 = "为什么是 v=√(2gh)？"
FOLLOW_UP_2 = "问速度的单位是什么"
# connected; press 1 answer+confirm; press 2 answer (its hint and confirmation left out: only 7 of
# the allowance remain); press 3 the failure line; press 4 answer refused, then sent late once the
# user writes; the rest
SENDS = [OK] * 5 + [REFUSED, OK]
FAILURE_LINE = "❌ 这次没能得到解答：模型服务暂时出错，请稍后再试（详情见电脑）"


def sends_since(services, mark):
    """The send bodies after the first mark sends."""
    records = [r for r in read_jsonl(services.ilink_rec) if r["target"].endswith("ilink/bot/sendmessage")]
    return [json.loads(r["body"])["msg"] for r in records[mark:]]


def check_follow_ups(services, console, math_sent):
    """The user quotes press 7's answer as WeChat showed it and asks: the model receives the
    picture as sent, that answer and the question, and the reply goes out at once on the
    allowance the quote opened. Then "1" asks nothing, and a question by prefix continues the
    same conversation in five turns."""
    requests = read_jsonl(services.model_rec)
    picture = json.loads(requests[6]["body"])["messages"][0]["content"][1]
    mark = len(services.sent_texts())
    context = services.user_writes(FOLLOW_UP_1, quote=math_sent)
    console.wait_for("收到追问：" + FOLLOW_UP_1)
    console.wait_for(DONE, 7)
    messages = json.loads(read_jsonl(services.model_rec)[8]["body"])["messages"]
    roles = [m["role"] for m in messages]
    if roles != ["user", "assistant", "user"]:
        fail(f"the quoted follow-up's request has the turns {roles}")
    if messages[0]["content"][1] != picture:
        fail("the follow-up did not carry press 7's picture as sent")
    if messages[1]["content"] != math_sent:
        fail(f"the follow-up's earlier answer is not the one sent:\n{messages[1]['content']}")
    if not messages[2]["content"].endswith(FOLLOW_UP_1) or messages[2]["content"] == FOLLOW_UP_1:
        fail(f"the follow-up's question is not the instruction and the question: {messages[2]['content']!r}")
    sent = sends_since(services, mark)
    texts = [m["item_list"][0]["text_item"]["text"] for m in sent]
    if texts != ["追问解答：由能量守恒得出", CONFIRM]:
        fail(f"the quoted follow-up sent {texts}")
    if sent[0]["context_token"] != context:
        fail("the follow-up's reply did not go out on the allowance the quote opened")

    # "1" only renews the allowance; a question by prefix asks about the newest task.
    services.user_writes("1")
    services.user_writes(FOLLOW_UP_2)
    console.wait_for(DONE, 8)
    requests = read_jsonl(services.model_rec)
    if len(requests) != 10 or sum(m.startswith("收到追问：") for m in console.messages()) != 2:
        fail(f"the model received {len(requests)} requests: \"1\" asked something, or a follow-up was lost")
    messages = json.loads(requests[9]["body"])["messages"]
    if [m["role"] for m in messages] != ["user", "assistant", "user", "assistant", "user"]:
        fail(f"the second follow-up's request has the turns {[m['role'] for m in messages]}")
    if messages[3]["content"] != "追问解答：由能量守恒得出" or not messages[4]["content"].endswith(FOLLOW_UP_2):
        fail("the second follow-up does not continue the conversation")
    if services.sent_texts()[-2:] != ["追问解答：单位是 m/s", CONFIRM]:
        fail(f"the follow-up by prefix sent {services.sent_texts()[-2:]}")


def press(env):
    subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)


def main():
    stack = Stack()
    try:
        env = stack.start_xvfb()
        services = Services(stack, ANSWERS, SENDS)
        env.update(services.env)
        env.pop("DO_NOT_TRACK", None)
        proc = stack.spawn([KESTOVA], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        console = Console(proc)

        # Login: the QR code decodes to the service's content; the connected message goes out.
        console.wait_for("已就绪：按 ALT+Q")
        console.wait_for("辅助功能（全局热键需要）")
        check_login(console.messages(), services, stack.dir)

        # Press 1: the whole road of one answer.
        mark = len(console.messages())
        press(env)
        console.wait_for(DONE, 1)
        expect_in_order(console.messages(), PRESS_LINES, mark)
        check_delivery(services, "答案一：x = 2")

        # Press 2: a model that answers after 9 s. Its hint is left out, as only 7 of the allowance
        # remain: the phone shows "正在输入" meanwhile, renewed, and ended once the answer came.
        typing_mark = len(services.typing_statuses())
        press(env)
        console.wait_for(DONE, 2, timeout=40)
        texts = services.sent_texts()
        if texts[3:] != ["答案二：选 B"]:
            fail(f"press 2 sent {texts[3:]}")
        wait_until(lambda: services.typing_statuses()[-1:] == [2], "the typing indicator ended")
        typing = services.typing_statuses()[typing_mark:]
        if typing.count(1) < 2 or typing[-1] != 2 or 2 in typing[:-1]:
            fail(f"the typing calls of a 9 s model call: {typing}")

        # Press 3: a model failure gives the failure line, on the phone too.
        press(env)
        console.wait_for("[失败] 模型请求: HTTP 500: 模型服务暂时出错，请稍后再试；服务返回: 模型繁忙，请稍后再试")
        wait_until(lambda: services.sent_texts()[-1:] == [FAILURE_LINE], "the failure line on the phone")

        # Press 4: a refused delivery prints the whole answer in the console and says what to do;
        # the answer waits and goes out once the user writes.
        time.sleep(0.7)
        press(env)
        console.wait_for("答案未丢失，内容如下:")
        console.wait_for("微信暂时拒收：在微信里给机器人发任意一条消息，待发送的 1 条解答会自动补发")
        messages = console.messages()
        i = next(k for k, m in enumerate(messages) if m.startswith("[失败] 微信发送: 微信发送失败 ret=-2"))
        if messages[i + 1:i + 5] != ["答案未丢失，内容如下:", "第四题", "第二行", "第三行"]:
            fail("the answer does not stand in the console:\n" + "\n".join(messages[i:i + 5]))
        services.user_writes()
        console.wait_for("已补发 1 条此前未能送达的解答")
        if services.sent_texts().count("第四题\n第二行\n第三行") != 2:
            fail("the waiting answer was not sent again once the user wrote")

        # Presses 5 and 6, 0.7 s apart: two complete tasks.
        time.sleep(0.7)
        press(env)
        time.sleep(0.7)
        press(env)
        console.wait_for(DONE, 4)
        texts = services.sent_texts()
        # At most one confirmation: extras go only while 8 of the allowance remain.
        if texts.count("并发答案") != 2 or texts.count(CONFIRM) not in (1, 2):
            fail(f"the two overlapping tasks sent {texts[7:]}")
        # Presses 7 and 8, with a new allowance: a math answer arrives as plain symbols, a long
        # Java answer in pieces WeChat shows whole, its code exact.
        services.user_writes()
        time.sleep(1.5)  # the bot's long poll brings the message at once
        mark = len(services.sent_texts())
        press(env)
        console.wait_for(DONE, 5)
        texts = services.sent_texts()[mark:]
        if texts[-1] != CONFIRM:
            fail(f"press 7 sent {texts}")
        check_math(texts[0])
        math_sent = texts[0]
        mark = len(services.sent_texts())
        time.sleep(0.7)
        press(env)
        console.wait_for(DONE, 6)
        texts = services.sent_texts()[mark:]
        # Its pieces leave less than 8 of the allowance: no confirmation after them.
        if CONFIRM in texts or len(texts) < 3:
            fail(f"press 8 sent {len(texts)} messages")
        check_java(texts)
        if len(read_jsonl(services.model_rec)) != 8:
            fail("the model did not receive eight requests")

        # Follow-ups from WeChat, and a message that asks nothing.
        check_follow_ups(services, console, math_sent)

        # Alt+W twice, then Alt+Q: one request with the three pictures in order.
        services.user_writes()
        time.sleep(1.5)
        check_kept_shots(services, console,
                         lambda chord: subprocess.run(["xdotool", "key", chord], env=env, check=True),
                         lambda colour: subprocess.run(["xsetroot", "-solid", colour], env=env, check=True), 8)

        # Usage events reached PostHog.
        check_events(services, 10, 10, ("client_started", "wechat_login_ok", "$exception", "follow_up", "shot_kept"))
        if services.events().count("shot_kept") != 2:
            fail(f"PostHog received {services.events().count('shot_kept')} shot_kept events")
        if services.events().count("follow_up") != 2:
            fail(f"PostHog received {services.events().count('follow_up')} follow_up events")
        check_no_secrets(console.lines, services)
        stack.assert_running()
        print("e2e: login, eight presses, the typing indicator, failures on the console and the phone, delivery, "
              "converted answers, follow-ups by quote and by prefix, two kept shots asked about with a third, and "
              "telemetry as expected")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
