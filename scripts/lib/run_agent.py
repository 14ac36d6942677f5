#!/usr/bin/python3
"""Runs the agent in the foreground for scripts/run and shows its log lines as they are written.

    run_agent.py LOG_COPY PROGRAM [launcher arguments...]

The agent's own log goes to its "logLine" channel and, while "log/to_file" is on, to the file named
by "log/file_path", through a buffered stream that it does not flush line by line. Here that file is
the far end of a pseudo-terminal: a stream on a terminal is flushed at every line, so each line
arrives as the agent writes it. This runner prints what arrives and appends it to LOG_COPY. The two
keys reach the agent as node-configuration parameters (a change after start-up, which is what opens
the file), merged into the node configuration given on the command line, if any.

The path given to the agent goes through a link made for this run beside LOG_COPY
("agent-terminal-<pid>", to the terminal's directory) and removed after it: values set at run time
may be saved with the user's configuration, and a path saved by an earlier run must neither equal
this one (no change, no file) nor lead to whatever terminal has that number later.

The agent is a child of this process and stays in the terminal's foreground group, so Ctrl-C reaches
it directly; SIGINT, SIGTERM and SIGHUP sent to this process alone are passed on. This process ends
when the agent has ended and its last lines are shown, with the agent's exit code (128 + the signal
when a signal ended it). Nothing of it outlives the agent.
"""

import errno
import json
import os
import select
import signal
import subprocess
import sys
import termios

LOG_KEYS = ("log/to_file", "log/file_path")


def parse_launcher_arguments(argv):
    """The launcher's grammar: "--key=value", "--key value", "-key value" (a value never begins
    with "-"), and free words that extend the value of the key before them. Returns the final value
    of every key and, per key, the positions of all the arguments that spoke of it."""
    values, positions = {}, {}
    last = None
    i = 0
    while i < len(argv):
        argument = argv[i]
        used = [i]
        if argument.startswith("-"):
            if argument.startswith("--") and "=" in argument:
                key, value = argument[2:].split("=", 1)
            else:
                key = argument[2:] if argument.startswith("--") else argument[1:]
                value = ""
                if i + 1 < len(argv) and not argv[i + 1].startswith("-"):
                    i += 1
                    value = argv[i]
                    used.append(i)
            values[key] = value
            last = key
        elif last is not None:
            values[last] = values[last] + " " + argument
            key = last
        else:
            i += 1
            continue
        positions.setdefault(key, []).extend(used)
        i += 1
    return values, positions


def load_json(text):
    return json.loads(text[1:] if text.startswith("\ufeff") else text)


def arguments_with_log(argv, log_path):
    """The launcher arguments with the two log keys added to the node configuration, and a note for
    the user when they could not be added (the arguments are then unchanged)."""
    values, positions = parse_launcher_arguments(argv)
    config = {}
    try:
        if values.get("config_file", ""):
            with open(values["config_file"], "rb") as f:
                config = load_json(f.read().decode("utf-8"))
        elif values.get("config_json", ""):
            config = load_json(values["config_json"])
    except (OSError, ValueError) as e:
        return argv, "not shown: the node configuration could not be read here (%s)" % e
    if not isinstance(config, dict):
        return argv, None  # the agent refuses it itself
    params = config.get("params")
    target = params if isinstance(params, dict) else config
    if any(key in target or key in config for key in LOG_KEYS):
        return argv, "where the node configuration's \"log/to_file\" and \"log/file_path\" say"
    target["log/to_file"] = True
    target["log/file_path"] = log_path
    dropped = set(positions.get("config_file", []) + positions.get("config_json", []))
    kept = [a for i, a in enumerate(argv) if i not in dropped]
    return kept + ["--config_json=" + json.dumps(config)], None


def open_terminal():
    """A pseudo-terminal that passes bytes unchanged: (reading end, far end, far end's path)."""
    reader, far = os.openpty()
    attributes = termios.tcgetattr(far)
    attributes[1] &= ~termios.OPOST  # no "\r" before every "\n"
    attributes[3] &= ~(termios.ECHO | termios.ICANON)
    termios.tcsetattr(far, termios.TCSANOW, attributes)
    return reader, far, os.ttyname(far)


def run_link(directory, terminal_path):
    """The terminal's path through this run's link; links of runs that are gone are removed."""
    prefix = "agent-terminal-"
    for name in os.listdir(directory):
        if not name.startswith(prefix) or not os.path.islink(os.path.join(directory, name)):
            continue
        try:
            os.kill(int(name[len(prefix):]), 0)
        except ProcessLookupError:
            os.unlink(os.path.join(directory, name))
        except (ValueError, PermissionError):
            pass
    link = os.path.join(directory, prefix + str(os.getpid()))
    if os.path.islink(link):
        os.unlink(link)
    os.symlink(os.path.dirname(terminal_path), link)
    return link, os.path.join(link, os.path.basename(terminal_path))


class Relay:
    """Copies what arrives on the terminal to standard output and to the log copy."""

    def __init__(self, reader, copy_path):
        self.reader = reader
        self.out = sys.stdout.buffer
        try:
            self.copy = open(copy_path, "ab")
        except OSError as e:
            print("run_agent: cannot write %s: %s" % (copy_path, e), file=sys.stderr)
            self.copy = None

    def pump(self, timeout):
        """Copies what is there, waiting up to `timeout` seconds for it. True when something was
        copied; False after a quiet `timeout` or once every writer has closed the terminal."""
        ready, _, _ = select.select([self.reader], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.reader, 65536)
        except OSError as e:
            if e.errno == errno.EIO:
                return False
            raise
        if not data:
            return False
        for sink in (self.out, self.copy):
            if sink is None:
                continue
            try:
                sink.write(data)
                sink.flush()
            except OSError:
                # A closed pipe on our side must not stop the reading, or the agent's writes would
                # block once the terminal's buffer is full.
                if sink is self.out:
                    self.out = None
                else:
                    self.copy = None
        return True


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    copy_path, program, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    reader, far, far_path = open_terminal()
    link, log_path = run_link(os.path.dirname(os.path.abspath(copy_path)), far_path)
    arguments, note = arguments_with_log(argv, log_path)
    if note:
        print("  agent log: " + note, flush=True)
    relay = Relay(reader, copy_path)

    try:
        agent = subprocess.Popen([program] + arguments)
    except OSError:
        os.unlink(link)
        raise

    def pass_on(number, _frame):
        if agent.poll() is None:
            try:
                agent.send_signal(number)
            except ProcessLookupError:
                pass

    # A terminal's Ctrl-C reaches the agent as well (same process group); it stops once either way.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, pass_on)

    while agent.poll() is None:
        relay.pump(0.2)
    # The agent is gone: its last lines are in the terminal's buffer. A child of the agent that
    # kept the terminal open must not hold this process, hence the bound.
    os.close(far)
    while relay.pump(0.2):
        pass
    os.unlink(link)
    code = agent.returncode
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main())
