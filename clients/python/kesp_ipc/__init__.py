"""Send packets and notifications to a kespIPC channel from Python 3.

Standard library only. Speaks the format of docs/wire-format.md over the
channel's Unix domain socket:

    import kesp_ipc
    with kesp_ipc.connect(timeout=5) as channel:  # channel 33, veska-host's
        channel.send_notification("Greet", {"name": "Ada"})
        channel.send_text('{"head":"zindle://notify/Greet","body":1}')

Failures raise ChannelError, an OSError, with the same texts as the C
library's ChannelLastError. A host that is down is a ConnectionError:
NothingListening (no server has the channel open) and ChannelRefused (the
server refused us) are ConnectionRefusedErrors, ChannelClosed (the server
closed the connection) a ConnectionError; ChannelTimeout, when a timeout ran
out, is a TimeoutError. A packet above MAX_PACKET_SIZE raises ValueError
before anything is sent.

Timeouts: connect(timeout=None), the default, waits as long as it takes, as
a blocking socket does, because a library cannot know how long its caller's
handlers may run. A host that stopped (SIGSTOP, a debugger, a handler that
never returns) then holds a send to a full queue, or wait_acks(), for ever:
give a timeout where that must not happen. The command line has a default
of 10 s.

A send that stops part way (a timeout, a signal whose handler raises, such as
Ctrl-C's KeyboardInterrupt, or any other exception) closes the connection:
the server then drops the unfinished frame instead of reading the next
frames as its rest. Later sends on that Channel raise ChannelError; connect
again. A Channel may be used from one thread at a time.

Acknowledgements: connect(acks=True) asks the server to tell, for each
packet, what its host did with it. Each send returns the packet's number
(from 1 on the connection); wait_acks() waits until the host handled them:

    with kesp_ipc.connect(acks=True, timeout=5) as channel:
        channel.send_notification("Greet", {"name": "Ada"})
        for ack in channel.wait_acks():
            print(ack.first, ack.last, ack.text)   # 1 1 handled

The command line `python3 -m kesp_ipc send --handler NAME --body JSON [--ack]`
sends one notification (see `python3 -m kesp_ipc --help`).
"""

import collections
import json
import os
import select
import socket
import stat
import struct
import time

__all__ = ["NOTIFY_CHANNEL", "MAX_PACKET_SIZE", "NOTIFY_PREFIX", "ChannelError", "NothingListening",
           "ChannelRefused", "ChannelClosed", "ChannelTimeout", "NoAcks", "Ack", "Channel", "connect",
           "notification_text", "channel_directory", "socket_path", "ACK_HANDLED", "ACK_RAISED", "ACK_NOT_TEXT",
           "ACK_NOT_JSON", "ACK_TOO_DEEP", "ACK_NO_NAME", "ACK_NO_HANDLER", "ACK_NO_MEMORY", "ACK_FAILED"]

# The version of the programs built with this package's source (the
# project's version in the top CMakeLists.txt); a test checks they agree.
__version__ = "0.2.0"

NOTIFY_CHANNEL = 33
MAX_PACKET_SIZE = 16 * 1024 * 1024
NOTIFY_PREFIX = "zindle://notify/"

_MAGIC = 0x5053454B  # "KESP" in memory on little-endian machines
_VERSION = 1
_VERSION_ACKS = 2  # the hello that asks for acknowledgements
_FLAG_TEXT = 1
_WORDS = struct.Struct("=II")  # two 32-bit fields in host byte order
_RECORD = struct.Struct("=IIQ")  # an acknowledgement: outcome, zero, through

# What became of a packet (Ack.outcome); an unknown value means not handled.
ACK_HANDLED, ACK_RAISED, ACK_NOT_TEXT, ACK_NOT_JSON, ACK_TOO_DEEP = 0, 1, 2, 3, 4
ACK_NO_NAME, ACK_NO_HANDLER, ACK_NO_MEMORY, ACK_FAILED = 5, 6, 7, 8
_ACK_TEXTS = {
    ACK_HANDLED: "handled",
    ACK_RAISED: "the handler raised an error",
    ACK_NOT_TEXT: "dropped by the host: not a text packet",
    ACK_NOT_JSON: "dropped by the host: not JSON",
    ACK_TOO_DEEP: "dropped by the host: JSON nested too deep",
    ACK_NO_NAME: "dropped by the host: no handler name in its head",
    ACK_NO_HANDLER: "dropped by the host: no handler of that name",
    ACK_NO_MEMORY: "dropped by the host: out of memory",
    ACK_FAILED: "dropped by the host: it failed to handle it",
}
_GREETING_WAIT = 0.1  # seconds connect() waits for the server's greeting
_REFUSALS = {1: "the server has no file descriptor left for another connection"}


