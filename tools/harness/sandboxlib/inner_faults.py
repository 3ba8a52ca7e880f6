"""The fault matrix's part on the device (the inner part, inner_run): the uninterrupted run with
every system call of the upgrader's own process handed over and noted (faults.py tells the
matrix)."""

from sandboxlib import intercept, kernel_floor

# The subcalls of i386's socketcall (its first argument), judged as the calls of their own name
# (faults.ERRNOS).
SOCKETCALL = "socketcall"
SOCKET_SUBCALLS = {1: "socket", 3: "connect", 9: "send", 11: "sendto", 16: "sendmsg"}


class CallRecorder:
    """An observer of the watch (intercept.Watch) that is handed every call number and notes the
    upgrader's own calls, with each one's occurrence among the calls of its name."""

    def __init__(self):
        table = kernel_floor.Table(intercept.TABLE_RELEASE)
        self.names = {}
        for arch in intercept.ARCHES:
            audit = table.arches[arch]["audit_arch"]
            self.names[audit] = {number: name for name, number in table.names[arch].items()}
        self.counts = {}
        self.calls = []

    def numbers(self):
        return {audit: None for audit in self.names}  # every call

    def observe(self, notif, listener, upgrader):
        if notif.pid != upgrader:
            return
        name = self.names.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        if name is None:
            name = "nr%d" % (notif.data.nr & 0xFFFFFFFF)
        self.counts[name] = self.counts.get(name, 0) + 1
        call = {"name": name, "occurrence": self.counts[name]}
        if name == SOCKETCALL:
            call["subcall"] = SOCKET_SUBCALLS.get(notif.data.args[0], "call %d"
                                                  % notif.data.args[0])
        self.calls.append(call)


def inner(device):
    recorder = CallRecorder()
    watch = intercept.Watch(device.root, points=False, observers=[recorder])
    record = device.run_upgrader(watch)
    return {"run": record, "calls": recorder.calls}
