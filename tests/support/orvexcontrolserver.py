#!/usr/bin/python3
"""Stand-in for the hotspot control server that the agent keeps its control channel to.

It speaks what the agent relies on: it reads the authentication message that opens every
connection and checks its members, answers with a welcome or an error, and on command sends
"replaced", control commands, peer lists or any text or binary message, closes with a given code or
drops the connection, and records everything it received.

A test drives it through a command pipe: one JSON object per line on standard input, one JSON reply
per line on standard output. The first line written is "port=<n>", the port it listens on
(127.0.0.1). The server ends when its standard input closes.

    {"cmd": "configure", "welcome": {...} | null, "welcome_delay_ms": 0, "auth_error": "..." | null,
     "expect_token": "..." | null}
    {"cmd": "send", "text": "...", "repeat": 1, "conn": <id>}      a text message (repeated n times)
    {"cmd": "send_json", "message": {...}, "conn": <id>}            compact JSON of the object
    {"cmd": "send_binary", "hex": "...", "conn": <id>}
    {"cmd": "close", "code": 1000, "reason": "", "conn": <id>}     closing handshake, not awaited
    {"cmd": "drop", "conn": <id>}                                   the connection cut without a close
    {"cmd": "received", "from": 0}                                  the records from that index
    {"cmd": "wait_received", "count": n, "timeout": s}             at least n records, or ok false
    {"cmd": "wait_connections", "count": n, "timeout": s}          at least n connections accepted
    {"cmd": "connections"}                                          id, path, open, close code of each
    {"cmd": "push_peers", "hotspot": "...", "extra": [...],         the peer list (and extra peer objects)
     "signed_extra": n}                                             to every welcomed connection; with
                                                                    "offline_bundles", n more devices
                                                                    that are never connected, each
                                                                    with a signed bundle (the same n
                                                                    from one push to the next); the
                                                                    extra peers stay in the lists of
                                                                    that hotspot until the next push
    {"cmd": "quit"}

With "mesh_relay": true (configure), the server plays the hotspot's mesh: each welcomed connection
gets an overlay address of its own (10.66.0.<id + 1>) in its welcome; "mesh-v2" texts are relayed as
they came to the open, welcomed connection whose authentication carried their "targetClientId"
(dropped when there is none); a "mesh-v2-peers-request" is answered with the peer list: one peer per
welcomed connection, made from the clientId and the "meshV2" identity of its authentication, marked
verified, and the extra peers of the last "push_peers" for that hotspot. "mesh_relay_drop" (a list of
action names) drops relayed messages of those actions, and every relayed message is recorded as
{"conn", "kind": "relay", "data"} too. Binary "OM2D" data frames go to the connection of their target
id in the same way; they are counted ({"cmd": "stats"} answers "binary_relayed"), not recorded.
"--host" picks the listening address (127.0.0.1 by default).

Peers played by the Python model of the handshake (meshv2_model.py beside this file) join the list
with "model_peer" {"id", "ip", "fault"}; texts for them are answered by the model (an open or rekey
with an ack, a finalize with a ready, an ack to their own open with a finalize) and recorded with
"conn" 0. A fault makes the peer misbehave: "wrong-static" (it holds another static key than the
one listed), "key-version" (its messages say key version 2, the list 1), "payload" (a non-empty
handshake payload), "unverified" (listed without "e2eeVerifiedAt"), "finalize-to-initiator" (it
answers an open with a finalize). "model_open" {"id", "target", "session_id"} makes a model peer
open a session to an agent. "replay" sends every text relayed to an agent so far again, in order.

"opening" (configure) makes the server misbehave at the opening handshake, before any answer to the
upgrade: "close" ends the TCP connection (under TLS without a close_notify), "close_notify" ends the
connection cleanly (under TLS with a close_notify first), "silent" never answers; "" answers again.
Each upgrade met so is counted ({"cmd": "stats"} answers "unanswered"), not accepted as a connection.

"conn" defaults to the newest open connection. A record is {"conn", "kind": "text" | "binary",
"data" (the text after a "t") or "hex" (the bytes in hex after an "x")}: the prefix keeps readers that
type quoted numbers from taking them for numbers. The first text of a connection also carries
"auth": true, "auth_ok" and, when the check failed, "auth_problem".

Later stand-ins build on it: import this module, subclass ControlServer (override on_text,
on_authenticated, add cmd_<name> methods) and call main(YourServer).
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import sys
import threading

import websockets
import websockets.server


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Connection:
    def __init__(self, ident, ws, path):
        self.id = ident
        self.ws = ws
        self.path = path
        self.open = True
        self.close_code = None
        self.authenticated = False
        self.auth_seen = False
        self.auth = None


class ControlServer:
    def __init__(self):
        self.connections = {}
        self.next_id = 1
        self.received = []
        self.welcome = None
        self.welcome_delay_ms = 0
        self.auth_error = None
        self.expect_token = None
        self.changed = None
        self.loop = None
        self.tasks = set()
        self.mesh_relay = False
        self.mesh_relay_drop = []
        self.model_peers = {}
        self.binary_relayed = 0
        self.down = False
        self.listener = None
        self.listen = None
        self.port = 0
        self.issuer = None
        self.bundles = {}
        self.signed_extra = []
        self.pushed_extra = {}
        self.offline_hotspot = ""
        self.mesh_addresses = {}
        self.opening = ""
        self.unanswered = 0

    # ---- The authentication message, as the agent must write it

    def check_auth(self, text):
        """None when the text is a well-formed authentication message, else what is wrong."""
        try:
            message = json.loads(text)
        except ValueError:
            return "not JSON"
        if not isinstance(message, dict):
            return "not an object"
        if "type" in message:
            return "has a type"
        for key in ("agentVersion", "machineName", "platform"):
            if not isinstance(message.get(key), str):
                return key + " missing or not a string"
        for key in ("clientId", "deviceToken", "hotspot"):
            if key in message and not isinstance(message[key], str):
                return key + " not a string"
        if "clientId" in message and message["clientId"] == "":
            return "clientId empty"
        if "deviceToken" in message and message["deviceToken"] != message["deviceToken"].strip():
            return "deviceToken not trimmed"
        if not isinstance(message.get("tunOpen"), bool) or message.get("vpnEnabled") != message["tunOpen"]:
            return "tunOpen and vpnEnabled not one boolean"
        mesh = message.get("meshV2")
        if not isinstance(mesh, dict) or mesh.get("protocolVersion") != 2:
            return "meshV2 without protocolVersion 2"
        if mesh.get("preferred") not in ("auto", "wss", "udp") or not isinstance(mesh.get("supported"), list):
            return "meshV2 without its transport capabilities"
        for name in ("wss", "udp"):
            if mesh.get("supports" + name.capitalize()) != (name in mesh["supported"]):
                return "meshV2 supports%s disagrees with supported" % name.capitalize()
        if self.expect_token is not None and message.get("deviceToken") != self.expect_token:
            return "token"
        return None

    # ---- Hooks for subclasses

    async def on_authenticated(self, conn):
        """A connection sent a good authentication message: the configured answer goes out."""
        if self.auth_error is not None:
            await self.send_text(conn, compact({"error": self.auth_error}))
            return
        if self.welcome is not None:
            if self.welcome_delay_ms > 0:
                await asyncio.sleep(self.welcome_delay_ms / 1000.0)
            conn.authenticated = True
            welcome = self.welcome
            if self.mesh_relay:
                welcome = dict(welcome)
                welcome["ip"] = self.mesh_address(conn)
                bundle = self.offline_bundle(conn)
                if bundle is not None:
                    mesh = dict(welcome.get("meshV2") or {})
                    mesh["offlineBundle"] = bundle
                    welcome["meshV2"] = mesh
            await self.send_text(conn, compact(welcome))

    async def on_text(self, conn, text):
        """Every text message after the authentication."""
        if not self.mesh_relay:
            return
        try:
            message = json.loads(text)
        except ValueError:
            return
        if not isinstance(message, dict):
            return
        kind = message.get("type")
        if kind == "mesh-v2-peers-request":
            await self.send_text(conn, compact(self.listed(message.get("hotspot", ""))))
        elif kind == "mesh-v2":
            if message.get("action") in self.mesh_relay_drop:
                return
            peer = self.model_peers.get(message.get("targetClientId"))
            if peer is not None:
                self.received.append({"conn": 0, "kind": "relay", "data": "t" + text})
                await self.notify()
                await self.model_receive(peer, message)
                return
            target = self.mesh_connection(message.get("targetClientId"))
            if target is None:
                return
            await self.relay(target, text)

    async def relay(self, target, text):
        self.received.append({"conn": target.id, "kind": "relay", "data": "t" + text})
        await self.notify()
        await self.send_text(target, text)

    # ---- Peers played by the handshake's Python model

    def agent_static_key(self, client_id):
        conn = self.mesh_connection(client_id)
        identity = (conn.auth.get("meshV2") or {}) if conn is not None else {}
        return identity.get("e2eeStaticEncPubKey", "")

    def model_role(self, peer, initiator, session_id, agent_id):
        import meshv2_model as model
        common = dict(session_id=session_id, local_id=peer["id"], peer_id=agent_id,
                      local_key_version=2 if peer["fault"] == "key-version" else 1,
                      static_private_key=peer["held_private"],
                      peer_static_public_key=self.agent_static_key(agent_id),
                      payload=b"x" if peer["fault"] == "payload" else b"")
        return model.Initiator(**common) if initiator else model.Responder(**common)

    async def model_send(self, message):
        target = self.mesh_connection(message.get("targetClientId"))
        if target is not None:
            await self.relay(target, compact(message))

    async def model_receive(self, peer, message):
        import meshv2_model as model
        action = message.get("action")
        source = message.get("sourceClientId", "")
        session_id = message.get("sessionId", "")
        try:
            if action in ("session-open", "session-rekey"):
                role = peer["role"] = self.model_role(peer, False, session_id, source)
                answer = role.on_open(message)
                if peer["fault"] == "finalize-to-initiator":
                    answer["action"] = "session-finalize"
                    answer.pop("ephemeralPubKey", None)
                await self.model_send(answer)
            elif action == "session-ack" and isinstance(peer.get("role"), model.Initiator):
                await self.model_send(peer["role"].on_ack(message))
            elif action == "session-finalize" and isinstance(peer.get("role"), model.Responder):
                peer["role"].on_finalize(message)
                await self.model_send({"type": "mesh-v2", "action": "session-ready", "sourceClientId": peer["id"],
                                       "targetClientId": source, "sessionId": session_id, "keyVersion": 1})
        except model.HandshakeError:
            pass

    async def cmd_model_peer(self, cmd):
        import meshv2_model as model
        listed = model.generate_private_key_text()
        fault = cmd.get("fault", "")
        self.model_peers[cmd["id"]] = {
            "id": cmd["id"], "ip": cmd.get("ip", ""), "fault": fault,
            "listed_public": model.public_key_text(listed),
            "held_private": model.generate_private_key_text() if fault == "wrong-static" else listed,
            "role": None}
        return {"ok": True}

    async def cmd_model_open(self, cmd):
        peer = self.model_peers.get(cmd.get("id"))
        if peer is None or self.mesh_connection(cmd.get("target")) is None:
            return {"ok": False, "why": "no such peer or target"}
        role = peer["role"] = self.model_role(peer, True, cmd.get("session_id", ""), cmd["target"])
        await self.model_send(role.open())
        return {"ok": True}

    async def cmd_replay(self, cmd):
        records = [r for r in self.received if r["kind"] == "relay" and r["conn"] != 0]
        for record in records:
            conn = self.connections.get(record["conn"])
            if conn is not None and conn.open:
                await self.relay(conn, record["data"][1:])
        return {"ok": True, "count": len(records)}

    # ---- The hotspot's mesh (with "mesh_relay")

    def mesh_address(self, conn):
        client_id = (conn.auth or {}).get("clientId", "")
        if client_id in self.mesh_addresses:
            return self.mesh_addresses[client_id]
        return "10.66.0.%d" % (conn.id + 1)

    def verified_identity(self, conn):
        identity = dict(conn.auth.get("meshV2") or {})
        if identity.get("e2eeStaticEncPubKey"):
            identity["e2eeVerifiedAt"] = "2026-12-01T00:00:00Z"
        return identity

    def offline_bundle(self, conn):
        """With "offline_bundles", the device's signed offline bundle for the offline hotspot: made once
        for what it names and kept, so that every welcome and list hands out the same bundle, as
        those of the extra devices. A bundle issued anew for each list would be newer in one device's
        list than in another's, and a device's gossip would then change what its peers cached."""
        if self.issuer is None or not conn.auth:
            return None
        client_id = conn.auth.get("clientId", "")
        address = self.mesh_address(conn)
        identity = self.verified_identity(conn)
        key = (client_id, address, compact(identity))
        if key not in self.bundles:
            self.bundles[key] = self.issuer.issue(self.offline_hotspot, client_id, address, identity,
                                                  subnet="10.66.0.0", gateway="", prefix=24, mtu=1320)
        return self.bundles[key]

    def mesh_connection(self, client_id):
        for conn in reversed(list(self.connections.values())):
            if conn.open and conn.authenticated and conn.auth and conn.auth.get("clientId") == client_id:
                return conn
        return None

    def peer_list(self, hotspot):
        peers = []
        for conn in self.connections.values():
            if not (conn.open and conn.authenticated and conn.auth):
                continue
            identity = self.verified_identity(conn)
            peer = {"id": conn.auth.get("clientId", ""), "reservedIp": self.mesh_address(conn),
                    "machineName": conn.auth.get("machineName", ""), "meshV2": identity}
            bundle = self.offline_bundle(conn)
            if bundle is not None:
                peer["clientId"] = peer["id"]
                peer["currentIp"] = peer["reservedIp"]
                peer["offlineBundle"] = bundle
            peers.append(peer)
        for peer in self.model_peers.values():
            identity = {"e2eeCapable": True, "e2eeIdentityPubKey": "bW9kZWwtcGVlci1pZGVudGl0eS1rZXktMDAwMDAwMDA=",
                        "e2eeStaticEncPubKey": peer["listed_public"], "e2eeFingerprint": "fp-" + peer["id"],
                        "e2eeKeyVersion": 1}
            if peer["fault"] != "unverified":
                identity["e2eeVerifiedAt"] = "2026-12-01T00:00:00Z"
            peers.append({"id": peer["id"], "reservedIp": peer["ip"], "meshV2": identity})
        return {"type": "mesh-v2-peers", "hotspot": hotspot, "peers": peers}

    def listed(self, hotspot):
        """The peer list with the extra peers of the hotspot's last push. The agent takes each list for
        the whole directory, and asks for one now and then: a list without the pushed peers would
        take them away again at the agent's next request."""
        listed = self.peer_list(hotspot)
        listed["peers"].extend(self.pushed_extra.get(hotspot, []))
        return listed

    async def on_binary(self, conn, data):
        """Every binary message. With "mesh_relay", an OM2D frame goes to the connection of its target."""
        if not self.mesh_relay or len(data) < 23 or data[:4] != b"OM2D":
            return
        source_length = int.from_bytes(data[5:7], "big")
        target_length = int.from_bytes(data[7:9], "big")
        target = data[23 + source_length:23 + source_length + target_length].decode("utf-8", "replace")
        conn_to = self.mesh_connection(target)
        if conn_to is None:
            return
        self.binary_relayed += 1
        try:
            await conn_to.ws.send(data)
        except websockets.ConnectionClosed:
            pass

    async def cmd_stats(self, cmd):
        return {"ok": True, "binary_relayed": self.binary_relayed, "unanswered": self.unanswered}

    # ---- Connections

    async def handler(self, ws, path=None):
        conn = Connection(self.next_id, ws, path if path is not None else getattr(ws, "path", ""))
        self.next_id += 1
        self.connections[conn.id] = conn
        await self.notify()
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    # Relayed data frames are counted, not kept: a test may send many.
                    if not (self.mesh_relay and message[:4] == b"OM2D"):
                        self.received.append({"conn": conn.id, "kind": "binary", "hex": "x" + message.hex()})
                        await self.notify()
                    await self.on_binary(conn, message)
                    continue
                record = {"conn": conn.id, "kind": "text", "data": "t" + message}
                first = not conn.auth_seen
                problem = None
                if first:
                    conn.auth_seen = True
                    problem = self.check_auth(message)
                    if problem is None:
                        conn.auth = json.loads(message)
                    record["auth"] = True
                    record["auth_ok"] = problem is None
                    if problem is not None:
                        record["auth_problem"] = problem
                self.received.append(record)
                await self.notify()
                if first:
                    if problem is None:
                        self.spawn(self.on_authenticated(conn))
                    elif problem == "token":
                        await self.send_text(conn, compact({"error": "Invalid device token"}))
                    else:
                        await self.send_text(conn, compact({"error": "Malformed authentication: " + problem}))
                else:
                    await self.on_text(conn, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            conn.open = False
            conn.close_code = ws.close_code
            await self.notify()

    def spawn(self, coroutine):
        task = asyncio.ensure_future(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def send_text(self, conn, text):
        try:
            await conn.ws.send(text)
        except websockets.ConnectionClosed:
            pass

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def wait_until(self, predicate, timeout):
        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(predicate), timeout)
            return True
        except asyncio.TimeoutError:
            return False

    def target(self, cmd):
        if "conn" in cmd:
            return self.connections.get(cmd["conn"])
        live = [c for c in self.connections.values() if c.open]
        return live[-1] if live else None

    # ---- Commands

    async def cmd_configure(self, cmd):
        for key in ("welcome", "welcome_delay_ms", "auth_error", "expect_token", "mesh_relay", "mesh_relay_drop",
                    "mesh_addresses", "opening"):
            if key in cmd:
                setattr(self, key, cmd[key])
        if cmd.get("offline_bundles"):
            import meshv2_bundles
            self.issuer = meshv2_bundles.Issuer(key_id=cmd.get("offline_key_id", "offline-signer-1"))
            self.bundles = {}
            self.offline_hotspot = cmd.get("offline_hotspot", "")
        return {"ok": True}

    async def cmd_down(self, cmd):
        """The server is gone for its clients: the port stops listening (connects are refused) and open
        connections are cut."""
        if not self.down:
            self.down = True
            self.listener.server.close()
            for conn in list(self.connections.values()):
                if conn.open:
                    conn.ws.transport.abort()
        return {"ok": True}

    async def cmd_up(self, cmd):
        """Listens again on the same port."""
        if self.down:
            self.listener = await self.listen(self.port)
            self.down = False
        return {"ok": True}

    async def cmd_send(self, cmd):
        conn = self.target(cmd)
        if conn is None:
            return {"ok": False, "why": "no connection"}
        await self.send_text(conn, cmd.get("text", "") * int(cmd.get("repeat", 1)))
        return {"ok": True, "conn": conn.id}

    async def cmd_send_json(self, cmd):
        return await self.cmd_send({**cmd, "text": compact(cmd.get("message"))})

    async def cmd_send_binary(self, cmd):
        conn = self.target(cmd)
        if conn is None:
            return {"ok": False, "why": "no connection"}
        try:
            await conn.ws.send(bytes.fromhex(cmd.get("hex", "")))
        except websockets.ConnectionClosed:
            pass
        return {"ok": True, "conn": conn.id}

    async def cmd_close(self, cmd):
        conn = self.target(cmd)
        if conn is None:
            return {"ok": False, "why": "no connection"}
        self.spawn(conn.ws.close(int(cmd.get("code", 1000)), cmd.get("reason", "")))
        return {"ok": True, "conn": conn.id}

    async def cmd_drop(self, cmd):
        conn = self.target(cmd)
        if conn is None:
            return {"ok": False, "why": "no connection"}
        conn.ws.transport.abort()
        return {"ok": True, "conn": conn.id}

    def signed_extra_peers(self, count):
        """`count` devices that never connect, each listed with a bundle signed for the offline hotspot
        (10.66.<4 + i / 250>.<1 + i % 250>); made once and kept, so the list repeats itself."""
        import meshv2_bundles
        while self.issuer is not None and len(self.signed_extra) < count:
            i = len(self.signed_extra)
            address = "10.66.%d.%d" % (4 + i // 250, 1 + i % 250)
            identity = meshv2_bundles.make_identity(verified_at="2026-12-01T00:00:00Z")
            bundle = self.issuer.issue(self.offline_hotspot, "extra-%d" % i, address, identity,
                                       subnet="10.66.0.0", gateway="", prefix=24, mtu=1320)
            peer = meshv2_bundles.peer_object(bundle)
            peer["id"] = peer["clientId"]
            self.signed_extra.append(peer)
        return self.signed_extra[:count]

    async def cmd_push_peers(self, cmd):
        hotspot = cmd.get("hotspot", "")
        self.pushed_extra[hotspot] = cmd.get("extra", []) + self.signed_extra_peers(int(cmd.get("signed_extra", 0)))
        message = compact(self.listed(hotspot))
        sent = 0
        for conn in list(self.connections.values()):
            if conn.open and conn.authenticated:
                await self.send_text(conn, message)
                sent += 1
        return {"ok": True, "sent": sent}

    async def cmd_received(self, cmd):
        return {"ok": True, "records": self.received[int(cmd.get("from", 0)):]}

    async def cmd_wait_received(self, cmd):
        count = int(cmd.get("count", 1))
        ok = await self.wait_until(lambda: len(self.received) >= count, float(cmd.get("timeout", 20)))
        return {"ok": ok, "count": len(self.received)}

    async def cmd_wait_connections(self, cmd):
        count = int(cmd.get("count", 1))
        ok = await self.wait_until(lambda: len(self.connections) >= count, float(cmd.get("timeout", 20)))
        return {"ok": ok, "count": len(self.connections)}

    async def cmd_connections(self, cmd):
        return {"ok": True, "connections": [
            {"id": c.id, "path": c.path, "open": c.open, "close_code": c.close_code}
            for c in self.connections.values()]}

    async def command(self, line):
        try:
            cmd = json.loads(line)
            handler = getattr(self, "cmd_" + str(cmd.get("cmd", "")), None)
            if handler is None:
                return {"ok": False, "why": "unknown command"}
            return await handler(cmd)
        except Exception as error:  # a bad command must not end the server
            return {"ok": False, "why": repr(error)}


class OpeningProtocol(websockets.server.WebSocketServerProtocol):
    """Answers the upgrade as the control server's "opening" setting says (see the module's text)."""

    control = None  # the ControlServer, set by main()

    async def process_request(self, path, request_headers):
        mode = self.control.opening
        if not mode:
            return await super().process_request(path, request_headers)
        self.control.unanswered += 1
        if mode == "close":
            # FIN under any TLS: the peer never sees a close_notify.
            self.transport.get_extra_info("socket").shutdown(socket.SHUT_RDWR)
            self.transport.abort()
        elif mode == "close_notify":
            self.transport.close()
        else:
            await asyncio.shield(self.connection_lost_waiter)
        raise ConnectionError("upgrade left unanswered (%s)" % mode)


def main(server_class=ControlServer):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    server = server_class()

    async def run():
        server.loop = asyncio.get_running_loop()
        server.changed = asyncio.Condition()
        context = None
        if args.cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.cert, args.key)
        done = asyncio.Event()

        async def listen(port):
            protocol = type("ControlOpeningProtocol", (OpeningProtocol,), {"control": server})
            return await websockets.serve(server.handler, args.host, port, ssl=context, max_size=None,
                                          ping_interval=None, reuse_address=True, create_protocol=protocol)

        server.listen = listen
        server.listener = await listen(0)
        server.port = server.listener.sockets[0].getsockname()[1]
        print("port=%d" % server.port, flush=True)

        def read_commands():
            for line in sys.stdin:
                if not line.strip():
                    continue
                if '"quit"' in line:
                    break
                reply = asyncio.run_coroutine_threadsafe(server.command(line), server.loop).result()
                sys.stdout.write(json.dumps(reply) + "\n")
                sys.stdout.flush()
            server.loop.call_soon_threadsafe(done.set)

        threading.Thread(target=read_commands, daemon=True).start()
        await done.wait()

    asyncio.run(run())
    os._exit(0)


if __name__ == "__main__":
    main()