class ChannelError(OSError):
    """A channel could not be reached, refused us, or went away. Its text is
    str(error); errno is None."""


class NothingListening(ChannelError, ConnectionRefusedError):
    """No server has the channel open: no socket, or none that accepts."""


class ChannelRefused(ChannelError, ConnectionRefusedError):
    """The server answered the hello with a refusal."""


class ChannelClosed(ChannelError, ConnectionError):
    """The server closed the connection: its host stopped or went away."""


class ChannelTimeout(ChannelError, TimeoutError):
    """Connecting, sending or waiting for acknowledgements took longer than
    the timeout allowed."""


class NoAcks(ChannelError):
    """The server sends no acknowledgements (it knows only version 1)."""


class Ack(collections.namedtuple("Ack", "first last outcome")):
    """Packets first..last (numbers from 1 on the connection) were all
    handled with this outcome (ACK_*)."""

    __slots__ = ()

    @property
    def handled(self):
        return self.outcome == ACK_HANDLED

    @property
    def text(self):
        return _ACK_TEXTS.get(self.outcome, "not handled (outcome %d)" % self.outcome)

    def text_for(self, handler):
        """text, naming the handler the packets asked for when the host has
        none of that name; the acknowledgement carries only the outcome, so
        the sender, who knows the name it sent, gives it."""
        if self.outcome == ACK_NO_HANDLER and handler:
            return "dropped by the host: no handler VeskaService.%s in its script" % handler
        return self.text


def _check_timeout(timeout):
    if timeout is not None and not timeout >= 0:
        raise ValueError("a timeout is a number of seconds >= 0, or None for no limit")
    return timeout


def channel_directory():
    """The per-user directory that holds the channel sockets."""
    own = os.environ.get("KESP_IPC_DIR")
    xdg = os.environ.get("XDG_RUNTIME_DIR")
    if own:
        path = own
    elif xdg:
        path = xdg + "/kesp-ipc"
    else:
        path = "/tmp/kesp-ipc-%d" % os.geteuid()
    while len(path) > 1 and path.endswith("/"):
        path = path[:-1]
    return path


def socket_path(channel=NOTIFY_CHANNEL):
    return "%s/channel-%d.sock" % (channel_directory(), channel)


