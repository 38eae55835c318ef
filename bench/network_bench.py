#!/usr/bin/python3
"""The network part of a press, over TLS with a fixed delay each way, side by side for two commits.

Between kestova and the fakes stand two relays per service: a delay relay (every byte, the TLS
handshake included, reaches the other side DELAY ms later, each way: one round trip costs twice
DELAY) and a TLS terminator with a test certificate, made here by openssl for 127.0.0.1 and trusted
only by the builds this script makes (the KESTOVA_EXTRA_CA_FILE build option; the base commit,
which predates that option, gets the same one line of libcurl set-up in its own worktree).

Per press, medians over the presses of each run:
  - press_to_request_ms: the key event to the fake model holding the whole request;
  - answer_to_send_ms: the model's reply reaching kestova (the fake model answers at once, so one
    DELAY after it held the request) to the fake iLink holding the send of the answer;
  - first_press_connections: TCP connections opened to the relays from the first press to the second;
  - model_ and ilink_connections_per_press: connections opened to each relay per press after the
    first (once warm).
Each build runs with DELAY and with 0 ms, alternately, so that both see the same machine load; the
network part of press -> request is the difference between the two.

Usage: bench/network_bench.py [--base REV] [--delay-ms 50] [--presses 8] [--rounds 2] [--idle-close-s S]
(--idle-close-s: the relays close a connection idle that long after a reply, as servers with a
short keep-alive do, so that every press starts cold)
Needs the linux preset's fakes (cmake --build --preset linux). Builds build/bench-tls (this tree)
and build/bench-base (REV, in a worktree under build/), target kestova-e2e.
"""
import argparse
import asyncio
import json
import os
import ssl
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
from e2e_lib import API_KEY, Console, Stack, read_jsonl, wait_until  # noqa: E402

BUILD = os.path.join(SOURCE, "build")
CERTS = os.path.join(BUILD, "bench-tls-certs")
ANSWER = "测试解答：42"


def sh(*args, **kw):
    subprocess.run(args, check=True, **kw)


