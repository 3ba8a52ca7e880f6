"""tools/vm-run: one upgrade on a real kernel in a virtual machine, as the device runs it, with
power cuts made by killing the machine. Modules: arch (what differs per architecture), kernel
(the kernel package, fetched and cached), guest (the machine's own programs), initramfs (the
userland the kernel boots), disk (the persistent root disk), machine (one qemu process), run (one
boot), ending (how the host ends a machine), record (what a boot showed), points (where named
cuts land), cuts (power cuts and their retries), report (text and JSON), main."""
