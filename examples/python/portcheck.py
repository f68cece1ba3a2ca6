"""An imagined application: checks that a port is set up for jumbo frames
and fixes what it may. test_portcheck.py tests it against tavosim."""
import tavo


def check_jumbo(session: tavo.Session, want_mtu: int = 9000) -> list:
    """Returns the problems found; sets the MTU when it is lower."""
    problems = []
    if session.get("/Port/Link/Status") != "up":
        problems.append("link down")
    if session.get("/Port/Network/MTU") < want_mtu:  # an int: the property is an integer
        try:
            session.set("/Port/Network/MTU", want_mtu)
        except tavo.OutOfRange as e:
            problems.append(f"MTU: {e.text}")
    return problems
