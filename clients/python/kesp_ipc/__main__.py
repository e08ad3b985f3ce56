"""Command line: python3 -m kesp_ipc send --handler NAME --body JSON.

Its exit codes are those of kesp-send."""

import argparse
import json
import sys
import time

from . import (ACK_RAISED, ChannelError, ChannelTimeout, NoAcks, NOTIFY_CHANNEL, __version__, connect,
               notification_text)

EXIT_SEND_FAILED, EXIT_USAGE, EXIT_REFUSED, EXIT_TIMED_OUT, EXIT_RAISED, EXIT_DROPPED = 1, 2, 3, 4, 5, 6

DEFAULT_TIMEOUT = 10.0  # seconds; a stopped host must not hold a send for ever
_HOST_JSON_DEPTH = 32  # the host drops documents nested deeper (every value on the way in counts)
_RETRY_PAUSE = 0.05  # seconds between two tries of --wait


class _Parser(argparse.ArgumentParser):
    """argparse with the usage-error wording of the other programs."""

    def error(self, message):
        sys.stderr.write("%s: %s\nTry '%s --help' for more information.\n" % (self.prog, message, self.prog))
        sys.exit(EXIT_USAGE)


class _Refused(Exception):
    """The body cannot be sent as it is: exit status 3."""


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value <= 86400:
        raise argparse.ArgumentTypeError("needs a number of seconds from 0 to 86400, not '%s'" % text)
    return value


def _channel(text):
    if not text.isdigit() or int(text) > 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("needs a number from 0 to 4294967295, not '%s'" % text)
    return int(text)


def _parser():
    parser = _Parser(prog="python3 -m kesp_ipc",
                     description="Sends a notification to the server of a kespIPC channel, by default "
                                 "channel 33, which a host such as veska-host must have open.",
                     epilog="Exit status (as kesp-send's): 0 sent (with --ack: handled), 1 sending failed "
                            "(nothing listening, also after --wait; refused by the server; connection lost; "
                            "unreadable --body file), 2 usage error, 3 --body refused (not JSON, nested too "
                            "deep), 4 timed out, 5 the handler raised an error (--ack), 6 the host dropped it "
                            "(--ack).")
    parser.add_argument("--version", action="version", version="kesp-ipc " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    send = commands.add_parser("send", help="send one notification",
                               description="Sends {\"head\":\"zindle://notify/NAME\",\"body\":BODY}.")
    send.add_argument("--handler", required=True, metavar="NAME", help="the handler to call")
    send.add_argument("--body", metavar="JSON", help="the body as JSON text (- : standard input, @FILE: "
                                                     "the file); without --body there is none (null)")
    send.add_argument("--channel", type=_channel, default=NOTIFY_CHANNEL, metavar="N",
                      help="channel number (default %d)" % NOTIFY_CHANNEL)
    send.add_argument("--wait", type=_seconds, default=0.0, metavar="SECONDS",
                      help="when nothing listens yet, keep trying to connect for SECONDS")
    send.add_argument("--timeout", type=_seconds, default=DEFAULT_TIMEOUT, metavar="SECONDS",
                      help="give up when connecting, sending or (with --ack) waiting for the host takes "
                           "longer (default %g; 0: no limit)" % DEFAULT_TIMEOUT)
    send.add_argument("--ack", action="store_true",
                      help="wait until the host handled it and say how (the server must send "
                           "acknowledgements)")
    send.add_argument("-q", "--quiet", action="store_true",
                      help="print no message when sending fails; the exit status tells")
    return parser


def _depth(value):
    """Nesting levels of a parsed JSON value: [[1]] is 3."""
    deepest, pending = 0, [(value, 1)]
    while pending:
        item, level = pending.pop()
        deepest = max(deepest, level)
        if isinstance(item, dict):
            pending.extend((child, level + 1) for child in item.values())
        elif isinstance(item, list):
            pending.extend((child, level + 1) for child in item)
    return deepest


def _not_a_number(name):
    raise ValueError("%s is not a JSON number" % name)


def _read_body(source):
    """The body's text from --body, - or @FILE; OSError when unreadable."""
    if source == "-":
        data = sys.stdin.buffer.read()
    elif source.startswith("@"):
        with open(source[1:], "rb") as f:
            data = f.read()
    else:
        return source
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise _Refused("--body is not UTF-8 text: byte %d" % (e.start + 1)) from None


def _parse_body(text):
    try:
        body = json.loads(text, parse_constant=_not_a_number)
    except RecursionError:
        body, deepest = None, _HOST_JSON_DEPTH + 1
    except ValueError as e:
        raise _Refused("--body is not JSON: %s" % e) from None
    else:
        deepest = _depth(body)
    if deepest >= _HOST_JSON_DEPTH:  # the notification around it is one level more
        raise _Refused("--body refused: the host reads documents nested at most %d levels deep, and the body "
                       "sits inside the notification, so it may be nested at most %d levels"
                       % (_HOST_JSON_DEPTH, _HOST_JSON_DEPTH - 1))
    return body


def _connect(options):
    """Connects, trying again for up to --wait seconds while it fails."""
    timeout = options.timeout or None
    until = time.monotonic() + options.wait
    while True:
        try:
            return connect(options.channel, timeout=timeout, acks=options.ack)
        except (NoAcks, ChannelTimeout):
            raise
        except ChannelError as e:
            left = until - time.monotonic()
            if left <= 0:
                if options.wait > 0:
                    raise type(e)("%s (after waiting %g s)" % (e, options.wait)) from None
                raise
        time.sleep(min(left, _RETRY_PAUSE))


def main(argv=None):
    parser = _parser()
    options = parser.parse_args(argv)
    if options.command is None:
        parser.error("give a command: send")
    if not options.handler:
        parser.error("--handler needs a non-empty name")

    def fail(message):
        if not options.quiet:
            sys.stderr.write("%s: %s\n" % (parser.prog, message))

    body = None
    try:
        if options.body is not None:
            body = _parse_body(_read_body(options.body))
        document = notification_text(options.handler, body)
    except _Refused as e:
        fail(e)
        return EXIT_REFUSED
    except OSError as e:
        fail("cannot read --body %s: %s" % ("(standard input)" if options.body == "-" else options.body[1:],
                                            e.strerror))
        return EXIT_SEND_FAILED
    try:
        with _connect(options) as channel:
            channel.send_text(document)
            if options.ack:
                (ack,) = channel.wait_acks()
                if not ack.handled:
                    if not options.quiet:
                        sys.stderr.write("%s: the notification: %s\n" % (parser.prog, ack.text_for(options.handler)))
                    return EXIT_RAISED if ack.outcome == ACK_RAISED else EXIT_DROPPED
    except ChannelError as e:
        fail(e)
        return EXIT_TIMED_OUT if isinstance(e, ChannelTimeout) else EXIT_SEND_FAILED
    return 0


if __name__ == "__main__":
    sys.exit(main())
