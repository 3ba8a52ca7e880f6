"""The sandbox behind tools/sandbox, which runs the real upgrader in a simulated device."""