def make_certificates():
    """A CA and a server certificate for 127.0.0.1 signed by it, made once."""
    ca, key, cert = (os.path.join(CERTS, n) for n in ("ca.pem", "server.key", "server.pem"))
    if os.path.exists(cert):
        return ca, key, cert
    os.makedirs(CERTS, exist_ok=True)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=kestova bench CA",
       "-keyout", os.path.join(CERTS, "ca.key"), "-out", ca, **quiet)
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
       "-out", os.path.join(CERTS, "server.csr"), **quiet)
    ext = os.path.join(CERTS, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    sh("openssl", "x509", "-req", "-in", os.path.join(CERTS, "server.csr"), "-CA", ca, "-CAkey",
       os.path.join(CERTS, "ca.key"), "-CAcreateserial", "-days", "3650", "-extfile", ext, "-out", cert, **quiet)
    return ca, key, cert


def build(source, build_dir, ca):
    sh("cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DKESTOVA_EXTRA_CA_FILE={ca}",
       "-DKESTOVA_BUILD_TESTS=OFF", "-DKESTOVA_BUILD_BENCH=OFF", "-DKESTOVA_BUILD_E2E=ON",
       stdout=subprocess.DEVNULL)
    sh("cmake", "--build", build_dir, "--target", "kestova-e2e", f"-j{os.cpu_count()}", stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "app", "e2e", "kestova")


def base_source(rev, ca):
    """A worktree of rev whose libcurl client also trusts ca, as the option does in this tree."""
    tree = os.path.join(BUILD, "bench-base-src")
    if os.path.exists(tree):
        sh("git", "-C", tree, "checkout", "-q", "--detach", "--force", rev)
    else:
        sh("git", "-C", SOURCE, "worktree", "add", "-q", "--detach", tree, rev)
    path = os.path.join(tree, "platform", "curl", "curl_http.cpp")
    text = open(path).read()
    anchor = "  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);\n"
    if anchor not in text:
        sys.exit(f"network_bench: {rev} has no libcurl set-up to add the test CA to")
    with open(path, "w") as f:
        f.write(text.replace(anchor, anchor + f'  curl_easy_setopt(c, CURLOPT_CAINFO, "{ca}");\n', 1))
    return tree


class Relays:
    """The relays of one run, on an event loop of their own thread."""

    def __init__(self, key, cert, delay_s, idle_close_s=0):
        self.delay = delay_s
        self.idle_close = idle_close_s
        self.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.tls.load_cert_chain(cert, key)
        self.loop = asyncio.new_event_loop()
        self.accepted = {}  # service -> connections accepted by its delay relay
        self.targets = {}  # service -> the fake's port
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def add(self, service):
        """Starts the TLS terminator and the delay relay of a service; returns the relay's port.
        The service's own port is named later, with target."""
        return asyncio.run_coroutine_threadsafe(self._add(service), self.loop).result()

    def target(self, service, port):
        self.targets[service] = port

    async def _add(self, service):
        self.accepted[service] = 0

        async def terminate(reader, writer):
            try:
                up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.targets[service])
                await asyncio.gather(self._pipe(reader, up_writer, 0), self._pipe(up_reader, writer, 0))
            except OSError:
                writer.close()

        terminator = await asyncio.start_server(terminate, "127.0.0.1", 0, ssl=self.tls)
        tls_port = terminator.sockets[0].getsockname()[1]

        async def relay(reader, writer):
            self.accepted[service] += 1
            # The last piece relayed: its time, and whether it went to kestova (a reply).
            last = {"at": self.loop.time(), "reply": False}
            try:
                up_reader, up_writer = await asyncio.open_connection("127.0.0.1", tls_port)
                pipes = asyncio.gather(self._pipe(reader, up_writer, self.delay, last, False),
                                       self._pipe(up_reader, writer, self.delay, last, True))
                if self.idle_close:
                    watch = asyncio.ensure_future(self._close_when_idle(last, writer, up_writer))
                    await pipes
                    watch.cancel()
                else:
                    await pipes
            except OSError:
                writer.close()

        server = await asyncio.start_server(relay, "127.0.0.1", 0)
        return server.sockets[0].getsockname()[1]

    async def _close_when_idle(self, last, writer, up_writer):
        """Closes a connection whose last reply is idle_close old, as servers with a short
        keep-alive do; a request still waiting for its reply (a long poll) keeps it open."""
        while True:
            await asyncio.sleep(0.05)
            if last["reply"] and self.loop.time() - last["at"] > self.idle_close:
                writer.close()
                up_writer.close()
                return

    async def _pipe(self, reader, writer, delay, last=None, reply=False):
        """Copies reader to writer, each piece delay seconds after it came; the end passes on too."""
        queue = asyncio.Queue()

        async def take():
            while True:
                try:
                    data = await reader.read(65536)
                except (OSError, ssl.SSLError):
                    data = b""
                await queue.put((self.loop.time() + delay, data))
                if not data:
                    return

        async def give():
            while True:
                due, data = await queue.get()
                if due > self.loop.time():
                    await asyncio.sleep(due - self.loop.time())
                try:
                    if not data:
                        if writer.can_write_eof():
                            writer.write_eof()
                        else:
                            writer.close()
                        return
                    writer.write(data)
                    await writer.drain()
                    if last is not None:
                        last["at"], last["reply"] = self.loop.time(), reply
                except (OSError, ssl.SSLError, RuntimeError):
                    return

        await asyncio.gather(take(), give())

    def counts(self):
        return dict(self.accepted)


