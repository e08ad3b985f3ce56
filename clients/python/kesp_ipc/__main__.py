"""Command line: python3 -m kesp_ipc send --handler NAME --body JSON."""

import argparse
import json
import sys

from . import ACK_RAISED, ChannelError, ChannelRefused, ChannelTimeout, NOTIFY_CHANNEL, connect, notification_text

EXIT_SEND_FAILED, EXIT_USAGE, EXIT_REFUSED, EXIT_TIMED_OUT, EXIT_RAISED, EXIT_DROPPED = 1, 2, 3, 4, 5, 6


class _Parser(argparse.ArgumentParser):
    """argparse with the usage-error wording of the other programs."""

    def error(self, message):
        sys.stderr.write("%s: %s\nTry '%s --help' for more information.\n" % (self.prog, message, self.prog))
        sys.exit(EXIT_USAGE)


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
                     epilog="Exit status: 0 sent (with --ack: handled), 1 sending failed, 2 usage error, "
                            "3 refused by the server, 4 timed out, 5 the handler raised an error (--ack), "
                            "6 the host dropped it (--ack).")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    send = commands.add_parser("send", help="send one notification",
                               description="Sends {\"head\":\"zindle://notify/NAME\",\"body\":BODY}.")
    send.add_argument("--handler", required=True, metavar="NAME", help="the handler to call")
    send.add_argument("--body", metavar="JSON", help="the body as JSON text (- : standard input); "
                                                     "without --body there is none (null)")
    send.add_argument("--channel", type=_channel, default=NOTIFY_CHANNEL, metavar="N",
                      help="channel number (default %d)" % NOTIFY_CHANNEL)
    send.add_argument("--timeout", type=_seconds, metavar="SECONDS",
                      help="give up when connecting or sending takes longer (default: no limit)")
    send.add_argument("--ack", action="store_true",
                      help="wait until the host handled it and say how (the server must send "
                           "acknowledgements)")
    send.add_argument("-q", "--quiet", action="store_true",
                      help="print no message when sending fails; the exit status tells")
    return parser


def main(argv=None):
    parser = _parser()
    options = parser.parse_args(argv)
    if options.command is None:
        parser.error("give a command: send")
    if not options.handler:
        parser.error("--handler needs a non-empty name")
    body = None
    if options.body is not None:
        text = sys.stdin.read() if options.body == "-" else options.body
        try:
            body = json.loads(text)
        except ValueError as e:
            parser.error("--body is not JSON: %s" % e)
    try:
        document = notification_text(options.handler, body)
    except ValueError as e:
        parser.error(str(e))
    try:
        with connect(options.channel, timeout=options.timeout, acks=options.ack) as channel:
            channel.send_text(document)
            if options.ack:
                (ack,) = channel.wait_acks()
                if not ack.handled:
                    if not options.quiet:
                        sys.stderr.write("%s: the notification: %s\n" % (parser.prog, ack.text_for(options.handler)))
                    return EXIT_RAISED if ack.outcome == ACK_RAISED else EXIT_DROPPED
    except ChannelError as e:
        if not options.quiet:
            sys.stderr.write("%s: %s\n" % (parser.prog, e))
        if isinstance(e, ChannelTimeout):
            return EXIT_TIMED_OUT
        return EXIT_REFUSED if isinstance(e, ChannelRefused) else EXIT_SEND_FAILED
    return 0


if __name__ == "__main__":
    sys.exit(main())
