#!/usr/bin/python3
"""Stand-in for the account service that the agent signs in to, for the tests.

It serves the resources the agent reads (sign-in and sign-out, the app context, the workspaces,
a workspace's hotspots and a hotspot's devices) over HTTPS with a certificate made at test time,
from data and scripted replies a test sets through a plain-HTTP control port on loopback.

Run as a program:

    orvex_account_server.py --cert server.pem --key server.key

It prints one line once it listens, "READY https=<port> http=<port> control=<port>", and serves
until it is killed or the process that started it is gone. The "http" port serves the same resources without TLS (for the agent's
development mode). Everything binds 127.0.0.1 only.

Control: POST a JSON object to http://127.0.0.1:<control>/control; the reply is a JSON object.
Commands ("op"):
  addUser       email, password, and optionally displayName, name, role, workspaceId (null or
                missing: the user has no workspace), tokenTtlMs (0: "expiresAtMs" 0)
  setWorkspaces workspaces: the list "/api/workspaces" answers
  setHotspots   workspace, hotspots: that workspace's hotspot list
  setDevices    workspace, hotspot, devices: that hotspot's device list
  setShape      hotspots: "array" | "hotspots" | "nodes"; devices: "array" | "clients" | "devices"
  script        method ("*" for any), path (exact raw path, or a pattern with "*"), status, body
                (raw text, sent as it is), delayMs, times (how many requests it answers; -1
                without end), hold (a name: each reply waits until that name is released);
                scripts answer before the resources, the oldest matching first
  release       hold: the replies held under that name go, and later ones of its script at once
  requests      the requests seen so far, optionally only those of "path": method, path, headers
                (lower-case names), body
  clear         forgets the requests seen
  tokens        the tokens that are valid now
  setDevice     workspace, clientId, record: a device record as the service keeps it (members of
                the agent's device record; "desiredVpnEnabled", "assignedHotspotId", ...)
  device        workspace, clientId: the stored record with "registrations" (how many POSTs), the
                e2ee members of the last registration and "deviceToken" (the token issued)
  rotateToken   workspace, clientId: a new issued-at, the token withheld from the record's GET
                until the next registration issues a new one
  revokeToken   workspace, clientId: the device's token is no longer valid, and is withheld like a
                rotated one until the next registration
  deviceTokens  the valid device tokens (token -> client id; the control channel accepts only these)

Device resources: GET /api/workspaces/<ws>/devices/<id> answers the record (404 when unknown);
POST to it registers the device: the e2ee members of the body are kept and marked verified, a token
is issued when the device has none (or its token was rotated), and the record comes back with the
token (201 the first time, 200 after). POST .../devices/<id>/actions with "action" "vpn-start" or
"vpn-stop" sets "desiredVpnEnabled" (and "assignedHotspotId" to a given "hotspotId"); 404 for an
unknown device.
The module can also be imported: AccountService holds the state and answers requests, serve()
starts the listeners of one service, so more resources can share the process later.
"""

import argparse
import fnmatch
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def _json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


