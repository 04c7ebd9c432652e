#!/usr/bin/env python3
"""Hostile and idle players against a running agent, for measuring by hand.

Speaks the player side of the agent's WebSocket port itself (no outside
packages): the opening handshake with the "agent" subprotocol, masked text
frames out, unmasked frames in.

  player_probe.py deep PORT [LEVELS]      SVC 102 and 500 nested LEVELS deep,
                                          then SVC 30: is the agent still there?
  player_probe.py idle PORT COUNT         COUNT players connect and send SVC 30;
                                          prints the answer latencies and keeps
                                          the players connected until stdin ends
  player_probe.py silent PORT             a center and a gateway that accept and
                                          never answer: how long until the
                                          player's init and login fail?
  player_probe.py holdback PORT COUNT BYTES [tls] [--pid PID] [--wait S]
                                          COUNT players each send a message of
                                          BYTES but its last 16 bytes and hold
                                          them back; meanwhile another player
                                          sends a 6 KB SVC 30 every 100 ms and
                                          a new player one every second, each
                                          timed to its answer; ends when every
                                          holder's connection was closed (or S
                                          seconds after they all sent, 45 by
                                          default); with PID, samples that
                                          process's VmRSS throughout
"""
import asyncio
import base64
import json
import os
import ssl
import statistics
import struct
import sys
import time

USER_INFO_ACK = {"SVC": 45, "RESULT": 0, "DATA": {"CHECK": 1}}


