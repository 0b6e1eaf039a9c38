// Keeps the test kit non-empty while the simulator is written.
