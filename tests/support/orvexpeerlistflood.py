#!/usr/bin/python3
"""The stand-in control server (orvexcontrolserver.py) that can also flood a device with peer lists.

Driven like orvexcontrolserver.py through its command pipe, with two more commands:

    {"cmd": "flood_peer_lists", "seconds": s, "prefix": "flood-", "hotspot_of_peers": "hs-1"}
        sends, as fast as the connection takes them and for s seconds, small peer lists to the
        newest welcomed connection, each for a hotspot id not named before (prefix + a number),
        listing the peers of "hotspot_of_peers" (with their signed bundles); answers at once
    {"cmd": "flood_state"}
        "sent": lists sent so far, "running": whether the flood goes on
"""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import orvexcontrolserver  # noqa: E402


class FloodServer(orvexcontrolserver.ControlServer):
    def __init__(self):
        super().__init__()
        self.flood_sent = 0
        self.flood_running = False

    async def flood(self, conn, seconds, prefix, peers):
        end = time.monotonic() + seconds
        try:
            while conn.open and time.monotonic() < end:
                message = {"type": "mesh-v2-peers", "hotspot": prefix + str(self.flood_sent), "peers": peers}
                await self.send_text(conn, orvexcontrolserver.compact(message))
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
    orvexcontrolserver.main(FloodServer)
