"""An ops event costs the same memory whatever the size of the logs it
quotes: the whole hub with a gigabyte of postgres.log (sparse, so that the
test writes little, and a page of lines at its end, as a log has) reports a
service's restart, the log's tail in the event's detail, and its peak
resident memory stays where it was."""

import os
import signal

from conftest import remove_tree, temp_dir
from services_support import ClinicHub, make_tree, wait_for

GIB = 1 << 30
# The most a report may add to the hub's peak resident memory.
REPORT_BOUND_KIB = 2 * 1024
RESTART_LIMIT_SECONDS = 60
LINES_AFTER = 200
NEWEST_LINE = "LOG:  the newest line after a gigabyte"


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


def restart_event(hub, port_name):
    """Kills the service; the restart's event, once it is in the pending file."""
    count = len(hub.events("service_restarted"))
    os.kill(hub.listener(port_name), signal.SIGKILL)
    return wait_for(lambda: len(events := hub.events("service_restarted")) > count and events[-1],
                    RESTART_LIMIT_SECONDS, "the restart's event")


def test_a_restart_event_with_a_gigabyte_of_server_log_costs_no_memory():
    root = temp_dir("zorvin-report-memory-")
    hub = ClinicHub(root, make_tree(root))
    hub.start()
    try:
        assert hub.wait_running() is not True, hub.log()
        # The first event loads what every send needs.
        restart_event(hub, "ZORVIN_WEB_PORT")
        log = os.path.join(hub.data, "postgres.log")
        os.truncate(log, os.path.getsize(log) + GIB)
        with open(log, "a", encoding="utf-8") as f:
            for n in range(LINES_AFTER):
                f.write(f"2027-01-01 00:00:00.000 UTC [1] LOG:  line {n} after a gigabyte\n")
            f.write(NEWEST_LINE + "\n")
        before = peak_kib(hub.process.pid)
        event = restart_event(hub, "ZORVIN_API_PORT")
        grown = peak_kib(hub.process.pid) - before
        assert NEWEST_LINE in event["detail"]
        assert grown < REPORT_BOUND_KIB, f"the report added {grown} KiB to the peak"
    finally:
        assert hub.stop() == 0
        remove_tree(root)
