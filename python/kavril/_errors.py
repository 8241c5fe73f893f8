"""The one error of the package: a call, or a request, that reached no register."""

from typing import Optional


class KavrilError(OSError):
    """Nothing reached the register, and why.

    `port` is the port as given, `reason` the reason in words ("permission denied", "word not
    known"), `hint` what a person can do about it (or ""), `number` the library's
    kavril_failure() number (None when the reason is not the library's: a server's answer, a
    word not known), `errno` the system's error number behind it (or 0) and `report` the
    library's or the server's report (None when there was none). `rule` is the port's rule a
    server refused the change for ("interlock up, down", a longest on-time), None otherwise:
    nothing was sent then."""

    def __init__(self, port: str, reason: str, hint: str = "", number: Optional[int] = None,
                 error: int = 0, report: Optional[str] = None,
                 rule: Optional[str] = None) -> None:
        super().__init__(error, "%s: %s%s" % (port, reason, ". " + hint if hint else ""))
        self.port = port
        self.reason = reason
        self.hint = hint
        self.number = number
        self.report = report
        self.rule = rule
