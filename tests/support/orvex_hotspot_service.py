#!/usr/bin/python3
"""The account service and the hotspot control server in one process, for end-to-end tests.

The control server (orvexcontrolserver.py) accepts on its channel only the device tokens that the
account service (orvex_account_server.py) issued to the authenticating client id and still holds
valid; any other token is answered with "Invalid device token". The account service's HTTPS
listener shares the control server's certificate and address.

Driven like orvexcontrolserver.py through its command pipe, with two more commands:

    {"cmd": "account_ports"}                       "https": the account service's HTTPS port
    {"cmd": "account", "command": {"op": ...}}     one control command of the account service
                                                   (see orvex_account_server.py), its reply as "reply"
    {"cmd": "drop_client", "client": "<id>"}       cuts the open connection of that client id

As a real hotspot keeps a device's reserved address, each client id keeps the overlay address of
its first welcome over its reconnections.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import orvex_account_server  # noqa: E402
import orvexcontrolserver  # noqa: E402


class HotspotService(orvexcontrolserver.ControlServer):
    def __init__(self):
        super().__init__()
        self.account = orvex_account_server.AccountService()
        self.account_servers = None
        self.addresses = {}  # client id -> overlay address

    def mesh_address(self, conn):
        client = (conn.auth or {}).get("clientId", "")
        if client not in self.addresses:
            self.addresses[client] = "10.66.0.%d" % (len(self.addresses) + 2)
        return self.addresses[client]

    async def cmd_drop_client(self, cmd):
        conn = self.mesh_connection(cmd.get("client"))
        if conn is None:
            return {"ok": False, "why": "no connection"}
        conn.ws.transport.abort()
        return {"ok": True, "conn": conn.id}

    def check_auth(self, text):
        problem = super().check_auth(text)
        if problem is not None:
            return problem
        import json
        message = json.loads(text)
        with self.account.lock:
            owner = self.account.device_tokens.get(message.get("deviceToken", ""))
        if owner is None or owner != message.get("clientId"):
            return "token"
        return None

    async def cmd_account_ports(self, cmd):
        if self.account_servers is None:
            args = self.arguments
            self.account_servers = orvex_account_server.serve(self.account, args.cert, args.key, args.host)
        return {"ok": True, "https": self.account_servers["https"].server_address[1]}

    async def cmd_account(self, cmd):
        return {"ok": True, "reply": self.account.control(cmd.get("command", {}))}


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--host", default="127.0.0.1")
    args, _ = parser.parse_known_args()

    class Service(HotspotService):
        arguments = args

    orvexcontrolserver.main(Service)


if __name__ == "__main__":
    main()