def _check_directory(path, nothing):
    """Refuses a directory that others could reach, as the server does."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        raise NothingListening(nothing) from None
    except OSError as e:
        raise ChannelError("cannot use channel directory %s: %s" % (path, e.strerror)) from None
    if stat.S_ISLNK(st.st_mode):
        raise ChannelError("channel directory %s is a symbolic link; it must be a real directory" % path)
    if not stat.S_ISDIR(st.st_mode):
        raise ChannelError("channel directory %s is not a directory" % path)
    if st.st_uid != os.geteuid():
        raise ChannelError("channel directory %s belongs to user %d, not to user %d"
                           % (path, st.st_uid, os.geteuid()))
    if st.st_mode & 0o077:
        raise ChannelError("channel directory %s has mode %04o; it must give no access to group or others (0700)"
                           % (path, stat.S_IMODE(st.st_mode)))


class Channel:
    """One connection to a channel's server. Use connect() to open one.

    timeout is the default limit in seconds for one send (None: no limit);
    a send's own timeout argument overrides it."""

    def __init__(self, sock, channel, timeout=None, acks=False):
        self._sock = sock
        self.channel = channel
        self.timeout = _check_timeout(timeout)
        self.acks = acks  # whether the server acknowledges this connection's packets
        self.sent = 0  # packets handed over whole: the number of the last one
        self._incoming = b""  # bytes from the server not yet understood
        self._refusal = None  # the exception to raise once the server refused us or went away
        self._greeted = False
        self._answered = not acks  # the server's answer to a version-2 hello
        self._server_closed = False  # the server ended the stream
        self._records = collections.deque()  # runs not yet handed out
        self._acked = 0  # the last packet a record covered

    def _gone(self, text, kind=ChannelError):
        """Records why the connection is unusable (text, raised as kind) and
        closes it; the first reason stays."""
        if self._refusal is None:
            self._refusal = kind(text)
        self.close()

    def _raise_gone(self):
        raise type(self._refusal)(str(self._refusal))

    def _check_greeting(self, timeout):
        """Reads what the server sent, waiting up to timeout seconds (None:
        no limit) for the greeting (and, with acks, the answer) to be whole."""
        self._receive(timeout, lambda: self._greeted and self._answered)

    def _receive(self, timeout, done):
        """Reads and takes in what the server sends until done() holds, the
        connection is unusable, or timeout seconds passed (None: no limit)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not done() and self._refusal is None and self._sock is not None and not self._server_closed:
            left = None if deadline is None else max(deadline - time.monotonic(), 0)
            ready, _, _ = select.select([self._sock], [], [], left)
            if not ready:
                return
            try:
                data = self._sock.recv(65536, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                self._server_closed = True
                if not self._greeted:  # gone before greeting: the next send says so
                    self._greeted = True
                elif not self._answered:
                    self._gone("the server of channel %d sends no acknowledgements (it knows only version 1)"
                               % self.channel, NoAcks)
                return
            self._incoming += data
            self._take_in()

    def _take_in(self):
        """Takes the greeting, the answer and whole acknowledgement records
        out of the bytes received."""
        while self._refusal is None:
            if not self._greeted or not self._answered:
                if len(self._incoming) < 8:
                    return
                magic, value = _WORDS.unpack(self._incoming[:8])
                self._incoming = self._incoming[8:]
                if magic != _MAGIC:
                    # Not a kespIPC server: whatever it is will not read our frames.
                    self._gone("the server of channel %d is gone: its greeting is not a kespIPC greeting"
                               % self.channel)
                elif not self._greeted and value != 0:
                    why = _REFUSALS.get(value, "reason %d" % value)
                    self._gone("the server of channel %d refused the connection: %s" % (self.channel, why),
                               ChannelRefused)
                elif not self._greeted:
                    self._greeted = True
                elif value != _VERSION_ACKS:
                    self._gone("the server of channel %d answered with version %d, not %d"
                               % (self.channel, value, _VERSION_ACKS))
                else:
                    self._answered = True
                continue
            if len(self._incoming) < _RECORD.size:
                return
            outcome, _, through = _RECORD.unpack(self._incoming[:_RECORD.size])
            self._incoming = self._incoming[_RECORD.size:]
            if through > self._acked:
                if self._records and self._records[-1].outcome == outcome:  # one run, whatever the records
                    self._records[-1] = self._records[-1]._replace(last=through)
                else:
                    self._records.append(Ack(self._acked + 1, through, outcome))
                self._acked = through

    def _write(self, frame, timeout):
        """Writes the whole frame within timeout seconds (None: no limit).

        Any failure once the first byte may have left closes the connection,
        because the server would take the next frame's bytes as this one's rest."""
        view = memoryview(frame)
        sent = 0
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while sent < len(view):
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise ChannelTimeout("sending to channel %d took longer than %g s" % (self.channel, timeout))
                _, ready, _ = select.select([], [self._sock], [], left)
                if not ready:
                    continue
                try:
                    sent += self._sock.send(view[sent:], socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
                except (BlockingIOError, InterruptedError):
                    continue
        except ChannelTimeout:
            self._gone("the connection to channel %d was closed after a send timed out" % self.channel)
            raise
        except (BrokenPipeError, ConnectionResetError):
            self._check_greeting(0)
            self._gone("the server closed the connection (channel %d)" % self.channel, ChannelClosed)
            self._raise_gone()
        except OSError as e:
            self._gone("cannot send: %s (channel %d)" % (e.strerror, self.channel))
            self._raise_gone()
        except BaseException:
            self._gone("the connection to channel %d was closed after a send was interrupted" % self.channel)
            raise

    def send(self, data, text=False, timeout=None):
        """Sends bytes as one packet; text=True marks it as a text packet.

        timeout: seconds the send may take (default: the Channel's timeout)."""
        data = bytes(data)
        if len(data) > MAX_PACKET_SIZE:
            raise ValueError("packet of %d bytes is above the limit of %d bytes; nothing was sent"
                             % (len(data), MAX_PACKET_SIZE))
        timeout = self.timeout if timeout is None else _check_timeout(timeout)
        if self._refusal is None:
            self._check_greeting(0)
        if self._refusal is not None:
            self._raise_gone()
        if self._sock is None:
            raise ChannelError("the connection to channel %d was closed" % self.channel)
        self._write(_WORDS.pack(len(data), _FLAG_TEXT if text else 0) + data, timeout)
        self.sent += 1
        return self.sent

    def send_text(self, text, timeout=None):
        """Sends a str (as UTF-8) or bytes as one text packet; returns its number."""
        return self.send(text.encode("utf-8") if isinstance(text, str) else text, text=True, timeout=timeout)

    def send_notification(self, handler, body, timeout=None):
        """Sends {"head": "zindle://notify/<handler>", "body": body} as JSON text.

        body is anything json.dumps takes; NaN and infinities are refused
        (ValueError), as JSON has no form for them."""
        return self.send_text(notification_text(handler, body), timeout=timeout)

    def wait_acks(self, through=None, timeout=None):
        """Waits until the host handled every packet up to number through
        (default: the last one sent) and returns the runs (Ack) that came
        since the last call, in order; their outcomes tell what the host did.

        timeout: seconds to wait (default: the Channel's timeout). Raises
        ChannelTimeout when not all came in time (those that came are kept
        for the next call; the host may still handle the rest), ChannelClosed
        when the server closed the connection first: its host stopped, and
        packets after the last one acknowledged were not handled."""
        if not self.acks:
            raise NoAcks("the connection to channel %d did not ask for acknowledgements (connect(acks=True))"
                         % self.channel)
        through = self.sent if through is None else through
        timeout = self.timeout if timeout is None else _check_timeout(timeout)
        self._receive(timeout, lambda: self._acked >= through)
        if self._acked < through:
            if self._server_closed or self._sock is None or self._refusal is not None:
                raise ChannelClosed("the server of channel %d closed the connection: packets after %d were not "
                                    "handled" % (self.channel, self._acked))
            if through == self._acked + 1:
                raise ChannelTimeout("packet %d not confirmed within %g s; it may still run" % (through, timeout))
            raise ChannelTimeout("packets %d to %d not confirmed within %g s; they may still run"
                                 % (self._acked + 1, through, timeout))
        runs = []
        while self._records and self._records[0].first <= through:
            run = self._records.popleft()
            if run.last > through:  # the rest of the run stays for the next call
                self._records.appendleft(Ack(through + 1, run.last, run.outcome))
                run = Ack(run.first, through, run.outcome)
            runs.append(run)
        return runs

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def notification_text(handler, body):
    """The JSON text of the notification for handler with body."""
    if not isinstance(handler, str) or not handler:
        raise ValueError("the handler name must be a non-empty string")
    return json.dumps({"head": NOTIFY_PREFIX + handler, "body": body},
                      ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def connect(channel=NOTIFY_CHANNEL, timeout=None, acks=False):
    """Connects to the server of a channel (33, veska-host's, by default).

    timeout: seconds connecting may take, also the default for each send
    and wait_acks (None: no limit for either). acks=True asks for
    acknowledgements and waits for the server's answer (within timeout);
    NoAcks when the server sends none."""
    timeout = _check_timeout(timeout)
    directory = channel_directory()
    path = "%s/channel-%d.sock" % (directory, channel)
    nothing = "nothing is listening on channel %d at %s" % (channel, path)
    _check_directory(directory, nothing)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        try:
            sock.connect(path)
        except (FileNotFoundError, ConnectionRefusedError):
            raise NothingListening(nothing) from None
        except socket.timeout:
            raise ChannelTimeout("connecting to channel %d at %s took longer than %g s"
                                 % (channel, path, timeout)) from None
        except OSError as e:
            raise ChannelError("cannot connect to channel %d at %s: %s" % (channel, path, e.strerror)) from None
        sock.settimeout(None)
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
        if uid != os.geteuid():
            raise ChannelError("the server of channel %d at %s does not belong to this user" % (channel, path))
        result = Channel(sock, channel, timeout, acks)
        try:
            sock.send(_WORDS.pack(_MAGIC, _VERSION_ACKS if acks else _VERSION), socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
        except OSError:
            pass  # a refusal or a closed server shows in the greeting below or at the first send
        if acks:
            # The answer comes once the server has read the hello.
            result._check_greeting(timeout)
            if result._refusal is None and not result._answered:
                if result._server_closed:
                    result._gone("the server of channel %d closed the connection" % channel, ChannelClosed)
                else:
                    raise ChannelTimeout("channel %d: no answer to the request for acknowledgements within %g s"
                                         % (channel, timeout))
        else:
            wait = _GREETING_WAIT if timeout is None else min(_GREETING_WAIT, timeout)
            result._check_greeting(wait)
        if result._refusal is not None:
            result._raise_gone()
        return result
    except BaseException:
        sock.close()
        raise
