"""The whole program under Wine against the fake services, run by win_e2e.sh once Wine, the
screen and the fixture are in place: login by QR code and the digits the phone shows, typed into
the console window, Alt+Q, the picture the model receives, what WeChat receives (a failure line
and the typing indicator included), the console and the usage events."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import (DONE, PRESS_LINES, READY, SHOTS_ANSWERS, Services, Stack, check_delivery, check_events,
                     check_kept_shots, check_login, check_no_secrets, expect_in_order, fail, wait_until, without_stamps)

QUICK = 8  # presses after the first, more than the allowance leaves room for
PAIR_CODE = "731946"
ASK_CODE = "请输入手机微信上显示的数字，然后按回车"


def short(n):
    return f"第 {n} 题：选 {'ABCD'[n % 4]}"


def answers(services):
    """The answers the service accepted, in order (the keep-writing line taken off)."""
    accepted = services.ilink_state()["accepted"]
    return [t.split("\n\n（回复任意消息")[0] for t in accepted if t.startswith(("答案：", "第 "))]


def waited(console):
    """How many answers the console says were sent late."""
    return sum(int(m.split()[1]) for m in console.messages() if m.startswith("已补发 "))


WINE_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "wine.sh")
TITLE = "kestova-e2e"
ANSWER = "答案：接雨水用双指针，时间复杂度 O(n)，选 B"
BAD_KEY = {"status": 401, "body": '{"error": {"message": "Incorrect API key provided", "code": "invalid_api_key"}}'}
FAILURE_LINE = "❌ 这次没能得到解答：API Key 无效或已过期，请检查 VLM_API_KEY（详情见电脑）"


def wine_sh(function, *args, env=None):
    """Runs a helper of lib/wine.sh (within the Wine set-up of win_e2e.sh) and returns its output."""
    out = subprocess.run(["bash", "-c", 'source "$0"; "$@"', WINE_SH, function, *args], env=env,
                         stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        fail(f"{function} {' '.join(args)} failed")
    return out.stdout


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


class WineConsole:
    """What the console window of kestova.exe shows, row by row, read afresh on each wait."""

    def __init__(self):
        self.lines = []

    def read(self):
        # The rows up to the cursor's, which is empty after a line break.
        self.lines = wine_sh("wine_probe", "console-text", "kestova.exe").rstrip("\n").splitlines()
        return self.lines

    def messages(self):
        return without_stamps(self.lines)

    def wait_for(self, text, count=1, timeout=30):
        try:
            wait_until(lambda: sum(text in line for line in self.read()) >= count, f"{text!r} x{count}", timeout)
        except AssertionError:
            fail(f"console never showed {text!r} x{count}; it shows:\n" + "\n".join(self.lines))


def main():
    stack = Stack()
    try:
        replies = ([{"content": ANSWER}] + [{"content": short(n)} for n in range(2, 2 + QUICK)] + SHOTS_ANSWERS +
                   [BAD_KEY])
        services = Services(stack, replies, None, pair_code=PAIR_CODE)
        env = dict(os.environ, **services.env)
        env.pop("DO_NOT_TRACK", None)
        wine_sh("wine_console", TITLE, os.environ["KESTOVA_EXE"], env=env)
        stack.spawn(["wine", "notepad"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        console = WineConsole()

        def type_line(text):
            """Types text and Enter into the console window's input, as the keyboard does."""
            # NOTE: keys sent through X (xdotool's windowfocus and type) never reached the console
            # window's input here; the probe writes them into the console's input buffer instead.
            if wine_sh("wine_probe", "console-type", "kestova.exe", text).strip() != "typed":
                fail("the keys could not be typed into the console")

        # Login: the phone shows digits, typed into the console; the QR code as the console window
        # shows it decodes to the service's content.
        console.wait_for(ASK_CODE, timeout=90)
        type_line(PAIR_CODE)
        console.wait_for(READY, timeout=90)
        if not services.status_polls()[-1].endswith("&verify_code=" + PAIR_CODE):
            fail(f"the status polls were {services.status_polls()}")
        check_login(console.messages(), services, stack.dir)
        wait_until(lambda: wine_sh("wine_probe", "window-state", TITLE).strip() == "iconic", "the console minimised")

        # NOTE: with no window manager, Wine leaves a minimised window mapped where it stood; the
        # console and Notepad go to the right half so that the left half shows the fixture alone.
        xdotool("windowmove", wine_sh("wine_x_window", TITLE, "10").strip(), "2400", "1400")
        notepad = wine_sh("wine_x_window", "Notepad", "30").strip()
        xdotool("windowsize", notepad, "800", "600", "windowmove", notepad, "2400", "200")
        xdotool("mousemove", "960", "1080")

        # Alt+Q while a Wine window has the focus: the whole road of one answer.
        mark = len(console.messages())
        xdotool("windowfocus", "--sync", notepad)
        xdotool("key", "alt+q")
        console.wait_for(DONE, timeout=30)
        expect_in_order(console.messages(), PRESS_LINES, mark)
        check_delivery(services, ANSWER)

        # Quick presses past the allowance: the answers that do not fit wait, and go out in press
        # order once the user writes; the service refuses nothing.
        for _ in range(QUICK):
            time.sleep(0.7)
            xdotool("key", "alt+q")
        console.wait_for("待发送的", timeout=90)
        wait_until(lambda: len([m for m in console.read() if DONE in m or "[失败] 微信发送" in m]) >= 1 + QUICK,
                   "every quick press to end", timeout=120)
        services.user_writes()
        console.wait_for("已补发 ", timeout=60)
        expected = [ANSWER] + [short(n) for n in range(2, 2 + QUICK)]
        wait_until(lambda: answers(services) == expected, "every answer at the service in press order", timeout=60)
        if services.ilink_state()["refused"]:
            fail(f"the service refused sends: {services.ilink_state()['refused']}")

        # An expired session: a new QR code in the console, the link renewed in place, and the
        # next answer goes out on it.
        services.expire()
        console.wait_for("微信会话已过期，请重新扫码连接", timeout=60)
        console.wait_for(ASK_CODE, 2, timeout=60)
        type_line(PAIR_CODE)
        console.wait_for("已获得发送权限，就绪。", 2, timeout=90)

        # Alt+W twice, then Alt+Q: one request with the three pictures in order.
        services.user_writes()
        time.sleep(1.5)
        done = sum(DONE in line for line in console.read())
        check_kept_shots(services, console, lambda chord: xdotool("key", chord),
                         lambda colour: subprocess.run(["xsetroot", "-solid", colour], check=True), done)

        # A model that refuses the key: the failure line on the phone, in the room of the answer;
        # the typing indicator showed and ended around each model call. A pause first, so that the
        # press is not within the debounce of the one before.
        time.sleep(1.0)
        xdotool("key", "alt+q")
        console.wait_for("[失败] 模型请求: HTTP 401", timeout=60)
        wait_until(lambda: services.ilink_state()["accepted"][-1:] == [FAILURE_LINE], "the failure line on the phone")
        # The indicator's end goes out on its own thread, moments after the line.
        ended = lambda: services.ilink_state()["typing"][-1:] == [2] and not services.ilink_state()["typing_shown"]
        wait_until(ended, "the typing indicator ended", timeout=10)
        typing = services.ilink_state()["typing"]
        if typing.count(2) < 2:
            fail(f"the typing calls: {typing}")
        check_events(services, 4 + QUICK, 3 + QUICK - waited(console), ("client_started", "wechat_login_ok",
                                                                         "wechat_relinked", "shot_kept"))
        check_no_secrets(console.lines, services)
        print(f"win_e2e: login with the phone's digits typed into the console, Alt+Q, capture, delivery, "
              f"{QUICK} quick presses past the allowance ({waited(console)} waited), renewal, two kept shots asked "
              "about with a third, a failure line on the phone, the typing calls and telemetry as expected under Wine")
    finally:
        stack.close()


if __name__ == "__main__":
    main()
