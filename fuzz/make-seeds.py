#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets added for the gateway, the
integration streaming server, the parent/feature links, the small servers'
replies, crash reports and the lookup replies, from the wire formats as the
agent reads them (all words little-endian unless noted).

Run from the repository root: python3 fuzz/make-seeds.py
Each seed of a byte-stream target starts with one byte that the target uses
to pick the read size; where a target serves several links, one byte that
picks the link comes before it."""

import json
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(folder, name, data):
    path = os.path.join(ROOT, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def i32(v): return struct.pack("<i", v)
def i64(v): return struct.pack("<q", v)
def f32(v): return struct.pack("<f", v)
def f64(v): return struct.pack("<d", v)


def text(s, width):
    b = s.encode()
    return b[:width] + b"\0" * (width - min(len(b), width))


# Read sizes picked by the first byte: 1 + b % 64.
WHOLE = bytes([63])  # 64-byte reads
SMALL = bytes([6])   # 7-byte reads: packets span reads

# ---- gateway: svc, result, length, check = svc ^ result ^ length -----------


def gw(svc, body, result=0):
    return u32(svc) + i32(result) + u32(len(body)) + u32(svc ^ (result & 0xFFFFFFFF) ^ len(body)) + body


def gateway_seeds():
    login = text("viewer01", 26) + i32(30) + i32(1) + i32(3600) + i32(0x0100007F) + i32(0) + text("skin.swf", 65)
    notify = i32(0) + i32(7) + i32(5) + b"hello"
    uinf = i32(1) + i32(0) + b"UINF-TICKET\0"
    solesvr = i32(2) + text("10.1.2.3:8000", 24)
    mode = i32(1) + i32(3600) + i32(0x0100007F) + i32(0)
    adv = i32(1)
    ticket = b"TICKET-0123456789"
    cert = u32(271) + i32(1) + i32(3) + i32(len(ticket) + 28) + ticket + bytes(range(20)) \
        + u32(0x0100007F) + bytes([0x1F, 0x90, 0, 0])
    opening = u32(272) + text("bj01", 26) + bytes(8) + u32(0x0100007F) + bytes([0x1B, 0x58]) + i32(2) + bytes(4)
    closing = u32(0) + bytes(50)
    utc = u32(1700000000)
    packets = {
        "login": gw(994, login), "notify": gw(995, notify), "uinf_ticket": gw(998, uinf),
        "solesvr": gw(999, solesvr), "mode_change": gw(1003, mode), "post_adv": gw(1004, adv),
        "cert_ticket": gw(1045, cert), "opening_noti": gw(1070, opening), "reg_opening_noti": gw(1069, opening),
        "closing_noti": gw(1070, closing), "svr_utc": gw(1079, utc), "error_result": gw(994, login, result=-3),
    }
    for name, packet in packets.items():
        write("gateway_packet", name, WHOLE + packet)
    write("gateway_packet", "session", SMALL + b"".join(packets.values()))
    bad = bytearray(gw(995, notify))
    bad[12] ^= 1
    write("gateway_packet", "bad_check", WHOLE + bytes(bad) + gw(1004, adv))


# ---- integration streaming: service, reserved, length, check ---------------


def iss(svc, body):
    return u32(svc) + u32(0) + u32(len(body)) + u32(svc ^ len(body)) + body


def iss_join():
    body = bytearray(2647)
    body[0:20] = text("271-app-hd-live", 20)
    body[1567:1583] = u32(7) + u32(1280) + u32(720) + f32(30.0)
    body[2619:2639] = u32(3) + u32(2) + u32(16) + u32(44100) + u32(128000)
    return bytes(body)


def iss_frame(frame_no, kind, raw):
    return i32(0) + bytes([ord(kind)]) + bytes(3) + i64(frame_no) + i64(frame_no * 33) + i64(frame_no * 330000) \
        + u32(0) + i32(len(raw)) + raw


def status_record(key, frames):
    return bytes(6) + u32(key) + bytes(8) + struct.pack("<h", frames) + bytes(6) + b"status"


def iss_seeds():
    join = iss(40006, iss_join())
    frames = b"".join(iss(40007, iss_frame(n, "I" if n == 1 else ("A" if n % 3 == 0 else "P"), bytes(range(16 + n))))
                      for n in range(1, 6))
    status = iss(40009, status_record(1, 5))
    write("iss_stream", "join", WHOLE + join)
    write("iss_stream", "frames", WHOLE + frames)
    write("iss_stream", "status", WHOLE + status + iss(40009, status_record(2, 3)))
    write("iss_stream", "push_stop", WHOLE + iss(40010, b"") + iss(40012, b""))
    write("iss_stream", "session", SMALL + join + frames + status + iss(40012, b""))


# ---- P2P: version 0x0202, service, length, check, reserved -----------------


def p2p(svc, body):
    return u16(0x0202) + u16(svc) + u32(len(body)) + u32(svc ^ len(body) ^ 0x0202) + u32(0) + body


def live_cache2(frame_no, kind, raw, ext=b""):
    return u16(1) + u16(69) + u32(len(ext)) + u32(len(raw)) + i64(frame_no) + i64(frame_no) + i64(0) + u32(0) \
        + bytes([ord(kind)]) + i64(frame_no * 330000) + i64(0) + u32(0) + f64(0) + ext + raw


def media_info():
    # Width, height, bits, color space, frame rate, audio channels, bits and
    # sampling (rate * 10,000 + bit rate): 28 bytes.
    return u32(1280) + u32(720) + u32(32) + u32(64) + f32(30.0) + u16(2) + u16(16) + u32(44100 * 10000 + 128)


def stream_source_seeds():
    frames = b"".join(p2p(51016, live_cache2(n, "I" if n == 1 else ("A" if n % 3 == 0 else "P"), bytes(range(20 + n))))
                      for n in range(1, 8))
    # Stream type, media fields, audio header size 8, then the codec codes.
    header_v2 = p2p(51015, u32(2) + media_info() + u32(8) + u32(40) + u32(30))
    for link, prefix in (("parent", b"\0"), ("feature", b"\1")):
        def seed(name, data, reads=WHOLE):
            write("stream_source", f"{link}_{name}", prefix + reads + data)
        seed("right", p2p(7102, b"") + p2p(51002, b""))
        seed("none", p2p(7103, b"") + p2p(51003, b"") + p2p(10021, b""))
        seed("live_header", p2p(7105, media_info() + u32(0)) + p2p(51005, media_info() + u32(0)))
        seed("broadcast_result", p2p(7111, u32(2) + i64(100) + i64(3300000) + u32(0)) + p2p(51014, u32(2)))
        seed("cache_header", header_v2)
        seed("frames", header_v2 + frames)
        seed("status", p2p(51017, status_record(1, 5)) + p2p(51017, status_record(2, 3)))
        seed("push_health", p2p(51010, b"") + p2p(7108, u32(12345)) + p2p(0, b"") + p2p(52001, b""))
        seed("session", p2p(51014, u32(2)) + header_v2 + frames + p2p(51017, status_record(1, 7)) + p2p(51010, b""),
             SMALL)
        seed("bad_frame", p2p(51016, live_cache2(-1, "P", bytes(8))) + p2p(51016, live_cache2(2, "P", bytes(8))[:60]))


# ---- speed check and peer hit: svc, reserved, length, reserved, check ------


def proto(svc, body):
    return u32(svc) + u32(0) + u32(len(body)) + u32(0) + u32(svc ^ len(body)) + body


def alive(svc, body, result=0):
    return u32(svc) + i32(result) + u32(len(body)) + u32(len(body) ^ svc ^ (result & 0xFFFFFFFF)) + body


def server_reply_seeds():
    speed, alive_link, peer_hit = b"\0", b"\1", b"\2"
    write("server_reply", "speed_test_method", speed + WHOLE + proto(1, i32(1024) + i32(4) + i32(300)))
    write("server_reply", "speed_end_check", speed + WHOLE + proto(4, i32(5120)))
    write("server_reply", "speed_session", speed + SMALL + proto(1, i32(1024) + i32(2) + i32(60)) + proto(4, i32(800)))
    for verdict in range(4):
        body = text("10.0.0.5:7000", 24) + i32(verdict) + bytes(16)
        write("server_reply", f"alive_verdict{verdict}", alive_link + WHOLE + alive(1, body))
    write("server_reply", "alive_server_error", alive_link + WHOLE + alive(1, b"", result=-2))
    write("server_reply", "peer_hit_ok", peer_hit + WHOLE + proto(1000, i32(1)))
    write("server_reply", "peer_hit_fail", peer_hit + SMALL + proto(1000, i32(0)) * 3)


# ---- lookup replies ---------------------------------------------------------


def lookup_seeds():
    iss_reply = {"result": "1", "streamer_host": "iss01", "streamer_ip": "10.0.0.7",
                 "streamer_port": "8080", "stream_status": "1"}
    write("lookup_response", "iss_ok", json.dumps(iss_reply).encode())
    write("lookup_response", "iss_refused", json.dumps(dict(iss_reply, result="0")).encode())
    write("lookup_response", "feature_ok", b"fc_ip=10.0.0.8&fc_port=7000")
    write("lookup_response", "feature_extra", b"result=1&fc_ip=10.0.0.8&fc_port=65535&x=")


# ---- crash reports: a header line of JSON, then the body object ------------


def crash_seeds():
    header = {"app_name": "VOZARUVAroduzez", "timestamp": "2026-01-02 03:04:05.00 +0900", "app_version": "1.0.3",
              "build_version": "103", "os_version": "macOS 14.2.1 (23C71)", "bug_type": "309"}
    frames = [{"imageIndex": 0, "imageOffset": 4660, "symbol": "Relay::crashHere()", "sourceLine": 42},
              {"imageIndex": 0, "imageOffset": 8192, "symbol": "Relay::run()"},
              {"imageIndex": 1, "imageOffset": 80, "symbol": "_pthread_start"}]
    state = {"pc": {"value": 4294971956}, "lr": {"value": 4294975488}, "sp": {"value": 6157238272},
             "far": {"value": 0}, "esr": {"value": 2449473542, "description": "(Data Abort) byte read"}}
    body = {"procName": "VOZARUVAroduzez", "faultingThread": 1,
            "exception": {"type": "EXC_BAD_ACCESS", "signal": "SIGSEGV", "codes": "0x0000000000000001, 0x0"},
            "threads": [{"id": 1, "frames": [frames[2]]},
                        {"id": 2, "triggered": True, "threadState": state, "frames": frames}],
            "usedImages": [{"name": "VOZARUVAroduzez", "base": 4294967296, "size": 1048576},
                           {"name": "libsystem_kernel.dylib", "base": 6442450944, "size": 262144}]}
    write("crash_report", "report", (json.dumps(header) + "\n" + json.dumps(body, indent=1) + "\n").encode())
    write("crash_report", "no_versions", (json.dumps({"app_name": "VOZARUVAroduzez"}) + "\n"
                                          + json.dumps({"threads": []}) + "\n").encode())


if __name__ == "__main__":
    gateway_seeds()
    iss_seeds()
    stream_source_seeds()
    server_reply_seeds()
    lookup_seeds()
    crash_seeds()