class Reply:
    def __init__(self, status, body=b"", content_type="application/json", delay_ms=0, hold=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.delay_ms = delay_ms
        self.hold = hold  # a threading.Event the reply waits for, or None


def _json_reply(status, value):
    return Reply(status, _json_bytes(value))


class AccountService:
    """The account service's data and its answers; every method is safe from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.users = {}  # e-mail (lower case) -> user record
        self.tokens = {}  # token -> e-mail (lower case)
        self.workspaces = []
        self.hotspots = {}  # workspace id -> list
        self.devices = {}  # (workspace id, hotspot id) -> list
        self.shapes = {"hotspots": "array", "devices": "array"}
        self.scripts = []
        self.holds = {}  # hold name -> threading.Event, set once released
        self.seen = []
        self.device_records = {}  # (workspace id, client id) -> device state
        self.device_tokens = {}  # token -> client id
        self.issued = 0

    # ---- control

    def control(self, command):
        op = command.get("op")
        with self.lock:
            if op == "addUser":
                email = str(command["email"]).strip().lower()
                self.users[email] = {
                    "email": str(command["email"]).strip(),
                    "password": command.get("password", ""),
                    "displayName": command.get("displayName", ""),
                    "name": command.get("name", ""),
                    "role": command.get("role", "member"),
                    "workspaceId": command.get("workspaceId"),
                    "tokenTtlMs": int(command.get("tokenTtlMs", 3600 * 1000)),
                }
                return {"ok": True}
            if op == "setWorkspaces":
                self.workspaces = list(command.get("workspaces", []))
                return {"ok": True}
            if op == "setHotspots":
                self.hotspots[command["workspace"]] = list(command.get("hotspots", []))
                return {"ok": True}
            if op == "setDevices":
                self.devices[(command["workspace"], command["hotspot"])] = list(command.get("devices", []))
                return {"ok": True}
            if op == "setShape":
                for kind in ("hotspots", "devices"):
                    if kind in command:
                        self.shapes[kind] = command[kind]
                return {"ok": True}
            if op == "script":
                hold = command.get("hold")
                if hold is not None:
                    self.holds[hold] = threading.Event()
                self.scripts.append({
                    "method": command.get("method", "*"),
                    "path": command["path"],
                    "status": int(command.get("status", 200)),
                    "body": command.get("body", ""),
                    "contentType": command.get("contentType", "application/json"),
                    "delayMs": int(command.get("delayMs", 0)),
                    "times": int(command.get("times", 1)),
                    "hold": self.holds[hold] if hold is not None else None,
                })
                return {"ok": True}
            if op == "release":
                hold = self.holds.get(command["hold"])
                if hold is None:
                    return {"ok": False, "error": "unknown hold: %r" % (command["hold"],)}
                hold.set()
                return {"ok": True}
            if op == "requests":
                path = command.get("path")
                return {"requests": [r for r in self.seen if path is None or r["path"] == path]}
            if op == "clear":
                self.seen = []
                return {"ok": True}
            if op == "tokens":
                return {"tokens": sorted(self.tokens)}
            if op == "setDevice":
                state = self._device((command["workspace"], command["clientId"]), create=True)
                state["record"] = dict(command.get("record", {}))
                return {"ok": True}
            if op == "device":
                state = self.device_records.get((command["workspace"], command["clientId"]))
                if state is None:
                    return {"ok": False, "error": "unknown device"}
                return {"ok": True, "record": state["record"], "registrations": state["registrations"],
                        "e2ee": state["e2ee"], "deviceToken": state["token"]}
            if op == "rotateToken":
                state = self.device_records[(command["workspace"], command["clientId"])]
                state["rotated"] = True
                self.issued += 1
                state["issuedAt"] = "2026-12-13T00:00:%02dZ" % (self.issued % 60)
                return {"ok": True}
            if op == "revokeToken":
                # The token stops being valid at once; the next registration issues another.
                state = self.device_records[(command["workspace"], command["clientId"])]
                self.device_tokens.pop(state["token"], None)
                state["rotated"] = True
                return {"ok": True}
            if op == "deviceTokens":
                return {"ok": True, "tokens": dict(self.device_tokens)}
        return {"ok": False, "error": "unknown op: %r" % (op,)}

    # ---- requests

    def answer(self, method, raw_path, headers, body):
        with self.lock:
            self.seen.append({
                "method": method,
                "path": raw_path,
                "headers": {k.lower(): v for k, v in headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            scripted = self._scripted(method, raw_path)
            if scripted is not None:
                return scripted
            return self._resource(method, raw_path, headers, body)

    def _scripted(self, method, raw_path):
        for script in self.scripts:
            if script["method"] not in ("*", method):
                continue
            if script["path"] != raw_path and not fnmatch.fnmatchcase(raw_path, script["path"]):
                continue
            if script["times"] == 0:
                continue
            if script["times"] > 0:
                script["times"] -= 1
            return Reply(script["status"], script["body"].encode("utf-8"), script["contentType"], script["delayMs"],
                         script["hold"])
        return None

    def _user_of(self, headers):
        value = headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None
        email = self.tokens.get(value[len("Bearer "):])
        return self.users.get(email) if email else None

    def _resource(self, method, raw_path, headers, body):
        # Split first, then decode, so that an encoded "/" stays inside its segment.
        segments = [urllib.parse.unquote(s) for s in raw_path.split("?", 1)[0].split("/")[1:]]
        if method == "POST" and segments == ["api", "auth", "login"]:
            return self._login(body)
        if method == "POST" and segments == ["api", "auth", "logout"]:
            value = headers.get("Authorization", "")
            self.tokens.pop(value[len("Bearer "):] if value.startswith("Bearer ") else "", None)
            return _json_reply(200, {"ok": True})
        user = self._user_of(headers)
        if segments[:2] == ["api", "app"] or segments[:2] == ["api", "workspaces"]:
            if user is None:
                return _json_reply(401, {"error": "Unauthorized"})
        if method == "GET" and segments == ["api", "app", "me"]:
            if not user["workspaceId"]:
                return _json_reply(404, {"error": "No workspace available"})
            return _json_reply(200, {
                "email": user["email"],
                "displayName": user["displayName"],
                "workspaceId": user["workspaceId"],
                "role": user["role"],
            })
        if method == "GET" and segments == ["api", "workspaces"]:
            return _json_reply(200, self.workspaces)
        if method == "GET" and len(segments) == 4 and segments[:2] == ["api", "workspaces"] and segments[3] == "hotspots":
            if segments[2] not in self.hotspots:
                return _json_reply(404, {"error": "Workspace not found"})
            return _json_reply(200, self._shaped("hotspots", self.hotspots[segments[2]]))
        if (method == "GET" and len(segments) == 6 and segments[:2] == ["api", "workspaces"]
                and segments[3] == "hotspots" and segments[5] == "devices"):
            key = (segments[2], segments[4])
            if key not in self.devices:
                return _json_reply(404, {"error": "Hotspot not found"})
            return _json_reply(200, self._shaped("devices", self.devices[key]))
        if len(segments) in (5, 6) and segments[:2] == ["api", "workspaces"] and segments[3] == "devices":
            return self._device_resource(method, (segments[2], segments[4]), segments[5:], body)
        return _json_reply(404, {"error": "Not found"})

    # ---- devices

    def _device(self, key, create=False):
        state = self.device_records.get(key)
        if state is None and create:
            state = self.device_records[key] = {"record": {}, "registrations": 0, "e2ee": {}, "token": "",
                                                "issuedAt": "", "rotated": False}
        return state

    def _issue(self, key, state):
        for token, owner in list(self.device_tokens.items()):
            if owner == key[1] and token == state["token"]:
                del self.device_tokens[token]
        self.issued += 1
        state["token"] = "dt-%s-%d" % (secrets.token_hex(6), self.issued)
        state["issuedAt"] = "2026-12-13T00:00:%02dZ" % (self.issued % 60)
        state["rotated"] = False
        self.device_tokens[state["token"]] = key[1]

    def _device_view(self, state, with_token):
        view = dict(state["record"])
        view.update(state["e2ee"])
        if state["issuedAt"]:
            view["assignedHotspotDeviceTokenIssuedAt"] = state["issuedAt"]
        if with_token and state["token"]:
            view["assignedHotspotDeviceToken"] = state["token"]
            view["assignedHotspotDeviceTokenMasked"] = state["token"][:3] + "****" + state["token"][-4:]
        return view

    def _device_resource(self, method, key, rest, body):
        state = self._device(key)
        if rest == ["actions"] and method == "POST":
            if state is None:
                return _json_reply(404, {"error": "Device not found"})
            try:
                request = json.loads(body.decode("utf-8"))
            except ValueError:
                request = None
            if not isinstance(request, dict) or request.get("action") not in ("vpn-start", "vpn-stop"):
                return _json_reply(400, {"error": "Invalid action"})
            state["record"]["desiredVpnEnabled"] = request["action"] == "vpn-start"
            if isinstance(request.get("hotspotId"), str) and request["hotspotId"]:
                state["record"]["assignedHotspotId"] = request["hotspotId"]
            return _json_reply(200, {"ok": True})
        if rest:
            return _json_reply(404, {"error": "Not found"})
        if method == "GET":
            if state is None:
                return _json_reply(404, {"error": "Device not found"})
            return _json_reply(200, self._device_view(state, not state["rotated"]))
        if method != "POST":
            return _json_reply(405, {"error": "Method not allowed"})
        try:
            request = json.loads(body.decode("utf-8"))
        except ValueError:
            request = None
        if not isinstance(request, dict):
            return _json_reply(400, {"error": "Invalid request"})
        created = state is None
        state = self._device(key, create=True)
        state["registrations"] += 1
        state["record"]["machineName"] = request.get("machineName", "")
        e2ee = {k: v for k, v in request.items() if k.startswith("e2ee")}
        if e2ee:
            e2ee["e2eeVerifiedAt"] = "2026-12-01T00:00:00Z"
            state["e2ee"] = e2ee
        if not state["token"] or state["rotated"]:
            self._issue(key, state)
        return _json_reply(201 if created else 200, self._device_view(state, True))

    def _shaped(self, kind, items):
        shape = self.shapes[kind]
        return items if shape == "array" else {shape: items}

    def _login(self, body):
        try:
            request = json.loads(body.decode("utf-8"))
        except ValueError:
            return _json_reply(400, {"error": "Invalid request"})
        if not isinstance(request, dict):
            return _json_reply(400, {"error": "Invalid request"})
        user = self.users.get(str(request.get("email", "")).strip().lower())
        if user is None or request.get("password") != user["password"]:
            return _json_reply(401, {"error": "Invalid email or password"})
        token = secrets.token_hex(16)
        self.tokens[token] = user["email"].lower()
        ttl = user["tokenTtlMs"]
        reply = {
            "token": token,
            "expiresAtMs": int(time.time() * 1000) + ttl if ttl else 0,
            "auth": {"email": user["email"]},
            "subject": {"email": user["email"], "displayName": user["displayName"], "name": user["name"]},
        }
        return _json_reply(200, reply)


def _handler_for(answer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            reply = answer(self.command, self.path, self.headers, body)
            # Outside the service's lock: the release comes through the control port.
            if reply.hold is not None:
                reply.hold.wait()
            if reply.delay_ms:
                time.sleep(reply.delay_ms / 1000.0)
            try:
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply.body)
            except OSError:
                pass  # the client gave up meanwhile
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve

        def log_message(self, *args):
            pass

    return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context=None):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow client holds up no other.
        if self.context is not None:
            request.settimeout(30)
            request = self.context.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are part of the tests


def _control_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            try:
                result = service.control(json.loads(self.rfile.read(length).decode("utf-8")))
            except (ValueError, KeyError, TypeError) as error:
                result = {"ok": False, "error": str(error)}
            body = _json_bytes(result)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def log_message(self, *args):
            pass

    return Handler


def serve(service, cert, key, host="127.0.0.1"):
    """Starts the HTTPS, plain HTTP and control listeners of `service` on `host`; returns them."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    handler = _handler_for(service.answer)
    servers = {
        "https": _Server((host, 0), handler, context),
        "http": _Server((host, 0), handler),
        "control": _Server((host, 0), _control_handler(service)),
    }
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return servers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    servers = serve(AccountService(), args.cert, args.key)
    print("READY " + " ".join("%s=%d" % (name, s.server_address[1]) for name, s in servers.items()), flush=True)
    # Serves until killed, or until the test that started it is gone (killed before it could end us).
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main())
