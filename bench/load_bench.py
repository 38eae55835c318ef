#!/usr/bin/python3
"""Load: many accepted presses while a slow model keeps many tasks in flight at once.

Runs the end-to-end kestova on a 3840x2160 Xvfb screen against the fake services, presses Alt+Q
PRESSES times, each DELAY seconds after the previous one was accepted, while the fake model
answers each request after MODEL_S seconds (100 presses about 0.62 s apart with a 10 s model keep
about 16 tasks running together), then checks:
  - every press was accepted and every answer delivered (console, fake iLink);
  - kestova is still running;
  - once the tasks have ended, no thread is left behind (thread count back to the value before
    the presses) and resident memory is back within 2 MB of its value before the presses;
  - neither the API key nor the bot token shows in the console.
Prints one JSON line of figures; exits with status 1 when a check fails. The fake iLink service's
allowance is lifted; its other rules hold, so the answers leave one a second.

Needs build/linux/app/e2e/kestova (the linux preset's kestova-e2e) and the fakes of build/linux;
KESTOVA_E2E_BIN picks another kestova for the fake's port (build/asan/app/e2e/kestova).
Usage: bench/load_bench.py [PRESSES [DELAY [MODEL_S]]]   (defaults 100 0.62 10)
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from e2e_lib import API_KEY, E2E_BIN, ILINK_PORT, Console, Stack, read_jsonl, sent_texts  # noqa: E402

ANSWER = "测试解答：42"
BOT_TOKEN = "fakebot0001@im.bot:0600a1b2c3d4e5f6"  # what the fake iLink service hands out
RSS_SLACK_KB = 2048


def status(pid):
    """VmRSS and VmHWM in kB and the thread count of a process."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "Threads"):
                out[name] = int(value.split()[0])
    return out


def settle(pid, threads, seconds=20):
    """Waits until the thread count is back to threads (or seconds pass); returns the status."""
    deadline = time.time() + seconds
    while True:
        now = status(pid)
        if now["Threads"] <= threads or time.time() > deadline:
            return now
        time.sleep(0.2)


def main():
    presses = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.62
    model_s = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    stack = Stack()
    try:
        env = stack.start_xvfb()
        ilink_rec = os.path.join(stack.dir, "ilink.rec")
        # A user who writes often enough that the allowance never runs out: the load is the
        # point here, not the allowance (tests/system/e2e_link.py runs into it).
        scenario = os.path.join(stack.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"service": {"allowance": 1000000}}, f)
        stack.start_fake("fake_ilink", ["--scenario", scenario, "--record", ilink_rec, "--port", str(ILINK_PORT)])
        model_port = stack.start_fake("fake_model", ["--delay", str(model_s), "--content", ANSWER])
        env.update(VLM_BASE_URL=f"http://127.0.0.1:{model_port}/v1", VLM_API_KEY=API_KEY, DO_NOT_TRACK="1")
        proc = stack.spawn([E2E_BIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        console = Console(proc)
        console.wait_for("已就绪：按 ALT+Q", timeout=60)
        time.sleep(1.0)
        idle = status(proc.pid)

        # One press first, so that what the first task sets up for good (the X11 connection of
        # the capture, the HTTP client's state) counts as before.
        subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)
        console.wait_for("[完成] 已发送至微信", 1, timeout=60)
        settle(proc.pid, idle["Threads"])
        time.sleep(1.0)
        before = status(proc.pid)

        peak_threads = [before["Threads"]]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    peak_threads[0] = max(peak_threads[0], status(proc.pid)["Threads"])
                except OSError:
                    return
                time.sleep(0.1)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        start = time.time()
        for n in range(presses):
            # Each press goes out DELAY after the previous one was seen accepted, so that none
            # falls under the debounce however late the X server delivers it.
            subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)
            console.wait_for("热键触发，开始截图…", n + 2, timeout=30)
            with console.cv:
                accepted_at = console.times[max(i for i, line in enumerate(console.lines) if "热键触发" in line)]
            time.sleep(max(0.0, accepted_at + delay - time.time()))
        pressed_s = time.time() - start
        # The sends leave one a second, so the last answers wait their turn.
        console.wait_for("[完成] 已发送至微信", presses + 1, timeout=model_s + 2 * presses + 120)
        done_s = time.time() - start
        sampling.set()
        sampler.join()
        settle(proc.pid, before["Threads"])
        time.sleep(2.0)
        after = status(proc.pid)

        messages = console.messages()
        accepted = sum(m == "热键触发，开始截图…" for m in messages) - 1
        delivered = sum(m == "[完成] 已发送至微信" for m in messages) - 1
        failures = [m for m in messages if m.startswith("[失败]")]
        answers = sent_texts(read_jsonl(ilink_rec)).count(ANSWER) - 1
        figures = {
            "presses": presses,
            "press_spacing_s": delay,
            "model_s": model_s,
            "accepted": accepted,
            "delivered": delivered,
            "answers_at_wechat": answers,
            "failures": len(failures),
            "presses_took_s": round(pressed_s, 1),
            "all_done_after_s": round(done_s, 1),
            "threads_idle": idle["Threads"],
            "threads_before": before["Threads"],
            "threads_peak": peak_threads[0],
            "threads_after": after["Threads"],
            "rss_idle_mb": round(idle["VmRSS"] / 1024, 1),
            "rss_before_mb": round(before["VmRSS"] / 1024, 1),
            "rss_peak_mb": round(after["VmHWM"] / 1024, 1),
            "rss_after_mb": round(after["VmRSS"] / 1024, 1),
            "rss_after_minus_before_mb": round((after["VmRSS"] - before["VmRSS"]) / 1024, 2),
        }
        print(json.dumps(figures))
        problems = []
        if accepted != presses or delivered != presses or answers != presses or failures:
            problems.append(f"accepted {accepted}, delivered {delivered}, at WeChat {answers}, failures {failures[:3]}")
        shown = "\n".join(console.lines)
        for secret in (API_KEY, BOT_TOKEN):
            if secret in shown:
                problems.append(f"a secret shows in the console: {secret}")
        if proc.poll() is not None:
            problems.append(f"kestova ended with status {proc.returncode}")
        if after["Threads"] != before["Threads"]:
            problems.append(f"threads {before['Threads']} before, {after['Threads']} after")
        if after["VmRSS"] - before["VmRSS"] > RSS_SLACK_KB:
            problems.append(f"resident memory {before['VmRSS']} kB before, {after['VmRSS']} kB after")
        for p in problems:
            print("load_bench: " + p, file=sys.stderr)
        return 1 if problems else 0
    finally:
        stack.close()


if __name__ == "__main__":
    sys.exit(main())
