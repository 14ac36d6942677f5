#!/usr/bin/python3
"""A control server that misbehaves on command: the stand-in of orvexcontrolserver.py beside this file
with commands that send what a failing or hostile server sends, in one go, so the agent meets it as
fast as the connection carries it.

    {"cmd": "send_then", "texts": ["...", ...], "then": "close" | "drop" | "", "conn": <id>}
        the texts in order, then (without waiting for the agent) a closing handshake or a cut
    {"cmd": "send_grown", "message": {...}, "grow": {"<key>": n, ...}, "repeat": 1, "conn": <id>}
        the object as compact JSON with n bytes appended to the text of each named top-level member
        (a missing member starts empty), `repeat` times over
    {"cmd": "send_lists", "hotspots": ["...", ...], "count": n, "peers": p, "conn": <id>}
        n peer lists of p peers each, every one a text of its own (the serial is in its first peer),
        cycling through the hotspots, as fast as the connection takes them; answers the bytes sent
        and the seconds it took
    {"cmd": "flood_peer_lists", "seconds": s, "prefix": "flood-", "hotspot_of_peers": "hs-1"}
        sends, as fast as the connection takes them and for s seconds, small peer lists to the
        newest welcomed connection, each for a hotspot id not named before (prefix + a number),
        listing the peers of "hotspot_of_peers" (with their signed bundles); answers at once
    {"cmd": "flood_state"}
        "sent": lists sent so far by the flood, "running": whether it goes on

Everything else is as in orvexcontrolserver.py.
"""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import orvexcontrolserver  # noqa: E402
from orvexcontrolserver import compact  # noqa: E402


class HostileControlServer(orvexcontrolserver.ControlServer):
    def __init__(self):
        super().__init__()
        self.list_bodies = {}
        self.flood_sent = 0
        self.flood_running = False

    def list_text(self, hotspot, peers, serial):
        """A peer list of `peers` devices for `hotspot`; `serial`, in its first peer, makes the text
        differ from every other. The peers after the first are the same in every list: built once."""
        if peers not in self.list_bodies:
            self.list_bodies[peers] = "".join(
                ',{"id":"peer-%06d","reservedIp":"10.77.%d.%d","machineName":"machine-%06d",'
                '"meshV2":{"e2eeCapable":true,"e2eeKeyVersion":1,"e2eeFingerprint":"fp-%06d"}}'
                % (i, 2 + i // 250, 1 + i % 250, i, i) for i in range(1, peers)) + "]}"
        return ('{"type":"mesh-v2-peers","hotspot":%s,"peers":[{"id":"flood-%d","reservedIp":"10.77.1.1"}'
                % (compact(hotspot), serial) + self.list_bodies[peers])

    async def cmd_send_then(self, cmd):
        conn = self.target(cmd)
        if conn is None:
            return {"ok": False, "why": "no connection"}
        for text in cmd.get("texts", []):
            await self.send_text(conn, text)
        then = cmd.get("then", "")
        if then == "close":
            self.spawn(conn.ws.close(1000, ""))
        elif then == "drop":
            conn.ws.transport.abort()
        return {"ok": True, "conn": conn.id}

    async def cmd_send_grown(self, cmd):
        conn = self.target(cmd)
        if conn is None:
            return {"ok": False, "why": "no connection"}
        message = dict(cmd.get("message", {}))
        for key, extra in cmd.get("grow", {}).items():
            message[key] = str(message.get(key, "")) + "9" * int(extra)
        text = compact(message)
        for _ in range(int(cmd.get("repeat", 1))):
            await self.send_text(conn, text)
        return {"ok": True, "conn": conn.id, "bytes": len(text.encode())}

    async def cmd_send_lists(self, cmd):
        conn = self.target(cmd)
        if conn is None:
            return {"ok": False, "why": "no connection"}
        hotspots = cmd.get("hotspots", ["hs-1"])
        peers = int(cmd.get("peers", 1))
        sent = 0
        started = time.monotonic()
        for serial in range(int(cmd.get("count", 1))):
            text = self.list_text(hotspots[serial % len(hotspots)], peers, serial)
            await self.send_text(conn, text)
            sent += len(text)
        return {"ok": True, "conn": conn.id, "bytes": sent, "seconds": time.monotonic() - started}

    async def flood(self, conn, seconds, prefix, peers):
        end = time.monotonic() + seconds
        try:
            while conn.open and time.monotonic() < end:
                message = {"type": "mesh-v2-peers", "hotspot": prefix + str(self.flood_sent), "peers": peers}
                await self.send_text(conn, compact(message))
                self.flood_sent += 1
                # Lets the command pipe and the connection's reader in between.
                if self.flood_sent % 64 == 0:
                    await asyncio.sleep(0)
        finally:
            self.flood_running = False

    async def cmd_flood_peer_lists(self, cmd):
        live = [c for c in self.connections.values() if c.open and c.authenticated]
        if not live:
            return {"ok": False, "why": "no welcomed connection"}
        peers = self.peer_list(cmd.get("hotspot_of_peers", ""))["peers"]
        self.flood_running = True
        self.spawn(self.flood(live[-1], float(cmd.get("seconds", 1)), cmd.get("prefix", "flood-"), peers))
        return {"ok": True}

    async def cmd_flood_state(self, cmd):
        return {"ok": True, "sent": self.flood_sent, "running": self.flood_running}


if __name__ == "__main__":
    orvexcontrolserver.main(HostileControlServer)
