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
  player_probe.py holdback PORT COUNT MIB [tls]
                                          COUNT players each send a MIB MiB
                                          message but its last bytes and hold
                                          them back; then another player asks
                                          SVC 30; all stay until stdin ends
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
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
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


async def holdback(port, count, mib, tls):
    size = int(mib * (1 << 20))
    kept = 16
    chunk = b"a" * (256 << 10)

    async def one():
        p = await Player.connect(port, tls=tls)
        # One text frame, masked with a zero key: the payload goes as it is.
        p.writer.write(struct.pack("!BBQ", 0x81, 0x80 | 127, size) + b"\0\0\0\0")
        left = size - kept
        try:
            while left > 0:
                n = min(left, len(chunk))
                p.writer.write(chunk[:n])
                left -= n
                await asyncio.wait_for(p.writer.drain(), 30)
            return p, True
        except asyncio.TimeoutError:
            return p, False

    begun = time.monotonic()
    players = await asyncio.gather(*(one() for _ in range(count)))
    out = sum(1 for _, whole in players if whole)
    print(f"{count} players sent {mib} MiB messages but their last {kept} bytes in {time.monotonic() - begun:.1f} s: "
          f"{out} got all of it out, {count - out} were held back by TCP", flush=True)
    beside = await Player.connect(port, tls=tls)
    try:
        latency = await beside.request_user_info("beside", timeout=30)
        print(f"a player beside them: SVC 30 answered in {latency * 1000:.1f} ms", flush=True)
    except asyncio.TimeoutError:
        print("a player beside them: SVC 30 not answered within 30 s", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    for p, _ in players:
        p.close()
    beside.close()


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
        asyncio.run(holdback(port, int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:] == ["tls"]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
