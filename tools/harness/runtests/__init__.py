"""The whole test suite (tools/run-tests): its steps in order (suite), the time table (steps),
the builds in the background (ahead), the fuzz runs (fuzz) and the coverage mode (coverage)."""
