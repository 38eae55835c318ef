"""Quick presses against a fake iLink service that plays by the real service's rules (ten messages
per user message, refused bursts, held long polls):

  0. the login asks for the digits the phone shows: a wrong code asks again, the right one links;
  1. twelve presses with a message of the user after the 6th and another after the 12th;
  2. twelve more without a message of the user, so that answers wait; the service delivers the
     user's last message again (with its message_id, then without), which sends nothing; then
     the user writes once, in a batch with a lone surrogate and a byte that is no UTF-8;
  3. the service ends the session: a new QR code and its digits, the link renewed in place (a
     `wechat_relinked` event), and the next press's answer goes out on it;
  4. the service times out the sends alone (-14 while the update poll stays healthy): the answer
     waits without a new QR code and goes out once the user writes;
  5. the service holds a send while the user writes, then refuses it: the message the user wrote
     counts for that send, and the answer goes out with no failure line.

Every answer reaches the service, accepted, in press order, none twice, and the service refuses
nothing. Prints what it measured.

With --before, runs only the first part and reports what the service accepted and refused
without judging it, for a kestova of an older commit (KESTOVA_E2E_BIN=...)."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (E2E_BIN, Console, Services, Stack, check_events, check_no_secrets, fail, ilink_control,  # noqa: E402
                     read_jsonl, sent_texts, wait_until)

PRESSES = 12
PAIR_CODE = "482913"
ASK_CODE = "请输入手机微信上显示的数字，然后按回车"
ASK_AGAIN = "数字不正确，请重新输入手机微信上显示的数字，然后按回车"
ANSWERS = [{"content": f"第 {n} 题的答案：选 {'ABCD'[n % 4]}"} for n in range(1, 2 * PRESSES + 4)]


def answer_number(text):
    """The press an accepted text answers (its keep-writing line aside), or None."""
    m = re.match(r"第 (\d+) 题的答案", text)
    return int(m.group(1)) if m else None


def main():
    stack = Stack()
    try:
        env = stack.start_xvfb(1280, 800, image=None)
        services = Services(stack, ANSWERS, None, pair_code=PAIR_CODE)
        env.update(services.env)
        env.pop("DO_NOT_TRACK", None)
        proc = stack.spawn([E2E_BIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        console = Console(proc)

        def type_line(text):
            proc.stdin.write(text.encode() + b"\n")
            proc.stdin.flush()

        # 0. The phone shows digits: a wrong code asks again, the right one completes the login.
        console.wait_for(ASK_CODE, timeout=60)
        type_line("000000")
        console.wait_for(ASK_AGAIN, timeout=30)
        type_line(" 482 913 ")
        console.wait_for("已就绪：按 ALT+Q", timeout=60)
        polls = services.status_polls()
        if not polls[-1].endswith("&verify_code=" + PAIR_CODE) or sum("verify_code=" in p for p in polls) != 2:
            fail(f"the status polls were {polls}")

        def answers():
            return [a for a in map(answer_number, services.ilink_state()["accepted"]) if a is not None]

        def press():
            time.sleep(0.7)
            subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)

        def settle(count):
            wait_until(lambda: len(answers()) >= count, f"{count} answers accepted by the service", timeout=120)
            time.sleep(1.5)  # nothing more may follow: an answer twice would show now
            got = answers()
            if got != list(range(1, count + 1)):
                fail(f"the service accepted the answers {got}")
            state = services.ilink_state()
            if state["refused"]:
                fail(f"the service refused sends: {state['refused']}")
            return state

        # 1. The user writes after the 6th and after the 12th press.
        for n in range(1, PRESSES + 1):
            press()
            if n in (6, 12):
                services.user_writes()
        if "--before" in sys.argv:
            time.sleep(30)  # whatever is still to come
            state = services.ilink_state()
            got = answers()
            print(f"e2e_link --before: {len(set(got))} of {PRESSES} answers accepted ({got}), "
                  f"{len(state['accepted'])} sends accepted, refused {state['refused']}")
            return
        state = settle(PRESSES)
        first_sends = len(state["accepted"])
        first_late = sum(int(m.split()[1]) for m in console.messages() if m.startswith("已补发 "))

        # 2. Twelve more presses without a message of the user: answers past the allowance wait.
        for _ in range(PRESSES):
            press()
        console.wait_for("待发送的", timeout=60)
        wait_until(lambda: len(answers()) < 2 * PRESSES and console.messages().count("[完成] 已发送至微信") +
                   sum(m.startswith("[失败] 微信发送") for m in console.messages()) >= 2 * PRESSES,
                   "every task of the second twelve to end", timeout=120)
        # Copies of the user's last message: a bot that took them for new messages would send the
        # waiting answers on an allowance the service does not give, and the service would refuse.
        late_lines = sum(m.startswith("已补发 ") for m in console.messages())
        services.writes_again(with_id=True)
        services.writes_again(with_id=False)
        time.sleep(2)
        if sum(m.startswith("已补发 ") for m in console.messages()) != late_lines or services.ilink_state()["refused"]:
            fail(f"copies of the user's message sent waiting answers: refused {services.ilink_state()['refused']}")
        waiting = 2 * PRESSES - len(answers())
        wrote = time.time()
        services.writes_bad_text()
        console.wait_for("已补发 ", late_lines + 1, timeout=60)
        state = settle(2 * PRESSES)
        last_late = max(t for line, t in zip(console.lines, console.times) if "已补发 " in line)

        # 3. The session expires: renewed in place; the next answer goes out on the new link.
        services.expire()
        console.wait_for("微信会话已过期，请重新扫码连接", timeout=30)
        console.wait_for(ASK_CODE, 2, timeout=30)  # the renewal's code asks for digits too
        type_line(PAIR_CODE)
        console.wait_for("已获得发送权限，就绪。", 2, timeout=60)
        press()
        settle(2 * PRESSES + 1)
        check_events(services, 2 * PRESSES + 1, None, ("wechat_relinked",))

        # 4. Sends alone time out: no new code; the user's next message is enough.
        codes = console.messages().count("微信登录成功。")
        ilink_control("expire_sends", {})
        press()
        console.wait_for("微信会话已超时：", timeout=30)
        services.user_writes()
        wait_until(lambda: len(answers()) >= 2 * PRESSES + 2, "the timed-out answer after the user wrote", timeout=30)
        if console.messages().count("微信登录成功。") != codes:
            fail("a send's time-out asked for a new QR code")
        if services.ilink_state()["refused"] != {"expired": 1}:
            fail(f"the service refused {services.ilink_state()['refused']}")

        # 5. A send held while the user writes, then refused: the user's message counts for it.
        failures = sum(m.startswith("[失败] 微信发送") for m in console.messages())
        ilink_control("hold_next_send", {})
        sends = len(sent_texts(read_jsonl(services.ilink_rec)))
        press()
        wait_until(lambda: len(sent_texts(read_jsonl(services.ilink_rec))) > sends, "the held send", timeout=30)
        services.user_writes()
        wait_until(lambda: len(answers()) >= 2 * PRESSES + 3, "the held answer after the user wrote", timeout=30)
        if sum(m.startswith("[失败] 微信发送") for m in console.messages()) != failures:
            fail("the held send's refusal was shown although the user had written")
        got = answers()
        if got != list(range(1, 2 * PRESSES + 4)):
            fail(f"the service accepted the answers {got}")

        def kinds(texts):
            return {"hints": sum(t.startswith("🤔") for t in texts),
                    "confirmations": sum(t == "✅ 解答已送达" for t in texts),
                    "keep-writing": sum("回复任意消息" in t for t in texts)}
        print("e2e_link: 0. a pair-code login: a wrong code asked again, the right one linked")
        print(f"e2e_link: 1. {PRESSES} presses, user writes after the 6th and the 12th: {PRESSES - first_late} "
              f"answers on time, {first_late} late, {first_sends} sends accepted "
              f"{kinds(state['accepted'][:first_sends])}, 0 refused")
        print(f"e2e_link: 2. {PRESSES} more presses without a message: {PRESSES - waiting} on time, {waiting} waited; "
              f"the last late answer went out {last_late - wrote:.1f} s after the user wrote; "
              f"{len(state['accepted']) - first_sends} sends accepted {kinds(state['accepted'][first_sends:])}, "
              f"0 refused")
        print("e2e_link: 3. the expired session was renewed in place, its code's digits typed, and the next answer "
              "went out on it")
        print("e2e_link: 4. a send's time-out waited for the user's next message, without a new code")
        print("e2e_link: 5. a refusal of a send held while the user wrote was not shown; the answer went out")
        check_no_secrets(console.lines, services)
        stack.assert_running()
    finally:
        stack.close()


if __name__ == "__main__":
    main()