def run(kestova, delay_ms, presses, key, cert, idle_close_s=0):
    stack = Stack()
    relays = Relays(key, cert, delay_ms / 1000.0, idle_close_s)
    try:
        env = stack.start_xvfb()
        model_rec = os.path.join(stack.dir, "model.rec")
        ilink_rec = os.path.join(stack.dir, "ilink.rec")
        model_relay = relays.add("model")
        ilink_relay = relays.add("ilink")
        relays.target("model", stack.start_fake("fake_model", ["--record", model_rec, "--content", ANSWER]))
        # The login names the relay as the address of every later call.
        scenario = write_scenario(os.path.join(stack.dir, "scenario.json"), f"https://127.0.0.1:{ilink_relay}")
        ilink_port = stack.start_fake("fake_ilink", ["--record", ilink_rec, "--port", "0", "--scenario", scenario])
        relays.target("ilink", ilink_port)
        env.update(VLM_BASE_URL=f"https://127.0.0.1:{model_relay}/v1", VLM_API_KEY=API_KEY, DO_NOT_TRACK="1",
                   KESTOVA_ILINK_BASE_URL=f"https://127.0.0.1:{ilink_relay}", no_proxy="127.0.0.1")
        proc = stack.spawn([kestova], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        console = Console(proc)
        console.wait_for("辅助功能（全局热键需要）", timeout=60)
        time.sleep(1.5)  # the connections opened at the start have come and gone
        start = relays.counts()
        press_to_request, answer_to_send = [], []
        for n in range(presses):
            if n == 1:
                before = relays.counts()
            t0 = time.time()
            subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)
            reqs = wait_until(lambda: len(read_jsonl(model_rec)) > n and read_jsonl(model_rec), "a model request")
            press_to_request.append((reqs[n]["received_at"] - t0) * 1000)
            console.wait_for("[完成] 已发送至微信", n + 1, timeout=60)
            sends = [r for r in read_jsonl(ilink_rec) if r["target"].endswith("sendmessage") and ANSWER in
                     json.dumps(json.loads(r["body"]), ensure_ascii=False)]
            sent_at = sends[n]["received_at"]
            # The fake model answers at once; its small reply reaches kestova one delay later.
            answer_to_send.append((sent_at - reqs[n]["received_at"] - delay_ms / 1000.0) * 1000)
            # The user writes back, as users do, so that kestova's count of sends starts again.
            user_writes(ilink_port)
            time.sleep(1.5)
        after = relays.counts()
        warm = presses - 1
        return {
            "first_press_connections": sum(before[k] - start[k] for k in start),
            "model_connections_per_press": round((after["model"] - before["model"]) / warm, 2),
            "ilink_connections_per_press": round((after["ilink"] - before["ilink"]) / warm, 2),
            "press_to_request_ms": round(statistics.median(press_to_request), 1),
            "answer_to_send_ms": round(statistics.median(answer_to_send), 1),
        }
    finally:
        # The relays' loop stays, idle, on its daemon thread until the script ends.
        stack.close()


def user_writes(port):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/fake/user_message", data=json.dumps({"text": "好"}).encode(),
                                 method="POST")
    with urllib.request.urlopen(req, timeout=10) as reply:
        reply.read()


def write_scenario(path, public_url):
    service = {"allowance": 1000}
    if public_url:
        service["public_url"] = public_url
    with open(path, "w") as f:
        json.dump({"service": service}, f)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", default="2e5bdc5", help="the commit to compare with")
    parser.add_argument("--delay-ms", type=int, default=50, help="delay each way (a round trip is twice this)")
    parser.add_argument("--presses", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--idle-close-s", type=float, default=0,
                        help="the relays close a connection whose last reply is this old (0: never), as servers "
                             "with a short keep-alive do: every press then starts without an open connection")
    args = parser.parse_args()
    ca, key, cert = make_certificates()
    builds = {
        "base": build(base_source(args.base, ca), os.path.join(BUILD, "bench-base"), ca),
        "this": build(SOURCE, os.path.join(BUILD, "bench-tls"), ca),
    }
    results = {(name, d): [] for name in builds for d in (0, args.delay_ms)}
    for _ in range(args.rounds):
        for d in (args.delay_ms, 0):
            for name, kestova in builds.items():
                results[(name, d)].append(run(kestova, d, args.presses, key, cert, args.idle_close_s))
    idle = f"servers close idle connections after {args.idle_close_s} s" if args.idle_close_s else "keep-alive"
    print(f"TLS, {args.delay_ms} ms each way ({2 * args.delay_ms} ms round trip), {idle}, {args.presses} presses a "
          f"run, {args.rounds} runs a row; medians over the runs' medians")
    print(f"{'build':6} {'delay':>6} {'press->request':>15} {'answer->send':>13} {'1st press conns':>16} "
          f"{'model conns/press':>18} {'iLink conns/press':>18}")
    rows = {}
    for (name, d), runs in results.items():
        row = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        rows[(name, d)] = row
        print(f"{name:6} {d:>4}ms {row['press_to_request_ms']:>12.1f} ms {row['answer_to_send_ms']:>10.1f} ms "
              f"{row['first_press_connections']:>16} {row['model_connections_per_press']:>18.2f} "
              f"{row['ilink_connections_per_press']:>18.2f}")
    for name in builds:
        part = rows[(name, args.delay_ms)]["press_to_request_ms"] - rows[(name, 0)]["press_to_request_ms"]
        print(f"{name}: network part of press->request {part:.1f} ms "
              f"({part / (2 * args.delay_ms):.2f} round trips)")
    print(json.dumps({f"{n}@{d}": r for (n, d), r in rows.items()}))


if __name__ == "__main__":
    main()