class Player:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def connect(cls, port, host="127.0.0.1", timeout=30, tls=False):
        context = None
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, ssl=context), timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: agent\r\n\r\n").encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("handshake refused: " + head.decode(errors="replace"))
        return cls(reader, writer)

    async def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        header = _frame_head(n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else _mask_fast(payload, mask)
        self.writer.write(header + mask + masked)
        await self.writer.drain()

    async def read_message(self, timeout=30):
        while True:
            b0, b1 = await asyncio.wait_for(self.reader.readexactly(2), timeout)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", await self.reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
            data = await self.reader.readexactly(n)
            opcode = b0 & 0x0F
            if opcode == 0x9:  # ping: answer it
                self.writer.write(struct.pack("!BB", 0x8A, 0x80 | len(data)) + b"\0\0\0\0" + data)
                continue
            if opcode == 0x8:
                raise ConnectionError("closed by the agent")
            if opcode in (0x1, 0x2):
                return opcode, data

    async def request_user_info(self, uid, timeout=30):
        begun = time.monotonic()
        await self.send_text(json.dumps({"SVC": 30, "DATA": {"UID": uid}}))
        while True:
            opcode, data = await self.read_message(timeout)
            if opcode == 0x1 and json.loads(data) == USER_INFO_ACK:
                return time.monotonic() - begun

    def close(self):
        self.writer.close()


def _frame_head(n):
    """A masked text frame's head for n payload bytes, in the shortest form
    (the agent refuses any other)."""
    if n < 126:
        return struct.pack("!BB", 0x81, 0x80 | n)
    if n < 65536:
        return struct.pack("!BBH", 0x81, 0x80 | 126, n)
    return struct.pack("!BBQ", 0x81, 0x80 | 127, n)


def _mask_fast(payload, mask):
    whole = (mask * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(whole, "big")).to_bytes(len(payload), "big")


async def deep(port, levels):
    for svc in (102, 500):
        p = await Player.connect(port)
        text = '{"SVC":%d,"DATA":{"n":%s%s}}' % (svc, "[" * levels, "]" * levels)
        await p.send_text(text)
        latency = await p.request_user_info("after-deep")
        print(f"SVC {svc}, {levels} levels ({len(text)} bytes): the next request answered in {latency * 1000:.1f} ms")
        p.close()


async def idle(port, count):
    """Players arrive 50 at a time; each sends SVC 30 once its handshake is
    done, as a page does. Then all of them at once send it again."""
    players = []
    latencies = []

    async def arrive(i):
        p = await Player.connect(port)
        latencies.append(await p.request_user_info(f"idle{i}"))
        return p

    begun = time.monotonic()
    for i in range(0, count, 50):
        players.extend(await asyncio.gather(*(arrive(j) for j in range(i, min(count, i + 50)))))
    connected = time.monotonic() - begun
    _report(f"{count} players arriving 50 at a time ({connected:.2f} s in all)", latencies)
    burst = await asyncio.gather(*(p.request_user_info(f"again{i}") for i, p in enumerate(players)))
    _report(f"all {count} asking at the same instant", list(burst))
    # Keep them connected (answering pings) until told to stop.
    loop = asyncio.get_running_loop()
    stop = loop.run_in_executor(None, sys.stdin.read)
    pumps = [asyncio.ensure_future(_drain(p)) for p in players]
    await stop
    for t in pumps:
        t.cancel()
    for p in players:
        p.close()


async def silent(port):
    held = []

    async def accept(reader, writer):
        held.append(writer)  # accepts, reads nothing, says nothing

    server = await asyncio.start_server(accept, "127.0.0.1", 0)
    quiet = server.sockets[0].getsockname()[1]
    center = {"APPDATA": "app", "BJID": "bj01", "BNO": 1234, "CIP": "127.0.0.1", "CPORT": quiet, "GUID": "g",
              "JOINLOG": "log", "PARENTBNO": 0, "PASSWORD": "", "QUALITY": 2, "SCRAPBJ": False, "SETBPS": 0,
              "SIP": 0, "SPORT": 0, "SPROTOCOL": 0, "SSBUF": 3, "TICKET": "tk", "TICKETLEN": 2}
    gateway = {"broadno": 1234, "BJID": "bj01", "JOINLOG": "log", "addinfo": "", "category": "", "center_ip": "",
               "center_port": 0, "cli_type": 0, "cookie": "", "fanticket": "", "gate_ip": "127.0.0.1",
               "gate_port": quiet, "guid": "g", "update_info": 0}
    # The gateway's login (SVC 40) is answered under SVC 41.
    for svc, answer, data in ((4, 4, center), (40, 41, gateway)):
        p = await Player.connect(port)
        begun = time.monotonic()
        await p.send_text(json.dumps({"SVC": svc, "DATA": data}))
        while True:
            opcode, text = await p.read_message(timeout=30)
            if opcode == 0x1 and json.loads(text).get("SVC") == answer:
                break
        print(f"silent {'center' if svc == 4 else 'gateway'}: SVC {svc} answered (SVC {answer}) after "
              f"{time.monotonic() - begun:.2f} s: {text.decode()}", flush=True)
        p.close()
    server.close()


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _beside(port, tls, stop, out):
    """Another player and newcomers, in a process of their own so that the
    holders' writes never delay their clock: (kind, seconds or None) per
    request, None when unanswered within 10 s."""
    uid = "u" * 6000

    async def run():
        steady = await Player.connect(port, tls=tls)
        last_new = 0.0
        while not stop.is_set():
            try:
                out.put(("steady", await steady.request_user_info(uid, timeout=10)))
            except (asyncio.TimeoutError, ConnectionError, OSError):
                out.put(("steady", None))
                steady = await Player.connect(port, tls=tls)
            if time.monotonic() - last_new >= 1.0:
                last_new = time.monotonic()
                try:
                    fresh = await Player.connect(port, tls=tls)
                    out.put(("new", await fresh.request_user_info(uid, timeout=10)))
                    fresh.close()
                except (asyncio.TimeoutError, ConnectionError, OSError):
                    out.put(("new", None))
            await asyncio.sleep(0.1)
        steady.close()

    asyncio.run(run())


async def holdback(port, count, size, tls, pid, wait):
    import multiprocessing
    import threading
    kept = 16
    chunk = b"a" * (256 << 10)
    rss = {"before": _rss_kib(pid) if pid else 0, "peak": 0}
    sampling = True

    def sample():
        while sampling:
            rss["peak"] = max(rss["peak"], _rss_kib(pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    if pid:
        sampler.start()
    stop = multiprocessing.Event()
    answers = multiprocessing.Queue()
    beside = multiprocessing.Process(target=_beside, args=(port, tls, stop, answers))
    beside.start()
    await asyncio.sleep(1.0)  # the steady player is in before the holders come

    sent_at = [None] * count
    closed_at = [None] * count

    async def one(i):
        p = await Player.connect(port, tls=tls)
        # One text frame, masked with a zero key: the payload goes as it is.
        p.writer.write(_frame_head(size) + b"\0\0\0\0")
        left = size - kept
        try:
            while left > 0:
                n = min(left, len(chunk))
                p.writer.write(chunk[:n])
                left -= n
                await p.writer.drain()
            sent_at[i] = time.monotonic()
            # Held back: nothing more is sent; the agent's end is awaited.
            while await p.reader.read(65536):
                pass
        except (ConnectionError, OSError):
            pass
        closed_at[i] = time.monotonic()

    begun = time.monotonic()
    tasks = []
    for i in range(0, count, 50):
        conns = [asyncio.ensure_future(one(j)) for j in range(i, min(count, i + 50))]
        tasks.extend(conns)
        await asyncio.sleep(0.05)
    deadline = None
    while True:
        done = sum(1 for t in tasks if t.done())
        if done == count:
            break
        if deadline is None and all(s is not None or c is not None for s, c in zip(sent_at, closed_at)):
            deadline = time.monotonic() + wait
        if deadline is not None and time.monotonic() > deadline:
            break
        if time.monotonic() - begun > 120 + wait:
            break
        await asyncio.sleep(0.1)
    stop.set()
    beside.join(30)
    sampling = False
    if pid:
        sampler.join()
    got = {"steady": [], "new": []}
    while not answers.empty():
        kind, latency = answers.get()
        got[kind].append(latency)
    for t in tasks:
        t.cancel()

    sent = [s - begun for s in sent_at if s is not None]
    # From a holder's last byte to its end; a holder still sending when it
    # was ended counts from its end alone (0).
    lasted = sorted((c - (s if s is not None else c)) for s, c in zip(sent_at, closed_at) if c is not None)
    print(f"holders {count} x {size} bytes (all but the last {kept}): "
          f"{len(sent)} sent all of it (last after {max(sent) if sent else 0:.1f} s), "
          f"{sum(1 for c in closed_at if c is not None)} ended by the agent, "
          f"last byte to end: min {lasted[0] if lasted else 0:.1f} s, median "
          f"{lasted[len(lasted) // 2] if lasted else 0:.1f} s, max {lasted[-1] if lasted else 0:.1f} s", flush=True)
    for kind in ("steady", "new"):
        values = got[kind]
        answered = sorted(v for v in values if v is not None)
        over = sum(1 for v in values if v is None or v > 0.1)
        print(f"  6 KB SVC 30 from {'another player' if kind == 'steady' else 'a new player'}: {len(values)} sent, "
              f"{len(answered)} answered, over 100 ms {over}, "
              f"median {statistics.median(answered) * 1000 if answered else 0:.1f} ms, "
              f"max {answered[-1] * 1000 if answered else 0:.1f} ms", flush=True)
    if pid:
        print(f"  agent VmRSS {rss['before']} KiB before, peak {rss['peak']} KiB "
              f"(+{(rss['peak'] - rss['before']) / 1024:.1f} MiB)", flush=True)


def _report(what, latencies):
    latencies.sort()
    print(f"{what}: SVC 30 answered {len(latencies)}; median {statistics.median(latencies) * 1000:.1f} ms, "
          f"p95 {latencies[int(0.95 * len(latencies)) - 1] * 1000:.1f} ms, max {latencies[-1] * 1000:.1f} ms", flush=True)


async def _drain(p):
    try:
        while True:
            await p.read_message(timeout=None)
    except Exception:
        pass


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "deep":
        asyncio.run(deep(port, int(sys.argv[3]) if len(sys.argv) > 3 else 100_000))
    elif what == "silent":
        asyncio.run(silent(port))
    elif what == "idle":
        asyncio.run(idle(port, int(sys.argv[3])))
    elif what == "holdback":
        rest = sys.argv[5:]
        option = lambda name, default: type(default)(rest[rest.index(name) + 1]) if name in rest else default
        asyncio.run(holdback(port, int(sys.argv[3]), int(sys.argv[4]), "tls" in rest, option("--pid", 0),
                             option("--wait", 45.0)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
