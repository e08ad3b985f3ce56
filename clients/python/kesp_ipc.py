"""Send packets and notifications to a kespIPC channel from Python 3.

Standard library only. Speaks the format of docs/wire-format.md over the
channel's Unix domain socket:

    import kesp_ipc
    with kesp_ipc.connect() as channel:           # channel 33, veska-host's
        channel.send_notification("Greet", {"name": "Ada"})
        channel.send_text('{"head":"zindle://notify/Greet","body":1}')

Failures raise ChannelError with the same texts as the C library's
ChannelLastError; a packet above MAX_PACKET_SIZE raises ValueError before
anything is sent. A Channel may be used from one thread at a time.
"""

import json
import os
import select
import socket
import stat
import struct

__all__ = ["NOTIFY_CHANNEL", "MAX_PACKET_SIZE", "NOTIFY_PREFIX", "ChannelError", "Channel",
           "connect", "channel_directory", "socket_path"]

NOTIFY_CHANNEL = 33
MAX_PACKET_SIZE = 16 * 1024 * 1024
NOTIFY_PREFIX = "zindle://notify/"

_MAGIC = 0x5053454B  # "KESP" in memory on little-endian machines
_VERSION = 1
_FLAG_TEXT = 1
_WORDS = struct.Struct("=II")  # two 32-bit fields in host byte order
_GREETING_WAIT = 0.1  # seconds connect() waits for the server's greeting
_REFUSALS = {1: "the server has no file descriptor left for another connection"}


class ChannelError(Exception):
    """A channel could not be reached, refused us, or went away."""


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
        raise ChannelError(nothing) from None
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
    """One connection to a channel's server. Use connect() to open one."""

    def __init__(self, sock, channel):
        self._sock = sock
        self.channel = channel
        self._greeting = b""
        self._refusal = None  # text once the server refused us
        self._greeted = False

    def _check_greeting(self, timeout):
        """Reads what has come of the server's greeting, waiting up to timeout seconds."""
        while not self._greeted and self._refusal is None:
            ready, _, _ = select.select([self._sock], [], [], timeout)
            if not ready:
                return
            try:
                data = self._sock.recv(8 - len(self._greeting), socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:  # gone before greeting: the next send says so
                self._greeted = True
                return
            self._greeting += data
            if len(self._greeting) == 8:
                magic, status = _WORDS.unpack(self._greeting)
                if magic != _MAGIC or status == 0:
                    self._greeted = True
                else:
                    why = _REFUSALS.get(status, "reason %d" % status)
                    self._refusal = "the server of channel %d refused the connection: %s" % (self.channel, why)

    def send(self, data, text=False):
        """Sends bytes as one packet; text=True marks it as a text packet."""
        data = bytes(data)
        if len(data) > MAX_PACKET_SIZE:
            raise ValueError("packet of %d bytes is above the limit of %d bytes; nothing was sent"
                             % (len(data), MAX_PACKET_SIZE))
        if self._sock is None:
            raise ChannelError("the connection to channel %d was closed" % self.channel)
        self._check_greeting(0)
        if self._refusal:
            raise ChannelError(self._refusal)
        try:
            self._sock.sendall(_WORDS.pack(len(data), _FLAG_TEXT if text else 0) + data)
        except (BrokenPipeError, ConnectionResetError):
            self._check_greeting(0)
            raise ChannelError(self._refusal or
                               "the server closed the connection (channel %d)" % self.channel) from None
        except OSError as e:
            raise ChannelError("cannot send: %s (channel %d)" % (e.strerror, self.channel)) from None

    def send_text(self, text):
        """Sends a str (as UTF-8) or bytes as one text packet."""
        self.send(text.encode("utf-8") if isinstance(text, str) else text, text=True)

    def send_notification(self, handler, body):
        """Sends {"head": "zindle://notify/<handler>", "body": body} as JSON text.

        body is anything json.dumps takes; NaN and infinities are refused
        (ValueError), as JSON has no form for them."""
        if not isinstance(handler, str) or not handler:
            raise ValueError("the handler name must be a non-empty string")
        document = json.dumps({"head": NOTIFY_PREFIX + handler, "body": body},
                              ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        self.send_text(document)

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect(channel=NOTIFY_CHANNEL):
    """Connects to the server of a channel (33, veska-host's, by default)."""
    directory = channel_directory()
    path = "%s/channel-%d.sock" % (directory, channel)
    nothing = "nothing is listening on channel %d at %s" % (channel, path)
    _check_directory(directory, nothing)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            sock.connect(path)
        except (FileNotFoundError, ConnectionRefusedError):
            raise ChannelError(nothing) from None
        except OSError as e:
            raise ChannelError("cannot connect to channel %d at %s: %s" % (channel, path, e.strerror)) from None
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
        if uid != os.geteuid():
            raise ChannelError("the server of channel %d at %s does not belong to this user" % (channel, path))
        result = Channel(sock, channel)
        try:
            sock.sendall(_WORDS.pack(_MAGIC, _VERSION))
        except OSError:
            pass  # a refusal or a closed server shows in the greeting below or at the first send
        result._check_greeting(_GREETING_WAIT)
        if result._refusal:
            raise ChannelError(result._refusal)
        return result
    except BaseException:
        sock.close()
        raise
