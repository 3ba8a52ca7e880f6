"""The sandbox behind tools/sandbox, which runs the real upgrader in a simulated device.

One module per concern; the command is main.main.
  options       the command line, the entries of the root, the checks; it makes the config
  config        the configuration of one run, frozen typed records handed to the inner part as
                JSON, and the inner part's RunState, what it finds out
  host_run      the outer part (host): starts the inner part and reads its result record back
  inner_run     the inner part (PID 1 of the namespaces): a Device and its runs of the upgrader,
                each giving one result record
  cuts          power cuts, the host's part: the listing, a cut, the matrix of cuts
  inner_cuts    power cuts, the device's part: the cut run, the restart, what persisted
  faults        the fault matrix, the host's part: the plan, the runs, their outcomes
  inner_faults  the fault matrix, the device's part: the upgrader's calls recorded
  result        the result record and the description of its fields
  report        the text, the JSON and the --floor-record line, from the result record alone
  root          building the simulated root: utilities, /dev, /proc, ramdisk, entries, filler
  standins      the stand-in programs and scripts, and the reading of what they recorded
  process       starting programs in the root, reaping, the statfs filter, the syslog socket
  state         what the root holds: files, trees, the ramdisk's mounts, the utilities
  kernel_floor  the system calls of an old kernel (--kernel-floor)
  seccomp       the filters whose listener the sandbox serves: assembly, hand-over, serving
  common        the error, the layout of the root, and small host helpers
"""
